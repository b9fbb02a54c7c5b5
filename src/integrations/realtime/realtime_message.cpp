/*
 * Turns a RealtimeMessage variant into the JSON object the page receives (realm, account_id, a
 * kind and that kind's members) and parses incoming realtime event text. send_realtime_message
 * sends nothing unless the window is the local main window, and otherwise passes the object to the
 * EventChannel, which numbers it. Parsing keeps only objects whose type is listed and whose
 * chat_id is a safe id. It then strips top-level token keys and sorts the keys, and
 * read_message_position draws a chat, message and sequence triple from the result.
 */
#include "integrations/realtime/realtime_message.h"

#include <algorithm>
#include <limits>

#include "base/json_parse.h"
#include "base/json_write.h"
#include "base/safe_id.h"
#include "platform/local_window.h"

namespace kivra::integrations {
namespace {

namespace json = boost::json;

// Removed from the top level of every event before it goes anywhere.
constexpr std::string_view kTopLevelSecrets[] = {"android_notification_event_key", "access_token", "refresh_token"};

// The first buffer of a message's text; it grows as needed.
constexpr std::size_t kInitialTextBytes = 128;

std::string_view state_text(RealtimeState state) {
  switch (state) {
    case RealtimeState::connected: return "connected";
    case RealtimeState::reconnecting: return "reconnecting";
    case RealtimeState::signed_out: return "signed_out";
  }
  // Reached only for a value outside the three named states, which is reported as reconnecting.
  return "reconnecting";
}

std::string_view string_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  // A missing or non-string member yields an empty view, the same as an empty string.
  if (value == nullptr || !value->is_string()) return {};
  return value->get_string();
}

// A safe identifier held as a JSON string.
std::optional<std::string> safe_id_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string() || !is_safe_id(value->get_string())) return std::nullopt;
  return std::string(value->get_string());
}

// A JSON integer from 1 to 2^63-1 (never a number with a fraction or an exponent).
std::optional<std::int64_t> positive_sequence(const json::value& value) {
  if (value.is_int64()) {
    if (value.get_int64() < 1) return std::nullopt;
    return value.get_int64();
  }
  if (value.is_uint64()) {
    // An unsigned value above the int64 maximum is rejected rather than cast, so the result always
    // fits; 9223372036854775808 yields nothing.
    if (value.get_uint64() < 1 || value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value.get_uint64());
  }
  return std::nullopt;
}

}  // namespace

std::string_view RealtimeEvent::type() const { return string_member(object, "type"); }

std::string_view RealtimeEvent::chat_id() const { return string_member(object, "chat_id"); }

json::object realtime_message_value(std::string_view realm, std::string_view account_id, RealtimeMessage message) {
  json::object out;
  // Seven slots cover the largest kind: realm, account_id, kind, epoch, chat_id, message_id and
  // around_sequence for notification_open.
  out.reserve(7);
  out.emplace("realm", realm);
  out.emplace("account_id", account_id);
  std::visit(
      [&out](auto&& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, StatusMessage>) {
          out.emplace("kind", "status");
          out.emplace("state", state_text(body.state));
        } else if constexpr (std::is_same_v<Body, ReconcileMessage>) {
          out.emplace("kind", "reconcile");
          out.emplace("epoch", body.epoch);
        } else if constexpr (std::is_same_v<Body, EventMessage>) {
          out.emplace("kind", "event");
          out.emplace("epoch", body.epoch);
          out.emplace("order", body.order);
          // The event object is moved out of `message`, which this function takes by value.
          out.emplace("event", std::move(body.event.object));
        } else {
          out.emplace("kind", "notification_open");
          out.emplace("epoch", body.epoch);
          out.emplace("chat_id", body.position.chat_id);
          out.emplace("message_id", body.position.message_id);
          out.emplace("around_sequence", body.position.sequence);
        }
      },
      message);
  return out;
}

std::string write_realtime_message(std::string_view realm, std::string_view account_id, RealtimeMessage message) {
  std::string text;
  text.reserve(kInitialTextBytes);
  write_json(text, realtime_message_value(realm, account_id, std::move(message)), JsonKeyOrder::stored);
  return text;
}

bool is_local_main_window(const platform::NativeWindow& window) { return platform::require_local_window(window).has_value(); }

bool send_realtime_message(const platform::NativeWindow& window, integrations::EventChannel& channel,
                           const session::SessionScope& scope, RealtimeMessage message) {
  // When the check fails, channel.send is never called, so no frame goes out and no index is used
  // up.
  if (!is_local_main_window(window)) return false;
  return channel.send(realtime_message_value(scope.realm, scope.account_id, std::move(message)));
}

std::optional<RealtimeEvent> parse_realtime_event(std::string_view text) {
  // With duplicate keys the last value wins, so a repeated "type" or "chat_id" is judged by its
  // final occurrence.
  auto parsed = parse_json(text, JsonDuplicates::keep_last);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::object& object = parsed->get_object();
  const std::string_view type = string_member(object, "type");
  if (std::find(std::begin(kRealtimeEventTypes), std::end(kRealtimeEventTypes), type) ==
      std::end(kRealtimeEventTypes)) {
    return std::nullopt;
  }
  if (!safe_id_member(object, "chat_id")) return std::nullopt;
  // Only top-level keys are removed; nested objects keep theirs.
  for (const auto key : kTopLevelSecrets) object.erase(key);
  // Sorted at every depth, so the event's key order no longer depends on the order the sender
  // used.
  sort_keys_deep(*parsed);
  return RealtimeEvent{std::move(parsed->get_object())};
}

std::optional<MessagePosition> read_message_position(const RealtimeEvent& event) {
  auto chat_id = safe_id_member(event.object, "chat_id");
  auto message_id = safe_id_member(event.object, "message_id");
  const json::value* sequence_value = event.object.if_contains("sequence");
  // A missing id or sequence means no position; a present sequence must also be an integer from 1
  // to 2^63-1.
  if (!chat_id || !message_id || sequence_value == nullptr) return std::nullopt;
  const auto sequence = positive_sequence(*sequence_value);
  if (!sequence) return std::nullopt;
  return MessagePosition{std::move(*chat_id), std::move(*message_id), *sequence};
}

bool event_ends_active_chat(const RealtimeEvent& event, const integrations::DesktopContext& context) {
  const std::string_view type = event.type();
  if (type != "conversation.removed" && type != "conversation.closed") return false;
  // False when no chat is active or the event names another chat: conversation.closed for chat b
  // while a is open does not end a.
  return context.active_chat_id && *context.active_chat_id == event.chat_id();
}

}  // namespace kivra::integrations
