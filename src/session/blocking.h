// Blocking work done while the session lock is held. The vault, the restore marker and the data
// protector block (file system calls, and up to the protector's timeout per keyring call), so they run on
// the session state's blocking pool while the calling task waits, never on a runtime worker or the GTK
// thread.
//
// The lock travels with the job: the guard moves into the job and comes back with its result. When the
// waiting task is cancelled meanwhile (its command or the realtime task aborted), the job keeps the lock
// until it has finished, so no other session operation can touch the vault or the marker while a file
// step of an abandoned one is still running. A job dropped without running (the runtime is stopping)
// releases the lock and ends the waiting task as cancelled.
//
// A state without a blocking pool (tests of other parts) runs the job in place.
//
// Pass the job as a named variable (`co_await blocking_under_lock(locked, std::move(job))`), never as a
// lambda written inside the co_await expression: g++ 12 destroys a capturing lambda temporary of a
// co_await expression twice (a double free of its captures). Check again before relaxing this on a newer
// compiler.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <type_traits>
#include <utility>

#include "base/async/mutex.h"
#include "base/async/oneshot.h"
#include "session/session_state.h"

namespace kivra::session {

// Runs `job()` (which must own or outlive everything it uses; the state and its storage do) on the
// blocking pool with the session lock of `locked`, and answers its result with the lock back in
// `locked`. Throws operation_aborted, as a cancelled wait does, when the job was dropped.
template <typename F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> blocking_under_lock(SessionState::Locked& locked,
                                                                                   F job) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a blocking job answers a value");
  const boost::asio::any_io_executor& pool = locked.state->blocking_executor();
  if (!pool) co_return job();

  using Outcome = std::pair<R, async::AsyncMutex::Guard>;
  auto [sender, receiver] = async::oneshot<Outcome>();
  boost::asio::post(pool, [job = std::move(job), guard = std::move(locked.guard),
                           sender = std::move(sender)]() mutable {
    try {
      R result = job();
      // Undeliverable when the caller is gone: the outcome, and with it the lock, is dropped here.
      std::move(sender).send(Outcome(std::move(result), std::move(guard)));
    } catch (...) {
      // The lock is released with the lambda; the dropped sender tells the waiting task.
    }
  });
  auto received = co_await receiver.receive();
  if (!received) throw boost::system::system_error(boost::asio::error::operation_aborted);
  locked.guard = std::move(received->second);
  co_return std::move(received->first);
}

}  // namespace kivra::session
