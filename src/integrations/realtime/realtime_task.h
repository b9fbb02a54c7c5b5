// The realtime task and the body of realtime_start. The process keeps at most one realtime task: the
// hub's realtime slot (realtime_slot.h) holds it, realtime_start replaces it (the old task is aborted,
// never joined, the current epoch goes back to 0 and any recording is dropped), realtime_stop and the
// main window's destruction stop it (both are the slot's stop_realtime). realtime_ready is the slot's
// confirm_realtime_epoch.
//
// The task runs `supervise_realtime`: it watches the session and the connection loop together, the
// session first; when the session generation moves away from the task's scope it sends "signed_out"
// and ends, dropping the loop with its socket. Once the task and every notification task it started
// have let go of the page's event channel, the page receives the channel's closing frame.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/result.h"
#include "integrations/desktop_state.h"
#include "integrations/realtime/connection_loop.h"
#include "platform/channel.h"
#include "platform/window.h"

namespace kivra::integrations {

// The body of the realtime task.
[[nodiscard]] boost::asio::awaitable<void> supervise_realtime(std::shared_ptr<const RealtimeTask> task);

// realtime_start after its arguments were decoded: the local-window guard, the gateway slot's code
// without a session state, "session_expired" when nobody is signed in; then the running task is
// replaced by a new one bound to the signed-in session and to `port`. Any failure leaves the running
// task, the current epoch and any recording as they were. Fails with internal_error when the hub has no
// runtime (setup did not hand it the services) or the channel could not be opened.
[[nodiscard]] boost::asio::awaitable<Result<void>> start_realtime(const integrations::DesktopState& state,
                                                                  std::shared_ptr<platform::NativeWindow> window,
                                                                  std::shared_ptr<platform::ChannelPort> port,
                                                                  RealtimeSettings settings = {});

}  // namespace kivra::integrations
