#include "base/async/mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "base/async/race.h"
#include "base/async/runtime.h"

namespace kivra::async {
namespace {

namespace asio = boost::asio;

// How a coroutine started by `start` ended.
struct Ending {
  bool done = false;
  std::exception_ptr error;
};

// Starts `body` on a one-thread io_context, cancellable through `signal`.
void start(asio::io_context& io, asio::awaitable<void> body, Ending& ending,
           asio::cancellation_signal& signal) {
  asio::co_spawn(io, std::move(body),
                 asio::bind_cancellation_slot(signal.slot(), [&ending](std::exception_ptr error) {
                   ending.done = true;
                   ending.error = error;
                 }));
}

// A waiter that records its number in `entered` once it holds the lock, then keeps it for one turn.
asio::awaitable<void> take_and_note(const AsyncMutex& mutex, int number, std::vector<int>& entered) {
  auto guard = co_await mutex.lock();
  entered.push_back(number);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

struct AsyncMutexQueue : ::testing::Test {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> entered;
  Ending endings[3];
  asio::cancellation_signal signals[3];
  std::optional<AsyncMutex::Guard> holder = mutex.try_lock();

  // Queues three waiters behind `holder`.
  void queue_three() {
    ASSERT_TRUE(holder.has_value());
    for (int i = 0; i < 3; ++i) start(io, take_and_note(mutex, i, entered), endings[i], signals[i]);
    io.poll();
    ASSERT_TRUE(entered.empty());
  }
};

TEST_F(AsyncMutexQueue, ServesWaitersInArrivalOrderWithoutBarging) {
  queue_three();
  bool barged = true;
  asio::post(io, [&] {
    holder.reset();
    // The lock went straight to the oldest waiter: nobody can take it in between.
    barged = mutex.try_lock().has_value();
  });
  io.run();
  EXPECT_FALSE(barged);
  EXPECT_EQ(entered, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(AsyncMutexQueue, CancelledWaiterLeavesTheQueue) {
  queue_three();
  signals[1].emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(endings[1].done);
  EXPECT_TRUE(endings[1].error);
  holder.reset();
  io.run();
  EXPECT_EQ(entered, (std::vector<int>{0, 2}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(AsyncMutexQueue, WaiterCancelledAtHandOverPassesTheLockOn) {
  queue_three();
  // The unlock hands the lock to waiter 0 and, in the same turn, waiter 0 is cancelled.
  asio::post(io, [&] {
    holder.reset();
    signals[0].emit(asio::cancellation_type::terminal);
  });
  io.run();
  EXPECT_TRUE(endings[0].error);
  EXPECT_EQ(entered, (std::vector<int>{1, 2}));
  EXPECT_TRUE(mutex.try_lock().has_value()) << "the lock leaked";
}

TEST(AsyncMutex, ExcludesAcrossThreadsWhileHeldOverSuspensions) {
  Runtime runtime(4, 1);
  AsyncMutex mutex;
  int counter = 0;  // guarded by `mutex`
  constexpr int kTasks = 8;
  constexpr int kRounds = 100;
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(runtime.spawn([](AsyncMutex& mutex, int& counter) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mutex.lock();
        const int seen = counter;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        counter = seen + 1;
      }
    }(mutex, counter)));
  }
  for (const auto& task : tasks) {
    EXPECT_EQ(runtime.block_on(task.wait()), TaskHandle::Outcome::completed);
  }
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutex, DeadlineRacesOnManyThreadsNeverLeakTheLock) {
  Runtime runtime(4, 1);
  AsyncMutex mutex;
  int inside = 0;    // guarded by `mutex`
  int acquired = 0;  // guarded by `mutex`
  constexpr int kTasks = 8;
  constexpr int kRounds = 50;
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(runtime.spawn([](AsyncMutex& mutex, int& inside, int& acquired) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        // Every other round waits without a limit, so the count below does not depend on timing.
        std::optional<AsyncMutex::Guard> guard;
        if (i % 2 == 0) {
          guard = co_await mutex.lock();
        } else if (auto timed = co_await with_deadline(mutex.lock(), std::chrono::microseconds(200))) {
          guard = std::move(*timed);
        } else {
          continue;
        }
        ++inside;
        ++acquired;
        EXPECT_EQ(inside, 1);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        --inside;
      }
    }(mutex, inside, acquired)));
  }
  for (const auto& task : tasks) {
    EXPECT_EQ(runtime.block_on(task.wait()), TaskHandle::Outcome::completed);
  }
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value()) << "the lock leaked";
  EXPECT_EQ(inside, 0);
  EXPECT_GE(acquired, kTasks * kRounds / 2);
}

}  // namespace
}  // namespace kivra::async
