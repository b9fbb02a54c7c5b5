#include "base/async/notify.h"

#include "base/async/detail/suspend.h"

namespace kivra::async {

// Owner: the Notify object (shared with the cancellation handlers of its waits through weak references).
struct Notify::State final : detail::WaitOwner<bool> {
  bool stored = false;  // guarded by `mutex`: a notification given while nobody waited

  // Consumes a stored notification. Called with `mutex` held.
  std::optional<bool> take_if_stored() {
    if (!stored) return std::nullopt;
    stored = false;
    return true;
  }

  void notify_one() {
    std::unique_lock lock(mutex);
    detail::Waiter<bool>* next = waiters.pop_front();
    if (next == nullptr) {
      stored = true;
      return;
    }
    lock.unlock();
    next->complete({}, true);
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() = default;

void Notify::notify_one() { state_->notify_one(); }

boost::asio::awaitable<void> Notify::notified() const { return wait_state(state_); }

boost::asio::awaitable<void> Notify::wait_state(std::weak_ptr<State> weak) {
  if (auto state = weak.lock()) {
    std::lock_guard lock(state->mutex);
    if (state->take_if_stored()) co_return;
  }
  co_await detail::suspend_on<bool>(weak, [](State& state) { return state.take_if_stored(); });
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
      boost::asio::cancellation_type::none) {
    // Woken at the moment we were cancelled: hand the notification to the next waiter.
    if (auto state = weak.lock()) state->notify_one();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace kivra::async
