/*
 * Tests race, which awaits several awaitables, returns a variant whose index names the first to
 * finish and cancels the rest, and with_deadline, which gives Timed<T>: the result, or TimedOut
 * when the limit passes first. The run helper drives each body to its end on a fresh io_context,
 * and sleeper flags whether its hour-long sleep was cancelled. The last test checks that a lock
 * wait dropped at its deadline leaves the mutex queue.
 */
#include "base/async/race.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <optional>
#include <string_view>

#include "base/async/mutex.h"

namespace kivra::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` to its end on a fresh one-thread io_context.
void run(asio::awaitable<void> body) {
  asio::io_context io;
  // Rethrowing in the completion handler makes a failing body escape from io.run() instead of
  // being swallowed.
  asio::co_spawn(io, std::move(body), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
}

// Sleeps for an hour unless cancelled; records whether it was.
asio::awaitable<int> sleeper(bool& cancelled) {
  // The catch only records the cancellation and rethrows, so the branch still ends as cancelled.
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
    cancelled = true;
    throw;
  }
  co_return 0;
}

asio::awaitable<int> after(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

TEST(AsyncRace, FirstToFinishWinsAndTheOthersAreCancelled) {
  bool first_cancelled = false;
  bool third_cancelled = false;
  // All three alternatives are int, so only the index tells which branch won.
  std::optional<std::variant<int, int, int>> result;
  run([&]() -> asio::awaitable<void> {
    result = co_await race(sleeper(first_cancelled), after(0ms, 42), sleeper(third_cancelled));
  }());
  ASSERT_TRUE(result);
  // Index 1 is after(0ms, 42), the only branch that finishes on its own.
  EXPECT_EQ(result->index(), 1u);
  EXPECT_EQ(std::get<1>(*result), 42);
  EXPECT_TRUE(first_cancelled);
  EXPECT_TRUE(third_cancelled);
}

TEST(AsyncRace, CancellingTheRacingTaskCancelsEveryBranch) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool first_cancelled = false;
  bool second_cancelled = false;
  bool race_aborted = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      (void)co_await race(sleeper(first_cancelled), sleeper(second_cancelled));
    } catch (const boost::system::system_error& e) {
      race_aborted = e.code() == asio::error::operation_aborted;
    }
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // poll starts the race and leaves both branches suspended in sleep_for before the cancellation
  // is emitted.
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(first_cancelled && second_cancelled);
  EXPECT_TRUE(race_aborted);
}

TEST(AsyncRace, DeadlineGivesTheResultOrTimedOut) {
  struct Case {
    std::string_view name;
    std::chrono::milliseconds work;
    std::chrono::milliseconds limit;
    Timed<int> expected;
  };
  // The first case gives 0ms of work against a 60s limit; the second gives one hour of work
  // against 10ms.
  const Case cases[] = {
      {"work first", 0ms, 60'000ms, 5},
      {"deadline first", 3'600'000ms, 10ms, std::unexpected(TimedOut{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Timed<int>> got;
    run([&]() -> asio::awaitable<void> { got = co_await with_deadline(after(c.work, 5), c.limit); }());
    EXPECT_EQ(got, c.expected);
  }
  std::optional<Timed<void>> nothing;
  // A void awaitable yields Timed<void>, which carries only success or TimedOut.
  run([&]() -> asio::awaitable<void> { nothing = co_await with_deadline(sleep_for(1h), 1ms); }());
  EXPECT_EQ(nothing, Timed<void>(std::unexpected(TimedOut{})));
}

TEST(AsyncRace, TimedOutLockWaitLeavesTheQueue) {
  AsyncMutex mutex;
  // The held lock forces mutex.lock() below to queue.
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  std::optional<bool> got_lock;
  run([&]() -> asio::awaitable<void> {
    got_lock = (co_await with_deadline(mutex.lock(), 5ms)).has_value();
  }());
  EXPECT_EQ(got_lock, false);
  // If the timed-out waiter were still queued, this release would hand the lock to it and try_lock
  // would fail.
  holder.reset();
  EXPECT_TRUE(mutex.try_lock()) << "the lock went to a waiter that had timed out";
}

}  // namespace
}  // namespace kivra::async
