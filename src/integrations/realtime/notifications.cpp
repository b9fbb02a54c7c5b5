#include "integrations/realtime/notifications.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>

#include "base/async/main_bridge.h"
#include "base/async/race.h"
#include "platform/product.h"
#include "session/runner.h"

namespace kivra::integrations {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// One running notification: it holds its permit until it ends, whichever way.
struct NotificationTask {
  async::Semaphore::Permit permit;
  NotificationSource source;
  MessagePosition position;
  integrations::IntegrationServices services;
};

// Takes the registry entry of a shown notification out again when the wait for its click ends, also
// when the wait is abandoned.
class ActivationEntry {
 public:
  ActivationEntry(std::shared_ptr<integrations::NotificationActivations> activations, std::int32_t id)
      : activations_(std::move(activations)), id_(id) {}
  ~ActivationEntry() { activations_->unregister_notification_activation(id_); }
  ActivationEntry(const ActivationEntry&) = delete;
  ActivationEntry& operator=(const ActivationEntry&) = delete;

 private:
  std::shared_ptr<integrations::NotificationActivations> activations_;
  std::int32_t id_;
};

SessionOperation operation_of(const NotificationSettings& settings) {
  return settings.run_operation ? settings.run_operation : default_session_operation();
}

// Completes when the session generation moves away from the scope's (at once if it already has).
asio::awaitable<void> session_moved(async::Watch<std::uint64_t>::Receiver& changes, const session::SessionState& state,
                                    const session::SessionScope& scope) {
  while (state.session_is_current(scope)) {
    const auto changed = co_await changes.changed();
    if (!changed) co_return;  // the session state is gone
  }
}

// Whether the window has the keyboard focus, as the main thread last recorded it from the window's focus
// signals; a window that is gone counts as focused. Read here, on the realtime task's lane, for every
// event: asking the main thread instead would cost a hop per new message, each waiting behind whatever
// the main thread does (in a burst: the deliveries of the page's frames).
bool window_focused(const platform::NativeWindow& window) { return window.focus_snapshot().value_or(true); }

// One window operation on the main thread; false when it failed or was never answered.
asio::awaitable<bool> window_operation(platform::MainThread& main, std::shared_ptr<platform::NativeWindow> window,
                                       platform::WindowOp op) {
  auto apply = [window, op](async::MainDone<bool> answer) { window->apply(op, [answer](bool ok) { answer(ok); }); };
  auto done = co_await async::run_on_main_async<bool>(main, std::move(apply));
  co_return done.value_or(false);
}

// Shows the notification and waits for a click on it: true only when it was clicked in time.
asio::awaitable<bool> show_new_message_notification(const NotificationTask& task) {
  NotificationState& notifications = task.source.hub->notification_state();
  const auto notifier = task.services.notifier;
  notifications.register_activation_listener_once(*notifier);
  auto registration = notifications.notification_activations()->register_notification_activation();
  if (!registration) co_return false;
  const ActivationEntry entry(notifications.notification_activations(), registration->id);

  // The facility answers on a thread of its own; nothing of the runtime waits for the service.
  auto [sender, shown_receiver] = async::oneshot<bool>();
  auto answer = std::make_shared<async::OneshotSender<bool>>(std::move(sender));
  notifier->show(registration->id, std::string(platform::kProductName), std::string(kNewMessageBody),
                 [answer](bool shown) { std::move(*answer).send(shown); });
  const auto shown = co_await async::with_deadline(shown_receiver.receive(), task.source.settings.timings.show_wait);
  if (!shown || !*shown || !**shown) co_return false;

  const auto clicked = co_await async::with_deadline(registration->clicked.receive(), task.source.settings.timings.click_wait);
  co_return clicked.has_value() && clicked->has_value();
}

asio::awaitable<void> run_notification_task(NotificationTask task) {
  const NotificationSource& source = task.source;
  const session::SessionState& state = *source.session;
  integrations::IntegrationRuntime& hub = *source.hub;
  platform::NativeWindow& window = *source.window;

  // The click, unless the session moves first (the session is checked first, also after the race).
  auto changes = state.subscribe_session_changes();
  if (!state.session_is_current(source.scope)) co_return;
  auto clicked = co_await async::race(session_moved(changes, state, source.scope), show_new_message_notification(task));
  if (clicked.index() == 0 || !state.session_is_current(source.scope) || !std::get<1>(clicked)) co_return;

  // Wait out an open dialog.
  const NotificationTimings& timings = source.settings.timings;
  for (int pass = 0; pass < timings.dialog_waits; ++pass) {
    if (!state.session_is_current(source.scope) || !is_local_main_window(window)) co_return;
    if (!hub.desktop_context_for_scope(source.scope).dialog_open) break;
    co_await async::sleep_for(timings.dialog_wait);
  }
  if (hub.desktop_context_for_scope(source.scope).dialog_open) co_return;

  const bool confirmed = co_await confirm_notified_message(*source.session, task.position, operation_of(source.settings));
  if (!confirmed) co_return;

  if (!state.session_is_current(source.scope)) co_return;
  const std::uint64_t epoch = hub.realtime_slot().current_epoch();
  if (epoch == 0 || !is_local_main_window(window)) co_return;

  platform::MainThread& main = *task.services.main;
  for (const auto op : {platform::WindowOp::unminimize, platform::WindowOp::show, platform::WindowOp::focus}) {
    const bool done = co_await window_operation(main, source.window, op);
    if (!done) co_return;
  }
  (void)send_realtime_message(window, *source.channel, source.scope, NotificationOpenMessage{epoch, task.position});
}

// A JSON integer equal to `expected` (never a number with a fraction or an exponent).
bool integer_equals(const json::value& value, std::int64_t expected) {
  if (value.is_int64()) return value.get_int64() == expected;
  if (value.is_uint64()) return expected >= 0 && value.get_uint64() == static_cast<std::uint64_t>(expected);
  return false;
}

bool string_equals(const json::object& object, std::string_view key, std::string_view expected) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() && value->get_string() == expected;
}

bool element_confirms(const json::value& element, const MessagePosition& position) {
  const json::object* message = element.if_object();
  if (message == nullptr) return false;
  if (!string_equals(*message, "chat_id", position.chat_id)) return false;
  if (!string_equals(*message, "message_id", position.message_id)) return false;
  const json::value* sequence = message->if_contains("sequence");
  if (sequence == nullptr || !integer_equals(*sequence, position.sequence)) return false;
  if (const json::value* deleted_at = message->if_contains("deleted_at"); deleted_at != nullptr && deleted_at->is_string()) {
    return false;
  }
  if (const json::value* deleted = message->if_contains("deleted"); deleted != nullptr && deleted->is_bool() &&
                                                                    deleted->get_bool()) {
    return false;
  }
  return true;
}

}  // namespace

SessionOperation default_session_operation() {
  return [](session::SessionState& state, gateway::GatewayRequest request) {
    return session::run_session_operation(state, std::move(request));
  };
}

std::optional<MessagePosition> notification_candidate(const RealtimeEvent& event, const integrations::DesktopContext& context,
                                                      std::string_view account_id) {
  if (!context.notifications_enabled) return std::nullopt;
  if (event.type() != "message.created") return std::nullopt;
  const json::value* sender = event.object.if_contains("sender_user_id");
  if (sender == nullptr || !sender->is_string() || sender->get_string() == account_id) return std::nullopt;
  return read_message_position(event);
}

asio::awaitable<void> maybe_notify_new_message(const NotificationSource& source, const RealtimeEvent& event) {
  integrations::IntegrationRuntime& hub = *source.hub;
  const integrations::DesktopContext context = hub.desktop_context_for_scope(source.scope);
  auto position = notification_candidate(event, context, source.scope.account_id);
  if (!position) co_return;
  integrations::IntegrationServices services = hub.services();
  if (services.runtime == nullptr || services.main == nullptr || !services.notifier) co_return;

  const bool focused = window_focused(*source.window);
  if (focused && context.active_chat_id == position->chat_id) co_return;

  NotificationState& notifications = hub.notification_state();
  auto permit = notifications.notification_permits().try_acquire();
  if (!permit) co_return;
  if (!notifications.record_notified(source.scope.generation, position->message_id)) co_return;  // the permit goes back

  async::Runtime& runtime = *services.runtime;
  // Detached: nothing aborts it; it ends by itself at one of its checks.
  (void)runtime.spawn(run_notification_task(
      NotificationTask{std::move(*permit), source, std::move(*position), std::move(services)}));
}

std::optional<gateway::GatewayRequest> message_context_request(const MessagePosition& position) {
  json::object params;
  params["chat_id"] = position.chat_id;
  json::object query;
  query["around_sequence"] = position.sequence;
  query["before"] = 0;
  query["after"] = 0;
  json::object request;
  request["operation"] = "message_context";
  request["params"] = std::move(params);
  request["query"] = std::move(query);
  auto read = gateway::read_gateway_request(json::value(std::move(request)));
  if (!read) return std::nullopt;
  return std::move(*read);
}

bool reply_confirms_message(const gateway::GatewayReply& reply, const MessagePosition& position) {
  if (reply.status < 200 || reply.status > 299) return false;
  const json::object* body = reply.body.if_object();
  if (body == nullptr) return false;
  const json::value* messages = body->if_contains("messages");
  if (messages == nullptr || !messages->is_array() || messages->get_array().empty()) return false;
  for (const json::value& element : messages->get_array()) {
    if (element_confirms(element, position)) return true;
  }
  return false;
}

asio::awaitable<bool> confirm_notified_message(session::SessionState& state, const MessagePosition& position,
                                               const SessionOperation& run_operation) {
  auto request = message_context_request(position);
  if (!request) co_return false;
  auto reply = co_await run_operation(state, std::move(*request));
  if (!reply) co_return false;
  co_return reply_confirms_message(*reply, position);
}

}  // namespace kivra::integrations
