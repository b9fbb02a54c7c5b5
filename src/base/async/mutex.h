// An asynchronous mutual-exclusion lock for coroutines of the runtime.
//
// Promises:
// - Served first come, first served: an unlock hands the lock straight to the oldest waiter, so no later
//   caller (not even try_lock) can take it in between.
// - The lock may be held across co_await; it is released when its Guard is destroyed or unlocked, from
//   any thread.
// - Cancellation-safe: a waiter whose coroutine is cancelled (its task aborted, or it lost a race)
//   leaves the queue; a waiter cancelled at the very moment the lock reached it does not keep it: the
//   lock passes on to the next waiter and the waiter's co_await throws operation_aborted.
// Limits: not recursive. Waits must run on a strand or a one-thread executor (every task of
// Runtime::spawn does), since cancellation slots are not thread-safe. A cancelled lock() throws boost::system::system_error(operation_aborted), as
// every cancelled Asio operation in a coroutine does; the runtime's tasks treat that as their abort.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace kivra::async {

class AsyncMutex {
  struct State;

 public:
  // Ownership of the lock. Move-only; an empty Guard (default-constructed or moved-from) owns nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    [[nodiscard]] bool owns_lock() const noexcept { return state_ != nullptr; }
    // Releases the lock now (to the oldest waiter, if any). Does nothing on an empty guard.
    void unlock() noexcept;

   private:
    friend struct AsyncMutex::State;
    explicit Guard(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  // Coroutines still waiting end with operation_aborted unless a guard still holds the lock, in which
  // case they are served as usual when it is released.
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock, behind every earlier waiter.
  [[nodiscard]] boost::asio::awaitable<Guard> lock() const;
  // The lock if it is free right now; never waits.
  [[nodiscard]] std::optional<Guard> try_lock() const;

 private:
  static boost::asio::awaitable<Guard> lock_state(std::weak_ptr<State> weak);

  std::shared_ptr<State> state_;
};

}  // namespace kivra::async
