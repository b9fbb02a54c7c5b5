#include "base/async/mutex.h"

#include "base/async/detail/suspend.h"

namespace kivra::async {

// Owner: the AsyncMutex, plus every Guard that holds the lock (so a guard may outlive the mutex).
struct AsyncMutex::State final : detail::WaitOwner<Guard>, std::enable_shared_from_this<State> {
  bool locked = false;  // guarded by `mutex`

  // Takes the lock if it is free. Called with `mutex` held.
  std::optional<Guard> take_if_free() {
    if (locked) return std::nullopt;
    locked = true;
    return Guard(shared_from_this());
  }

  void release() {
    std::unique_lock lock(mutex);
    detail::Waiter<Guard>* next = waiters.pop_front();
    if (next == nullptr) {
      locked = false;
      return;
    }
    lock.unlock();
    // The lock stays taken and moves to the oldest waiter, inside the guard it will receive.
    next->complete({}, Guard(shared_from_this()));
  }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  if (auto state = std::move(state_)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() const {
  std::lock_guard lock(state_->mutex);
  return state_->take_if_free();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() const {
  return lock_state(state_);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock_state(std::weak_ptr<State> weak) {
  if (auto state = weak.lock()) {
    std::optional<AsyncMutex::Guard> now;
    {
      std::lock_guard lock(state->mutex);
      now = state->take_if_free();
    }
    if (now) co_return std::move(*now);
  }
  AsyncMutex::Guard guard = co_await detail::suspend_on<AsyncMutex::Guard>(
      std::move(weak), [](State& state) { return state.take_if_free(); });
  // Cancelled at the moment the lock reached us: unwinding destroys `guard`, passing the lock on.
  detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
  co_return guard;
}

}  // namespace kivra::async
