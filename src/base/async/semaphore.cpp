/*
 * Keeps the permit count and the queue of waiters in a shared State that every Permit also holds,
 * so a permit may outlive the Semaphore. An acquire first tries the count under the mutex and only
 * then suspends in the queue. A returned permit goes straight to the oldest waiter instead of
 * raising the count. The timed acquire races that waiting path against a deadline.
 */
#include "base/async/semaphore.h"

#include "base/async/detail/suspend.h"
#include "base/async/race.h"

namespace kivra::async {

// Owner: the Semaphore, plus every Permit still out (so a permit may outlive the semaphore).
struct Semaphore::State final : detail::WaitOwner<Permit>, std::enable_shared_from_this<State> {
  explicit State(std::size_t permits) : free(permits) {}

  // This holds because give_back raises the count only when the queue is empty, so take_if_free
  // can never jump ahead of a waiter.
  std::size_t free;  // guarded by `mutex`; never above zero while a waiter is queued

  // Takes a permit if one is free. Called with `mutex` held.
  std::optional<Permit> take_if_free() {
    if (free == 0) return std::nullopt;
    --free;
    return Permit(shared_from_this());
  }

  void give_back() {
    std::unique_lock lock(mutex);
    // Example: with free at 0 and two waiters queued, one release completes the older waiter and
    // free stays 0.
    detail::Waiter<Permit>* next = waiters.pop_front();
    if (next == nullptr) {
      ++free;
      return;
    }
    // The waiter is completed after the lock is dropped, so the mutex is not held while it runs.
    lock.unlock();
    next->complete({}, Permit(shared_from_this()));
  }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit already held is given back before the other's is taken over; the self-check keeps
    // a self-move from releasing its own permit.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Permit::release() noexcept {
  // Moving state_ out first empties the Permit, so a second release or the destructor does
  // nothing.
  if (auto state = std::move(state_)) state->give_back();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  return state_->take_if_free();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire() const { return acquire_state(state_); }

boost::asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire(
    std::chrono::steady_clock::duration timeout) const {
  return acquire_within(state_, timeout);
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire_state(std::weak_ptr<State> weak) {
  if (auto state = weak.lock()) {
    std::optional<Permit> now;
    {
      std::lock_guard lock(state->mutex);
      now = state->take_if_free();
    }
    if (now) co_return std::move(*now);
  }
  Permit permit = co_await detail::suspend_on<Permit>(
      std::move(weak), [](State& state) { return state.take_if_free(); });
  // Cancelled at the moment the permit reached us: unwinding destroys `permit`, passing it on.
  detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
  co_return permit;
}

boost::asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire_within(
    std::weak_ptr<State> weak, std::chrono::steady_clock::duration timeout) {
  if (auto state = weak.lock()) {
    std::optional<Permit> now;
    {
      std::lock_guard lock(state->mutex);
      now = state->take_if_free();
    }
    // A timeout of zero or less returns this single try, which is empty when no permit was free.
    if (now || timeout <= std::chrono::steady_clock::duration::zero()) co_return now;
  }
  Timed<Permit> permit = co_await with_deadline(acquire_state(std::move(weak)), timeout);
  // A TimedOut answer becomes an empty optional.
  if (!permit) co_return std::nullopt;
  co_return std::move(*permit);
}

}  // namespace kivra::async
