/*
 * Tests Runtime and TaskHandle: spawn starts a coroutine and returns a handle that can abort it,
 * await its end through wait() and report its outcome as completed, failed or aborted. block_on
 * drives an awaitable from the calling thread and gives an empty result when called from a runtime
 * thread or after stop. spawn_blocking runs a plain callable and hands its result back through a
 * oneshot receiver. Further tests check which thread a task runs on, and that stop aborts every
 * task, joins, and refuses new work.
 */
#include "base/async/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/async/mutex.h"
#include "base/async/race.h"

namespace kivra::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Never finishes within a test run unless aborted.
asio::awaitable<void> sleep_an_hour() { co_await sleep_for(1h); }

TEST(AsyncRuntime, AbortEndsASleepingTaskWithoutWaiting) {
  Runtime runtime(2, 1);
  const TaskHandle task = runtime.spawn(sleep_an_hour());
  EXPECT_FALSE(task.finished());
  task.abort();
  // block_on returns as soon as the abort takes effect, not after the hour.
  EXPECT_EQ(runtime.block_on(task.wait()), TaskHandle::Outcome::aborted);
  EXPECT_TRUE(task.finished());
  task.abort();  // after the end: nothing happens
}

TEST(AsyncRuntime, TaskHandleReportsHowTheTaskEnded) {
  struct Case {
    std::string_view name;
    // A plain function pointer, so the capture-less lambdas and sleep_an_hour all fit the same
    // field.
    asio::awaitable<void> (*body)();
    bool abort;
    TaskHandle::Outcome expected;
  };
  const Case cases[] = {
      {"returns", []() -> asio::awaitable<void> { co_return; }, false, TaskHandle::Outcome::completed},
      {"throws", []() -> asio::awaitable<void> {
         throw std::runtime_error("bug");
         // The unreachable co_return makes the lambda a coroutine, so the throw happens inside the
         // task and is reported as failed instead of escaping spawn.
         co_return;
       }, false, TaskHandle::Outcome::failed},
      {"aborted", &sleep_an_hour, true, TaskHandle::Outcome::aborted},
  };
  Runtime runtime(2, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskHandle task = runtime.spawn(c.body());
    if (c.abort) task.abort();
    EXPECT_EQ(runtime.block_on(task.wait()), c.expected);
    // outcome() read after the wait must agree with what wait() returned.
    EXPECT_EQ(task.outcome(), c.expected);
  }
}

TEST(AsyncRuntime, BlockingJobsDeliverTheirResultOrClosed) {
  Runtime runtime(1, 2);
  // The coroutine calls spawn_blocking from inside the runtime and awaits the worker's answer
  // through its receiver.
  const auto worker_ran_off_runtime = runtime.block_on([](Runtime& runtime) -> asio::awaitable<Received<int>> {
    co_return co_await runtime.spawn_blocking([] { return 6 * 7; }).receive();
  }(runtime));
  EXPECT_EQ(worker_ran_off_runtime, Received<int>(42));

  auto failed = runtime.spawn_blocking([]() -> int { throw std::runtime_error("disk"); });
  // A job that throws gives its receiver Closed instead of a value.
  EXPECT_EQ(runtime.block_on(failed.receive()), Received<int>(std::unexpected(Closed{})));
}

// The thread a task ran on.
asio::awaitable<void> note_thread(std::thread::id& ran_on) {
  ran_on = std::this_thread::get_id();
  co_return;
}

TEST(AsyncRuntime, TasksThatFollowOneAnotherShareALaneAndOverlappingOnesSpread) {
  Runtime runtime(2, 1);
  std::thread::id first;
  std::thread::id next;
  // The first task fixes the thread that the later sequential tasks are compared against.
  ASSERT_EQ(runtime.block_on(runtime.spawn(note_thread(first)).wait()), TaskHandle::Outcome::completed);
  // Each of the 20 tasks is spawned only after the previous one has ended, so all of them should
  // stay on the first thread.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(runtime.block_on(runtime.spawn(note_thread(next)).wait()), TaskHandle::Outcome::completed);
    EXPECT_EQ(next, first) << "a task started after the last one ended moved to another lane";
  }
  const TaskHandle busy = runtime.spawn(sleep_an_hour());  // keeps the first lane busy
  std::thread::id beside;
  ASSERT_EQ(runtime.block_on(runtime.spawn(note_thread(beside)).wait()), TaskHandle::Outcome::completed);
  // With the first thread busy sleeping, the new task must run on a different thread.
  EXPECT_NE(beside, first) << "a task was queued behind a busy lane while another was free";
  // Aborting the sleeper lets the test end without leaving an hour-long task behind.
  busy.abort();
  EXPECT_EQ(runtime.block_on(busy.wait()), TaskHandle::Outcome::aborted);
}

TEST(AsyncRuntime, BlockOnRefusesToRunOnARuntimeThread) {
  Runtime runtime(1, 1);
  std::optional<bool> inner_ran;
  const TaskHandle task = runtime.spawn([](Runtime& runtime, std::optional<bool>& inner_ran) -> asio::awaitable<void> {
    // Called on a runtime thread, block_on returns an empty result instead of running the inner
    // coroutine.
    inner_ran = runtime.block_on([]() -> asio::awaitable<bool> { co_return true; }()).has_value();
    co_return;
  }(runtime, inner_ran));
  EXPECT_EQ(runtime.block_on(task.wait()), TaskHandle::Outcome::completed);
  EXPECT_EQ(inner_ran, false);
}

TEST(AsyncRuntime, StopAbortsEveryTaskJoinsAndRefusesNewWork) {
  // Held through a unique_ptr so the runtime can be destroyed at a chosen point: after stop,
  // before the mutex is released.
  auto runtime = std::make_unique<Runtime>(2, 1);
  AsyncMutex mutex;
  // The held lock keeps the second task queued inside mutex.lock() when stop is called.
  auto holder = mutex.try_lock();
  const TaskHandle sleeping = runtime->spawn(sleep_an_hour());
  const TaskHandle waiting = runtime->spawn([](AsyncMutex& mutex) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
  }(mutex));
  runtime->stop();
  // stop has already aborted both tasks by the time it returns, so outcome() is read without
  // waiting.
  EXPECT_EQ(sleeping.outcome(), TaskHandle::Outcome::aborted);
  EXPECT_EQ(waiting.outcome(), TaskHandle::Outcome::aborted);
  // A task spawned after stop is aborted at once.
  EXPECT_EQ(runtime->spawn(sleep_an_hour()).outcome(), TaskHandle::Outcome::aborted);
  EXPECT_FALSE(runtime->block_on([]() -> asio::awaitable<int> { co_return 1; }()).has_value());
  runtime.reset();
  holder.reset();
  // Destroying the runtime before releasing the lock checks that the aborted waiter left the mutex
  // queue; otherwise this release would hand the lock to it.
  EXPECT_TRUE(mutex.try_lock()) << "the aborted waiter left a lock behind";
}

}  // namespace
}  // namespace kivra::async
