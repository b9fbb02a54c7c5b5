#include "app/desktop_commands.h"

#include "app/hub.h"
#include "app/window_policy.h"
#include "base/safe_id.h"
#include "integrations/realtime.h"
#include "gateway/gateway_command.h"
#include "gateway/request.h"
#include "session/restore.h"
#include "session/session_state.h"

namespace kivra::app {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// The gateway slot rule: with no session state, the slot's code answers.
Result<std::shared_ptr<session::SessionState>> require_gateway(const DesktopState& state) {
  if (auto code = state.gateway_error()) return fail(*code);
  return state.session();
}

json::value unconfigured_status() {
  json::object status;
  status["gateway_configured"] = false;
  status["realm"] = nullptr;
  status["session"] = nullptr;
  return status;
}

}  // namespace

asio::awaitable<CommandResult> desktop_status_command(const DesktopState& state, const platform::NativeWindow& window) {
  if (auto guard = require_local_window(window); !guard) co_return fail(guard.error());
  const auto session = state.session();
  if (!session) co_return unconfigured_status();
  co_return session::write_desktop_status(co_await session->desktop_status());
}

asio::awaitable<CommandResult> restore_session_command(const DesktopState& state, const platform::NativeWindow& window) {
  if (auto guard = require_local_window(window); !guard) co_return fail(guard.error());
  auto session = require_gateway(state);
  if (!session) co_return fail(session.error());
  auto status = co_await session::restore_session(**session);
  if (!status) co_return fail(status.error());
  co_return session::write_desktop_status(*status);
}

asio::awaitable<CommandResult> native_set_context_command(const DesktopState& state, const platform::NativeWindow& window,
                                                          DesktopContext context) {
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

asio::awaitable<CommandResult> realtime_start_command(const DesktopState& state,
                                                      std::shared_ptr<platform::NativeWindow> window,
                                                      std::shared_ptr<platform::ChannelPort> channel) {
  auto started = co_await integrations::start_realtime(state, std::move(window), std::move(channel));
  if (!started) co_return fail(started.error());
  co_return nullptr;
}

asio::awaitable<CommandResult> gateway_request_command(const DesktopState& state, const platform::NativeWindow& window,
                                                       json::value request) {
  // The command surface reads the argument strictly before the body runs; a caller that hands a value
  // the reader refuses gets invalid_request.
  if (auto guard = require_local_window(window); !guard) co_return fail(guard.error());
  auto read = gateway::read_gateway_request(std::move(request));
  if (!read) co_return fail(Code::invalid_request);
  co_return co_await gateway::gateway_request(state, window, std::move(*read));
}

asio::awaitable<CommandResult> microphone_arm_command(const DesktopState& state, std::shared_ptr<platform::NativeWindow> window,
                                                      std::string chat_id) {
  if (auto guard = require_local_window(*window); !guard) co_return fail(guard.error());
  auto session = require_gateway(state);
  if (!session) co_return fail(session.error());
  (void)chat_id;
  co_return fail(Code::microphone_unavailable);
}

asio::awaitable<CommandResult> microphone_stop_command(const DesktopState& state,
                                                       std::shared_ptr<platform::NativeWindow> window,
                                                       std::string recording_id) {
  if (auto guard = require_local_window(*window); !guard) co_return fail(guard.error());
  auto session = require_gateway(state);
  if (!session) co_return fail(session.error());
  (void)recording_id;
  co_return fail(Code::microphone_unavailable);
}

asio::awaitable<CommandResult> save_attachment_command(const DesktopState& state, const platform::NativeWindow& window,
                                                       json::value attachment) {
  if (auto guard = require_local_window(window); !guard) co_return fail(guard.error());
  auto session = require_gateway(state);
  if (!session) co_return fail(session.error());
  (void)attachment;
  co_return fail(Code::attachment_save_failed);
}

asio::awaitable<CommandResult> open_saved_attachment_command(const DesktopState& state,
                                                             const platform::NativeWindow& window, std::string save_id) {
  if (auto guard = require_local_window(window); !guard) co_return fail(guard.error());
  auto session = require_gateway(state);
  if (!session) co_return fail(session.error());
  (void)save_id;
  co_return fail(Code::attachment_open_failed);
}

}  // namespace kivra::app
