/*
 * Starts and runs the process's realtime task. start_realtime checks the window, the gateway and
 * the session, then has the hub's realtime slot abort the old task and spawn supervise_realtime
 * with the new lease. supervise_realtime races a session watch against the connection loop, and
 * when the session has moved away from the task's scope it tells the page "signed_out".
 */
#include "integrations/realtime/realtime_task.h"

#include "base/async/race.h"
#include "integrations/integration_runtime.h"
#include "integrations/realtime/realtime_message.h"
#include "platform/local_window.h"
#include "session/session_state.h"

namespace kivra::integrations {
namespace {

namespace asio = boost::asio;

// Completes when the session generation moves away from the scope's (at once if it already has, or
// when the session state is gone).
asio::awaitable<void> session_left(async::Watch<std::uint64_t>::Receiver& changes, const session::SessionState& state,
                                   const session::SessionScope& scope) {
  // The check runs before each wait, so a generation that moved before the subscription is seen at
  // once; a watch that reports nothing ends the wait.
  while (state.session_is_current(scope)) {
    const auto changed = co_await changes.changed();
    if (!changed) co_return;
  }
}

}  // namespace

asio::awaitable<void> supervise_realtime(std::shared_ptr<const RealtimeTask> task) {
  const session::SessionState& state = *task->session;
  auto changes = state.subscribe_session_changes();
  // A task whose session is already gone skips the loop and reports "signed_out" at once.
  bool signed_out = !state.session_is_current(task->scope);
  if (!signed_out) {
    auto first = co_await async::race(session_left(changes, state, task->scope), run_realtime_connection(*task));
    // The session takes precedence: a loop that ended because the session moved still reports it.
    signed_out = first.index() == 0 || !state.session_is_current(task->scope);
  }
  if (signed_out) {
    (void)send_realtime_message(*task->window, *task->channel, task->scope, StatusMessage{RealtimeState::signed_out});
  }
  // Returning releases the task's hold on the channel.
}

asio::awaitable<Result<void>> start_realtime(const integrations::DesktopState& state, std::shared_ptr<platform::NativeWindow> window,
                                             std::shared_ptr<platform::ChannelPort> port, RealtimeSettings settings) {
  if (auto guard = platform::require_local_window(*window); !guard) co_return fail(guard.error());
  if (auto code = state.gateway_error()) co_return fail(*code);
  std::shared_ptr<session::SessionState> session = state.session();
  auto scope = co_await session->require_session();
  if (!scope) co_return fail(scope.error());

  const std::shared_ptr<integrations::IntegrationRuntime> hub = state.integrations;
  async::Runtime* runtime = hub->services().runtime;
  if (runtime == nullptr || !port) co_return fail(Code::internal_error);

  // The lease starts at 0 and is filled in by the slot below, once the old task is aborted.
  RealtimeTask task{hub,   std::move(session), std::move(window), std::make_shared<integrations::EventChannel>(std::move(port)),
                    *scope, 0,                  std::move(settings)};
  // The task is moved only inside the spawn callback, under the slot's lock, so it carries the
  // lease the slot just set; any early return above leaves the slot untouched.
  hub->realtime_slot().replace_realtime_task([&](std::uint64_t lease) {
    task.lease = lease;
    return runtime->spawn(supervise_realtime(std::make_shared<const RealtimeTask>(std::move(task))));
  });
  co_return Result<void>{};
}

}  // namespace kivra::integrations
