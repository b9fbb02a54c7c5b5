// A counting semaphore for coroutines of the runtime: a fixed number of permits, handed out first come,
// first served.
//
// Promises:
// - A released permit goes straight to the oldest waiter; try_acquire never takes a permit ahead of a
//   waiter.
// - A Permit is move-only and gives its permit back when destroyed or released, from any thread: it may
//   be moved into a blocking-pool job or another thread and outlive the Semaphore object.
// - Cancellation-safe: a cancelled waiter leaves the queue; a waiter cancelled at the very moment a
//   permit reached it gives the permit back (to the next waiter) and its co_await throws
//   operation_aborted.
// acquire(timeout) answers nothing when no permit came within the timeout; a cancelled acquire throws
// boost::system::system_error(operation_aborted), like every cancelled Asio operation in a coroutine.
// Limits: waits must run on a strand or a one-thread executor (every task of Runtime::spawn does):
// acquire(timeout) is a race with a timer, and cancellation slots are not thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace kivra::async {

class Semaphore {
  struct State;

 public:
  // One permit. An empty Permit (default-constructed or moved-from) holds nothing.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    [[nodiscard]] bool holds_permit() const noexcept { return state_ != nullptr; }
    // Gives the permit back now. Does nothing on an empty permit.
    void release() noexcept;

   private:
    friend struct Semaphore::State;
    explicit Permit(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);
  // Coroutines still waiting end with operation_aborted unless a permit is still out, in which case
  // they are served as usual when permits come back.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit, behind every earlier waiter, without a time limit.
  [[nodiscard]] boost::asio::awaitable<Permit> acquire() const;
  // Waits at most `timeout` for a permit; nothing when none came in time. A timeout of zero or less
  // only tries.
  [[nodiscard]] boost::asio::awaitable<std::optional<Permit>> acquire(
      std::chrono::steady_clock::duration timeout) const;
  // A permit if one is free right now; never waits.
  [[nodiscard]] std::optional<Permit> try_acquire() const;
  // Permits free right now (a snapshot).
  [[nodiscard]] std::size_t available() const;

 private:
  static boost::asio::awaitable<Permit> acquire_state(std::weak_ptr<State> weak);
  static boost::asio::awaitable<std::optional<Permit>> acquire_within(
      std::weak_ptr<State> weak, std::chrono::steady_clock::duration timeout);

  std::shared_ptr<State> state_;
};

}  // namespace kivra::async
