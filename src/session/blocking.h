// Blocking work done while the session lock is held. The vault, the restore marker and the data
// protector block (file system calls, and up to the protector's timeout per keyring call), so they run on
// the session state's blocking pool while the calling task waits, never on a runtime worker or the GTK
// thread.
//
// The lock travels with the job: the guard moves into the job and comes back with its result. A job is
// handed to the pool when `blocking_under_lock` is called, before the caller's co_await begins, and from
// then on it runs to its end whatever happens to the caller: when the waiting task is cancelled (its
// command or the realtime task aborted, even before its co_await started), the job keeps the lock until
// it has finished, so no other session operation can touch the vault, the marker or the slot while a
// step of an abandoned one is still running, and no such step stops half way. A job dropped without
// running (the runtime is stopping) releases the lock and ends the waiting task as cancelled.
//
// A job is called either with no argument or with the `SessionState::Locked` it holds, so that it can
// change the slot itself: a job that persists a new session and installs it is one step that either
// has not started or runs to the end.
//
// A state without a blocking pool (tests of other parts) runs the job in place, within the call.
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

namespace blocking_detail {

// Calls `job` with the lock it holds when it takes one, else with nothing.
template <typename F>
decltype(auto) run_job(F& job, SessionState::Locked& held) {
  if constexpr (std::is_invocable_v<F&, SessionState::Locked&>) {
    return job(held);
  } else {
    return job();
  }
}

template <typename F>
using JobResult = std::remove_cvref_t<decltype(run_job(std::declval<F&>(), std::declval<SessionState::Locked&>()))>;

template <typename R>
using Outcome = std::pair<R, async::AsyncMutex::Guard>;

template <typename R>
boost::asio::awaitable<R> ready(R result) {
  co_return std::move(result);
}

// Waits for a job handed to the pool and takes the lock back from it.
template <typename R>
boost::asio::awaitable<R> await_job(SessionState::Locked& locked, async::OneshotReceiver<Outcome<R>> receiver) {
  auto received = co_await receiver.receive();
  if (!received) throw boost::system::system_error(boost::asio::error::operation_aborted);
  locked.guard = std::move(received->second);
  co_return std::move(received->first);
}

}  // namespace blocking_detail

// Hands `job` (which must own or outlive everything it uses; the state and its storage do) to the
// blocking pool at once, with the session lock of `locked`, and returns the wait for its result, which
// puts the lock back into `locked`. The wait throws operation_aborted, as a cancelled wait does, when the
// job was dropped. Not a coroutine itself: the job is on its way before any co_await of the caller.
template <typename F>
[[nodiscard]] boost::asio::awaitable<blocking_detail::JobResult<F>> blocking_under_lock(SessionState::Locked& locked,
                                                                                        F job) {
  using R = blocking_detail::JobResult<F>;
  static_assert(!std::is_void_v<R>, "a blocking job answers a value");
  const boost::asio::any_io_executor& pool = locked.state->blocking_executor();
  if (!pool) return blocking_detail::ready<R>(blocking_detail::run_job(job, locked));

  auto [sender, receiver] = async::oneshot<blocking_detail::Outcome<R>>();
  boost::asio::post(pool, [job = std::move(job), held = SessionState::Locked{std::move(locked.guard), locked.state},
                           sender = std::move(sender)]() mutable {
    try {
      R result = blocking_detail::run_job(job, held);
      // Undeliverable when the caller is gone: the outcome, and with it the lock, is dropped here.
      std::move(sender).send(blocking_detail::Outcome<R>(std::move(result), std::move(held.guard)));
    } catch (...) {
      // The lock is released with the lambda; the dropped sender tells the waiting task.
    }
  });
  return blocking_detail::await_job<R>(locked, std::move(receiver));
}

}  // namespace kivra::session
