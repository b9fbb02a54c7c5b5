// The asynchronous runtime: a few lanes, each an io_context run by one thread of its own (where task
// coroutines run), and a blocking pool (for file work, keyring calls and long blocking workers).
//
// Promises:
// - spawn() starts a coroutine as a task pinned to one lane for its whole life: the lane running the
//   fewest tasks, the first such lane on a tie (so tasks that follow one another share a lane and its
//   kept connections, and tasks that overlap spread over the lanes). A task, the branches of its races
//   and everything it awaits run on that one thread, so state a task owns needs no strand or lock, and a
//   step that follows another runs without waking another thread. Tasks share state only through the kit's primitives, which are safe across lanes. spawn()
//   returns a TaskHandle; dropping the handle detaches the task.
// - TaskHandle::abort() may be called from any thread and never waits: the task is cancelled at its next
//   (or current) suspension point, where the pending co_await throws operation_aborted and unwinds it.
// - spawn_blocking() runs a function on the blocking pool at once and hands back a one-shot receiver of
//   its result; the receiver answers Closed when the function threw or was dropped without running
//   (the runtime stopped first).
// - block_on() lets a thread outside the runtime (a blocking-pool worker, a test) drive an awaitable to
//   its end and wait for it.
// - stop() (also run by the destructor) aborts every task, lets them unwind for a grace period, then
//   stops the lanes and joins every thread. Blocking jobs not yet started are dropped; running ones
//   are waited for, so a long blocking job must end by itself (block_on answers nothing once stopping).
// Limits: tasks must not be started with a bare co_spawn on executor(): they would not be aborted by
// stop(). A task that blocks its thread holds up every task of its lane: blocking work belongs on the
// blocking pool. stop() must not run on a runtime thread. Destroy the runtime before the state its
// tasks refer to, or stop() it first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/oneshot.h"
#include "base/async/race.h"
#include "base/async/results.h"

namespace kivra::async {

namespace detail {
class TaskState;
}  // namespace detail

class TaskHandle {
 public:
  enum class Outcome : std::uint8_t {
    completed,  // the coroutine returned
    aborted,    // it ended by cancellation (operation_aborted), or was refused by a stopping runtime
    failed,     // it ended by any other exception
  };

  TaskHandle() = default;  // refers to no task
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  // Requests cancellation of the task from any thread; never waits. Nothing happens when the task has
  // already ended or the handle is empty.
  void abort() const;
  [[nodiscard]] bool finished() const;
  // How the task ended; nothing while it runs.
  [[nodiscard]] std::optional<Outcome> outcome() const;
  // Completes when the task has ended, with how it ended. An empty handle answers aborted.
  [[nodiscard]] boost::asio::awaitable<Outcome> wait() const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

class Runtime {
 public:
  // `lanes` one-thread io_contexts run tasks, `blocking_threads` serve the blocking pool (each at least 1).
  explicit Runtime(std::size_t lanes = 2, std::size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the first lane. Prefer spawn() for coroutines.
  [[nodiscard]] boost::asio::any_io_executor executor() const;
  // The blocking pool's executor.
  [[nodiscard]] boost::asio::any_io_executor blocking_executor() const;

  // Starts `task` on the least busy lane. A runtime that is stopping refuses: the handle is already finished
  // with Outcome::aborted and the task never runs.
  TaskHandle spawn(boost::asio::awaitable<void> task);

  // Runs `fn()` on the blocking pool and returns the receiver of its result. `fn` runs even if the
  // receiver is dropped or its waiter cancelled, so it must own what it uses (capture by value).
  template <typename F>
  [[nodiscard]] OneshotReceiver<std::invoke_result_t<F&>> spawn_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto [sender, receiver] = oneshot<R>();
    post_blocking([fn = std::move(fn), sender = std::move(sender)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          std::move(sender).send();
        } else {
          std::move(sender).send(fn());
        }
      } catch (...) {
        // The exception stays here; the dropped sender tells the receiver (Closed).
      }
    });
    return std::move(receiver);
  }

  // Runs `work` as a task and blocks the calling thread until it ends. Its result; nothing when it did
  // not complete (it threw, was aborted, or the runtime stopped). Refuses (nothing, `work` never runs)
  // on a runtime worker thread, where waiting could deadlock the runtime.
  template <typename T>
  [[nodiscard]] std::optional<ValueOf<T>> block_on(boost::asio::awaitable<T> work) {
    std::optional<ValueOf<T>> result;
    if (!block_on_task(detail::run_into<T>(std::move(work), result))) return std::nullopt;
    return result;
  }

  // Aborts every task, waits up to `grace` for them to end, then stops the lanes and joins all
  // threads. Idempotent. Must not be called on a runtime thread.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  struct Impl;

  void post_blocking(std::move_only_function<void()> job);
  bool block_on_task(boost::asio::awaitable<void> work);

  std::unique_ptr<Impl> impl_;
};

}  // namespace kivra::async
