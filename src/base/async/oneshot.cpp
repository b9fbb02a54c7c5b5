/*
 * Settling and waiting for the untyped core of a one-shot channel: settle() flags the channel and
 * wakes every queued wait after unlocking, and wait_settled() returns at once when already
 * settled, else suspends until settle() runs.
 */
#include "base/async/oneshot.h"

#include "base/async/detail/suspend.h"

namespace kivra::async::detail {

void OneshotCore::settle(std::unique_lock<std::mutex> lock) {
  settled = true;
  // Taken out before unlocking, so no wait is completed while the short lock is held.
  WaitQueue<bool> woken = waiters.take_all();
  lock.unlock();
  while (Waiter<bool>* waiter = woken.pop_front()) waiter->complete({}, true);
}

boost::asio::awaitable<void> OneshotCore::wait_settled(std::weak_ptr<OneshotCore> weak) {
  const auto check = [](OneshotCore& core) -> std::optional<bool> {
    if (core.settled) return true;
    return std::nullopt;
  };
  if (auto core = weak.lock()) {
    std::lock_guard lock(core->mutex);
    if (check(*core)) co_return;
  }
  co_await suspend_on<bool>(std::move(weak), check);
  // Cancelled at the moment the value arrived: leave it in the channel.
  throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
}

}  // namespace kivra::async::detail
