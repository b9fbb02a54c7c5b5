/*
 * Keeps the shared state of a watch channel: a version counter and a closed flag guarded by
 * `mutex`, plus a queue of waiters. `publish` and `close` both take the whole waiter queue while
 * holding the lock, release the lock, and only then complete each waiter, so no completion runs
 * with the mutex held. `listen` queues a self-deleting callback waiter. `wait_newer` looks at the
 * state first and suspends only when no newer version exists and the channel is still open.
 */
#include "base/async/watch.h"

#include "base/async/detail/suspend.h"

namespace kivra::async::detail {

void WatchCore::publish(std::unique_lock<std::mutex> lock) {
  ++version;
  // The number is read before unlocking, so every waiter woken here gets this version even if
  // another send follows at once.
  const std::uint64_t now = version;
  // Taking every waiter empties the queue, so a waiter woken here must queue again to hear the
  // next send.
  WaitQueue<WatchWake> woken = waiters.take_all();
  lock.unlock();
  while (Waiter<WatchWake>* waiter = woken.pop_front()) waiter->complete({}, WatchWake{false, now});
}

namespace {

// A listener queued like a wait: completed by a publication (it fires), by close or by cancel_wait
// (it does not).
class ListenerWaiter final : public Waiter<WatchWake> {
 public:
  explicit ListenerWaiter(std::function<void()> fire) : fire_(std::move(fire)) {}

  void complete(boost::system::error_code ec, WatchWake wake) override {
    // The callback is moved out before `delete this` destroys `fire_`; it then runs after this
    // object is gone.
    std::function<void()> fire = std::move(fire_);
    delete this;
    if (!ec && !wake.closed) fire();
  }

 private:
  ~ListenerWaiter() override = default;
  std::function<void()> fire_;
};

}  // namespace

std::uint64_t WatchCore::listen(std::uint64_t seen, std::function<void()> fire) {
  std::unique_lock lock(mutex);
  // A version already newer fires at once, after the lock is released. It returns 0 because
  // nothing is queued.
  if (version > seen) {
    lock.unlock();
    fire();
    return 0;
  }
  // A closed channel with nothing newer never runs `fire`.
  if (closed) return 0;
  auto* waiter = new ListenerWaiter(std::move(fire));
  // The ticket is the handle `cancel_wait` uses to find and remove this listener.
  waiter->ticket = ++last_ticket;
  waiters.push_back(waiter);
  return waiter->ticket;
}

void WatchCore::close() {
  std::unique_lock lock(mutex);
  closed = true;
  const std::uint64_t now = version;
  WaitQueue<WatchWake> woken = waiters.take_all();
  lock.unlock();
  while (Waiter<WatchWake>* waiter = woken.pop_front()) waiter->complete({}, WatchWake{true, now});
}

boost::asio::awaitable<Received<std::uint64_t>> WatchCore::wait_newer(std::weak_ptr<WatchCore> weak,
                                                                     std::uint64_t seen) {
  // Version is tested before closed, so a send made just before the close still reaches the
  // receiver before Closed does.
  const auto check = [seen](WatchCore& core) -> std::optional<WatchWake> {
    if (core.version > seen) return WatchWake{false, core.version};
    if (core.closed) return WatchWake{true, core.version};
    return std::nullopt;
  };
  std::optional<WatchWake> now;
  if (auto core = weak.lock()) {
    std::lock_guard lock(core->mutex);
    now = check(*core);
  }
  if (!now) {
    now = co_await suspend_on<WatchWake>(std::move(weak), check);
    // Cancelled at the moment of the wake: leave the version unseen for the next wait.
    throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
  }
  if (now->closed) co_return std::unexpected(Closed{});
  co_return now->version;
}

}  // namespace kivra::async::detail
