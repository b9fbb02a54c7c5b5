// A single-value broadcast channel: one sender (the Watch object) holds the current value, any number of
// receivers wait for it to change.
//
// Promises:
// - Every send (send, send_modify) makes a new version, even when the value is equal to the old one, and
//   wakes every waiting receiver.
// - No lost wake-ups: a receiver remembers the version it last saw; changed() completes at once when a
//   newer version exists, so a send between the receiver's last look and its wait still wakes it.
// - A receiver made by subscribe() counts the value present at that moment as seen.
// - changed() answers Closed once the Watch is gone and every version was seen; the last value stays
//   readable.
// - A changed() cancelled at the moment it was woken (its task aborted, or it lost a race) does not mark
//   the new version as seen; the next changed() reports it.
// - Thread-safe: send, read and subscribe from any thread. borrow() holds the channel's short lock
//   until the Ref is dropped: do not send, subscribe or wait while holding one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/async/detail/wait_queue.h"
#include "base/async/results.h"

namespace kivra::async {

namespace detail {

struct WatchWake {
  bool closed = true;  // the default (an aborted wait) carries nothing usable
  std::uint64_t version = 0;
};

// The untyped part of a watch channel, shared by the sender and every receiver.
class WatchCore : public WaitOwner<WatchWake> {
 public:
  std::uint64_t version = 0;  // guarded by `mutex`; +1 at every send
  bool closed = false;        // guarded by `mutex`; set once the sender is gone

  // Makes a new version and wakes every waiter. `lock` holds `mutex` and is released here.
  void publish(std::unique_lock<std::mutex> lock);
  // Runs `fire` once, with no lock held, at the first version newer than `seen`: on the publishing
  // thread, or at once on this one when there is such a version already. Nothing fires once the channel
  // has closed. The ticket of the pending listener (for cancel_wait), or 0 when none is pending.
  std::uint64_t listen(std::uint64_t seen, std::function<void()> fire);
  // Marks the sender gone and wakes every waiter.
  void close();
  // The first version newer than `seen`, or Closed when the sender is gone and none is newer.
  static boost::asio::awaitable<Received<std::uint64_t>> wait_newer(std::weak_ptr<WatchCore> weak,
                                                                    std::uint64_t seen);
};

template <typename T>
class WatchState final : public WatchCore {
 public:
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;  // guarded by `mutex`
};

}  // namespace detail

template <typename T>
class Watch {
 public:
  // Read access to the current value under the channel's lock.
  class Ref {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    friend class Watch;
    Ref(std::unique_lock<std::mutex> lock, const T* value) : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    const T* value_;
  };

  // A pending listener of a receiver (see Receiver::on_next_change); dropping it forgets the listener.
  class Listening {
   public:
    Listening(Listening&& other) noexcept : core_(std::move(other.core_)), ticket_(std::exchange(other.ticket_, 0)) {}
    Listening& operator=(Listening&&) = delete;
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening() {
      if (ticket_ == 0) return;
      if (auto core = core_.lock()) core->cancel_wait(ticket_);
    }

   private:
    friend class Watch;
    Listening(std::weak_ptr<detail::WatchCore> core, std::uint64_t ticket) : core_(std::move(core)), ticket_(ticket) {}
    std::weak_ptr<detail::WatchCore> core_;
    std::uint64_t ticket_;
  };

  class Receiver {
   public:
    // Runs `fire` once when a version newer than the last one this receiver saw is published: on the
    // publishing thread, with no lock of the channel held (at once, here, when one exists already).
    // `fire` must only hand work on (post it). Marks nothing seen. Dropping the answer forgets `fire`.
    [[nodiscard]] Listening on_next_change(std::function<void()> fire) const {
      return Listening(state_, state_->listen(seen_, std::move(fire)));
    }

    // Completes when a version newer than the last one this receiver saw exists, and marks it seen;
    // Closed when the sender is gone and nothing newer is left. The receiver must outlive the wait.
    [[nodiscard]] boost::asio::awaitable<Received<void>> changed() {
      Received<std::uint64_t> newer = co_await detail::WatchCore::wait_newer(state_, seen_);
      if (!newer) co_return std::unexpected(Closed{});
      seen_ = *newer;
      co_return Received<void>{};
    }

    // Whether a version newer than the last one seen exists. Does not mark it seen.
    [[nodiscard]] bool has_changed() const {
      std::lock_guard lock(state_->mutex);
      return state_->version > seen_;
    }
    [[nodiscard]] bool is_closed() const {
      std::lock_guard lock(state_->mutex);
      return state_->closed;
    }
    // The current value (a copy); does not mark it seen.
    [[nodiscard]] T get() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    // The current value (a copy), marking its version seen.
    [[nodiscard]] T get_and_update() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }
    [[nodiscard]] Ref borrow() const {
      std::unique_lock lock(state_->mutex);
      return Ref(std::move(lock), &state_->value);
    }
    [[nodiscard]] Ref borrow_and_update() {
      std::unique_lock lock(state_->mutex);
      seen_ = state_->version;
      return Ref(std::move(lock), &state_->value);
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;  // owned by this receiver; touched only by its holder
  };

  explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  // Closes the channel: waiting and later changed() calls answer Closed once everything was seen.
  ~Watch() {
    if (state_) state_->close();
  }
  Watch(Watch&& other) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      if (state_) state_->close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Replaces the value and wakes every receiver. The old value is destroyed outside the lock.
  void send(T value) {
    std::unique_lock lock(state_->mutex);
    std::swap(state_->value, value);
    state_->publish(std::move(lock));
  }
  // Changes the value in place with `modify(T&)` under the lock, then wakes every receiver. `modify`
  // must not touch this channel.
  template <typename F>
  void send_modify(F&& modify) {
    std::unique_lock lock(state_->mutex);
    std::forward<F>(modify)(state_->value);
    state_->publish(std::move(lock));
  }
  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  [[nodiscard]] Ref borrow() const {
    std::unique_lock lock(state_->mutex);
    return Ref(std::move(lock), &state_->value);
  }
  // A new receiver that counts the current value as seen.
  [[nodiscard]] Receiver subscribe() const {
    std::lock_guard lock(state_->mutex);
    return Receiver(state_, state_->version);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;  // null only when moved from
};

}  // namespace kivra::async
