// A one-shot channel: one value, sent once, from any thread, to one receiver that awaits it.
//
// Promises:
// - receive() completes with the value, or with Closed when the sender was dropped (or its owner went
//   away: a job dropped by a stopped pool, a function dropped by an ended main loop) without sending.
// - Thread-safe: the sender may send or be dropped on any thread while the receiver waits on the
//   runtime; the receiver resumes on its own executor.
// - Cancellation-safe: a receive() cancelled before or at the very moment the value arrived leaves the
//   value in the channel; a later receive() gets it.
// - `oneshot<void>()` carries no value: only "sent" versus "sender dropped".
// Limits: the value is received once; a second receive() answers Closed. One receive() at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/detail/wait_queue.h"
#include "base/async/results.h"

namespace kivra::async {

template <typename T>
class OneshotReceiver;

namespace detail {

// The untyped part of a one-shot channel. Owner: shared by the sender and the receiver (and by a
// receive() in progress).
class OneshotCore : public WaitOwner<bool> {
 public:
  bool settled = false;        // guarded by `mutex`: a value was stored or the sender is gone
  bool receiver_gone = false;  // guarded by `mutex`

  // Marks the channel settled and wakes the receiver. `lock` holds `mutex` and is released here.
  void settle(std::unique_lock<std::mutex> lock);
  // Completes once the channel is settled; takes nothing out.
  static boost::asio::awaitable<void> wait_settled(std::weak_ptr<OneshotCore> weak);
};

template <typename T>
class OneshotState final : public OneshotCore {
 public:
  std::optional<ValueOf<T>> value;  // guarded by `mutex`
};

}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;  // sends nowhere
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  // Dropping an unsent sender closes the channel: the receiver gets Closed.
  ~OneshotSender() { drop(); }

  // Sends the value; false when it cannot be delivered (the receiver is gone, or this sender was
  // already used), in which case the value is dropped.
  template <typename U = T>
    requires(!std::is_void_v<U>)
  bool send(std::type_identity_t<U> value) && {
    return deliver(ValueOf<T>(std::move(value)));
  }
  bool send() &&
    requires std::is_void_v<T>
  {
    return deliver(ValueOf<T>{});
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  bool deliver(ValueOf<T> value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    if (state->receiver_gone) return false;  // `value` dies after the lock is released
    state->value.emplace(std::move(value));
    state->settle(std::move(lock));
    return true;
  }

  void drop() {
    if (auto state = std::move(state_)) state->settle(std::unique_lock(state->mutex));
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;  // receives Closed
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  // Dropping the receiver makes later sends fail; a value already sent is destroyed.
  ~OneshotReceiver() { drop(); }

  // The value, or Closed. The returned awaitable refers to the channel, not to this object; but
  // dropping the receiver gives the value up, so keep the receiver until the wait has ended.
  [[nodiscard]] boost::asio::awaitable<Received<T>> receive() { return receive_from(state_); }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  static boost::asio::awaitable<Received<T>> receive_from(std::shared_ptr<detail::OneshotState<T>> state) {
    if (!state) co_return std::unexpected(Closed{});
    co_await detail::OneshotCore::wait_settled(state);
    std::optional<ValueOf<T>> taken;
    {
      std::lock_guard lock(state->mutex);
      taken.swap(state->value);
    }
    if (!taken) co_return std::unexpected(Closed{});
    if constexpr (std::is_void_v<T>) {
      co_return Received<void>{};
    } else {
      co_return std::move(*taken);
    }
  }

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<ValueOf<T>> unwanted;
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    unwanted.swap(state->value);  // destroyed after the lock is released (declared first)
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// A new one-shot channel: `auto [tx, rx] = oneshot<int>();`
template <typename T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace kivra::async
