// New-message notifications: when another user's new message arrives over the realtime link and the
// user is not already looking at that conversation, a desktop notification is shown; a click on it
// brings the main window forward and asks the page to open the message ("notification_open").
//
// Showing goes through the facility's own bounded path (platform/notifier.h), never the blocking pool
// where the session's vault and keyring steps run, so a notification service that does not answer holds
// up nothing but its own notification.
//
// Bounds: at most 4 notification tasks at once (a notification is skipped when no permit is free), one
// notification per message id and session generation (the notified list of 256 entries), ids never
// reused; the permits, the list and the ids are the hub's notification state (notification_state.h).
// A task lives at most about 15 s waiting for a click, then at most 10 x 500 ms while the page reports
// an open dialog, then one message_context request that confirms the message still exists.
// It stops as soon as the session moves while it waits for the click, and gives up at its later checks
// when the session is no longer current or the window is no longer the local main window.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "gateway/exchange.h"
#include "gateway/request.h"
#include "integrations/desktop_context.h"
#include "integrations/realtime/event_channel.h"
#include "integrations/integration_runtime.h"
#include "integrations/realtime/realtime_message.h"
#include "platform/notifier.h"
#include "platform/window.h"
#include "session/session_scope.h"
#include "session/session_state.h"

namespace kivra::integrations {

// The notification's body text; its title is the product name.
inline constexpr std::string_view kNewMessageBody = "Новое сообщение";

struct NotificationTimings {
  // The longest wait for the facility to say whether it showed the notification (it answers within its
  // own bound; this one keeps a facility that never answers from holding a permit).
  std::chrono::steady_clock::duration show_wait = platform::kNotificationShowTimeout + std::chrono::seconds(2);
  std::chrono::steady_clock::duration click_wait = std::chrono::seconds(15);
  std::chrono::steady_clock::duration dialog_wait = std::chrono::milliseconds(500);
  int dialog_waits = 10;
};

// Runs one gateway operation through the session layer (bearer token, one refresh on 401, abandoned
// when the session changes, token keys removed).
using SessionOperation = std::function<boost::asio::awaitable<Result<gateway::GatewayReply>>(
    session::SessionState& state, gateway::GatewayRequest request)>;

// The session layer's runner, as a SessionOperation.
[[nodiscard]] SessionOperation default_session_operation();

struct NotificationSettings {
  NotificationTimings timings;
  SessionOperation run_operation;  // empty: default_session_operation()
};

// What a notification needs from the realtime task that raised it. The hub must have its services set
// (runtime, main thread, notifier); without them nothing is notified.
struct NotificationSource {
  std::shared_ptr<integrations::IntegrationRuntime> hub;
  std::shared_ptr<platform::NativeWindow> window;
  std::shared_ptr<integrations::EventChannel> channel;
  session::SessionScope scope;
  std::shared_ptr<session::SessionState> session;
  NotificationSettings settings;
};

// Decides and starts: called by the realtime connection loop for every accepted event, before the event
// is forwarded or queued. Never waits: the window's focus is its focus snapshot (the main thread's
// answer as of the last focus signal it handled; a window that is gone counts as focused). Starts a
// detached notification task when one is due.
[[nodiscard]] boost::asio::awaitable<void> maybe_notify_new_message(const NotificationSource& source,
                                                                    const RealtimeEvent& event);

// The checks that need no window and no hub lock: notifications enabled in `context`, type exactly
// "message.created", a string `sender_user_id` other than `account_id`, and a readable position.
[[nodiscard]] std::optional<MessagePosition> notification_candidate(const RealtimeEvent& event,
                                                                    const integrations::DesktopContext& context,
                                                                    std::string_view account_id);

// The message_context request that checks a notified message: params {chat_id}, query
// {around_sequence, before: 0, after: 0}, read through the gateway request reader.
[[nodiscard]] std::optional<gateway::GatewayRequest> message_context_request(const MessagePosition& position);

// Whether a message_context reply confirms the message: a 2xx status, a non-empty `messages` array with
// an element whose chat_id, message_id (strings) and sequence (an integer) match, whose `deleted_at` is
// not a string and whose `deleted` is not true.
[[nodiscard]] bool reply_confirms_message(const gateway::GatewayReply& reply, const MessagePosition& position);

// Runs the message_context request for `position` and checks its reply.
[[nodiscard]] boost::asio::awaitable<bool> confirm_notified_message(session::SessionState& state,
                                                                    const MessagePosition& position,
                                                                    const SessionOperation& run_operation);

}  // namespace kivra::integrations
