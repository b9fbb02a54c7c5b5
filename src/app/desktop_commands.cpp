#include "app/desktop_commands.h"

#include "app/window_policy.h"
#include "base/safe_id.h"
#include "gateway/local_operation.h"
#include "integrations/integration_runtime.h"
#include "integrations/attachments/open_saved_attachment.h"
#include "integrations/realtime/realtime_task.h"
#include "integrations/voice/microphone_commands.h"
#include "platform/local_window.h"
#include "session/restore.h"
#include "session/runner.h"
#include "session/session_state.h"

namespace kivra::app {
namespace {

using platform::require_local_window;

namespace asio = boost::asio;
namespace json = boost::json;

// The gateway slot rule: with no session state, the slot's code answers.
Result<std::shared_ptr<session::SessionState>> require_gateway(const DesktopState& state) {
  if (auto code = state.gateway_error()) return fail(*code);
  return state.session();
}

// main_window_focused for `window`, read here on the command's lane from the focus the main thread last
// recorded: asking the main thread instead would make every check wait behind whatever the main thread
// does (in a burst: the deliveries of the page's frames). A window that is gone counts as not focused.
asio::awaitable<bool> window_has_focus(std::shared_ptr<NativeWindow> window) {
  co_return main_window_focused(*window);
}

integrations::FocusQuery focus_query(std::shared_ptr<NativeWindow> window) {
  return [window = std::move(window)] { return window_has_focus(window); };
}

// What the attachment commands use: the runtime's blocking pool, the hub's table and queue (which
// outlive the command), and the attachment services, shared.
integrations::AttachmentHub attachment_hub(integrations::IntegrationRuntime& hub,
                                           const integrations::IntegrationServices& services) {
  return integrations::AttachmentHub{services.runtime, &hub.saved_attachments(), &hub.staged_views(),
                                     services.attachments};
}

json::value unconfigured_status() {
  json::object status;
  status["gateway_configured"] = false;
  status["realm"] = nullptr;
  status["session"] = nullptr;
  return status;
}

}  // namespace

Awaitable<CommandResult> desktop_status_command(const DesktopState& state, const NativeWindow& window) {
  if (auto guard = require_local_window(window); !guard) co_return fail(guard.error());
  const auto session = state.session();
  if (!session) co_return unconfigured_status();
  co_return session::write_desktop_status(co_await session->desktop_status());
}

std::optional<CommandResult> desktop_status_now(const DesktopState& state, const NativeWindow& window) {
  if (auto guard = require_local_window(window); !guard) return fail(guard.error());
  const auto session = state.session();
  if (!session) return unconfigured_status();
  auto status = session->desktop_status_now();
  if (!status) return std::nullopt;
  return session::write_desktop_status(*status);
}

Awaitable<CommandResult> restore_session_command(const DesktopState& state, const NativeWindow& window) {
  if (auto guard = require_local_window(window); !guard) co_return fail(guard.error());
  auto session = require_gateway(state);
  if (!session) co_return fail(session.error());
  auto status = co_await session::restore_session(**session);
  if (!status) co_return fail(status.error());
  co_return session::write_desktop_status(*status);
}

Awaitable<CommandResult> native_set_context_command(const DesktopState& state, const NativeWindow& window,
                                                          integrations::DesktopContext context) {
  if (auto guard = require_local_window(window); !guard) co_return fail(guard.error());
  auto session = require_gateway(state);
  if (!session) co_return fail(session.error());
  if (context.active_chat_id && !is_safe_id(*context.active_chat_id)) co_return fail(Code::invalid_request);
  // The session lock is taken and released inside require_session, before the hub's context lock.
  auto scope = co_await (*session)->require_session();
  if (!scope) co_return fail(scope.error());
  const auto& session_state = **session;
  auto stored = state.integrations->store_desktop_context(
      *scope, std::move(context),
      [&session_state](const session::SessionScope& current) { return session_state.session_is_current(current); });
  if (!stored) co_return fail(stored.error());
  co_return nullptr;
}

// ---- bodies that later parts of the program complete ---------------------------------------------

Awaitable<CommandResult> realtime_start_command(const DesktopState& state,
                                                      std::shared_ptr<NativeWindow> window,
                                                      std::shared_ptr<platform::ChannelPort> channel) {
  auto started = co_await integrations::start_realtime(state, std::move(window), std::move(channel));
  if (!started) co_return fail(started.error());
  co_return nullptr;
}

Awaitable<Result<gateway::GatewayReply>> gateway_request_command(const DesktopState& state,
                                                                 const NativeWindow& window,
                                                                 gateway::GatewayRequest request) {
  if (auto guard = require_local_window(window); !guard) co_return fail(guard.error());
  const std::shared_ptr<session::SessionState> session = state.session();
  if (!session) {
    // Without a session state only the locally answered operation still gets an answer of its own; with
    // one, the session runner answers it before anything else.
    if (auto local = gateway::answer_local_operation(request)) {
      co_return std::move(*local);
    }
    co_return fail(state.gateway_error().value_or(Code::internal_error));
  }
  co_return co_await session::run_session_operation(*session, std::move(request), session::ReplyReader::page);
}

Awaitable<CommandResult> microphone_arm_command(const DesktopState& state, std::shared_ptr<NativeWindow> window,
                                                std::string chat_id) {
  if (auto guard = require_local_window(*window); !guard) co_return fail(guard.error());
  co_return co_await integrations::microphone_arm(state, focus_query(std::move(window)), std::move(chat_id));
}

Awaitable<CommandResult> microphone_stop_command(const DesktopState& state, std::shared_ptr<NativeWindow> window,
                                                 std::string recording_id) {
  if (auto guard = require_local_window(*window); !guard) co_return fail(guard.error());
  co_return co_await integrations::microphone_stop(state, focus_query(std::move(window)), std::move(recording_id));
}

Awaitable<CommandResult> save_attachment_command(const DesktopState& state, const NativeWindow& window,
                                                 integrations::AttachmentRequest attachment) {
  if (auto guard = require_local_window(window); !guard) co_return fail(guard.error());
  auto session = require_gateway(state);
  if (!session) co_return fail(session.error());
  // The services stay held by this frame for the whole command.
  const auto services = state.integrations->services();
  if (services.runtime == nullptr || !services.attachments) co_return fail(Code::attachment_save_failed);
  auto saved = co_await integrations::save_attachment(*session, attachment_hub(*state.integrations, services),
                                                      std::move(attachment));
  if (!saved) co_return fail(saved.error());
  co_return integrations::write_save_result(*saved);
}

Awaitable<CommandResult> open_saved_attachment_command(const DesktopState& state, const NativeWindow& window,
                                                       std::string save_id) {
  if (auto guard = require_local_window(window); !guard) co_return fail(guard.error());
  auto session = require_gateway(state);
  if (!session) co_return fail(session.error());
  const auto services = state.integrations->services();
  if (services.runtime == nullptr || !services.attachments) co_return fail(Code::attachment_open_failed);
  auto opened = co_await integrations::open_saved_attachment(
      **session, attachment_hub(*state.integrations, services), std::move(save_id));
  if (!opened) co_return fail(opened.error());
  co_return nullptr;
}

}  // namespace kivra::app
