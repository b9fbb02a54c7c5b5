// What the realtime side tells the page, and what it accepts from the service.
//
// RealtimeMessage: one message on the page's event channel, written as compact JSON with the keys in
// exactly this order: `realm`, `account_id`, `kind`, then by kind
//   "status"            {state: "connected" | "reconnecting" | "signed_out"}
//   "reconcile"         {epoch}
//   "event"             {epoch, order, event}
//   "notification_open" {epoch, chat_id, message_id, around_sequence}
// The `event` object is written with its keys in ascending byte order at every depth.
//
// The event filter (`parse_realtime_event`) accepts one text frame as an event only when it is one JSON
// object (within the program's nesting limit; a repeated key keeps its last value) whose `type` is one of
// the six event types below, exactly, and whose `chat_id` is a string that passes `is_safe_id`. The keys
// `access_token`, `refresh_token` and `android_notification_event_key` are removed from its top level;
// copies nested deeper stay. Everything else is kept as read.
//
// `send_realtime_message` is the one way the realtime task and the notification tasks reach the page:
// it checks the window (label "main" showing the local application URL) before every send.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "integrations/desktop_context.h"
#include "integrations/realtime/event_channel.h"
#include "platform/window.h"
#include "session/session_scope.h"

namespace kivra::integrations {

// The six event types the page is given.
inline constexpr std::string_view kRealtimeEventTypes[] = {
    "conversation.removed", "conversation.closed", "message.created",
    "message.updated",      "message.deleted",     "receipt.updated",
};

// An accepted event: a JSON object with the rules above, its keys sorted at every depth.
struct RealtimeEvent {
  boost::json::object object;

  [[nodiscard]] std::string_view type() const;     // always one of kRealtimeEventTypes
  [[nodiscard]] std::string_view chat_id() const;  // always a safe identifier
};

// Where a new message sits: chat id and message id (safe identifiers) and its sequence (1 and above).
struct MessagePosition {
  std::string chat_id;
  std::string message_id;
  std::int64_t sequence = 0;

  friend bool operator==(const MessagePosition&, const MessagePosition&) = default;
};

enum class RealtimeState { connected, reconnecting, signed_out };

struct StatusMessage {
  RealtimeState state;
};
struct ReconcileMessage {
  std::uint64_t epoch = 0;
};
struct EventMessage {
  std::uint64_t epoch = 0;
  std::uint64_t order = 0;
  RealtimeEvent event;
};
struct NotificationOpenMessage {
  std::uint64_t epoch = 0;
  MessagePosition position;  // written as chat_id, message_id, around_sequence
};

using RealtimeMessage = std::variant<StatusMessage, ReconcileMessage, EventMessage, NotificationOpenMessage>;

// The message as a JSON object whose stored key order is the text form's. Consumes the message (the
// event object is moved, not copied).
[[nodiscard]] boost::json::object realtime_message_value(std::string_view realm, std::string_view account_id,
                                                         RealtimeMessage message);

// The text form: compact JSON, keys in the order above.
[[nodiscard]] std::string write_realtime_message(std::string_view realm, std::string_view account_id,
                                                 RealtimeMessage message);

// Whether `window` is labelled "main" and shows the local application URL (the command guard's test
// without an error code). Reads the window's snapshot; any thread; no main-thread round trip.
[[nodiscard]] bool is_local_main_window(const platform::NativeWindow& window);

// Hands `message` to the channel with the scope's realm and account id, after the window check. False
// when nothing was sent (the window is not the local main window, or the channel refused the message
// because the page that opened it is gone).
bool send_realtime_message(const platform::NativeWindow& window, integrations::EventChannel& channel,
                           const session::SessionScope& scope, RealtimeMessage message);

// The event filter: the payload of one text frame as an event, or nothing.
[[nodiscard]] std::optional<RealtimeEvent> parse_realtime_event(std::string_view text);

// The position of a new message: `chat_id` and `message_id` safe identifiers, `sequence` a JSON integer
// from 1 to 2^63-1; otherwise nothing.
[[nodiscard]] std::optional<MessagePosition> read_message_position(const RealtimeEvent& event);

// Whether the event ends the conversation that `context` has open ("conversation.removed" or
// "conversation.closed" naming the active chat), in which case any recording is dropped.
[[nodiscard]] bool event_ends_active_chat(const RealtimeEvent& event, const integrations::DesktopContext& context);

}  // namespace kivra::integrations
