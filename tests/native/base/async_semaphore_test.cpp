/*
 * Tests Semaphore and Notify. A Semaphore holds a count of permits: try_acquire takes one if free,
 * acquire() waits for one, acquire(timeout) gives an empty optional when none comes in time, and a
 * Permit returns its slot when released or destroyed. A released permit goes straight to the
 * oldest queued waiter, and if that waiter is cancelled in the same turn it passes to the next
 * waiter. Notify stores at most one wake when nobody waits and passes a wake on when the waiter it
 * reached was cancelled.
 */
#include "base/async/semaphore.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "base/async/notify.h"
#include "base/async/runtime.h"

namespace kivra::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AsyncSemaphore, TimedAcquireAnswersWithinItsLimit) {
  struct Case {
    std::string_view name;
    bool free_at_start;
    bool released_while_waiting;
    std::chrono::milliseconds timeout;
    bool expect_permit;
  };
  // A zero timeout only tries, and the last case's 60s limit is far longer than it takes to
  // release the lent permit.
  const Case cases[] = {
      {"free permit, zero timeout", true, false, 0ms, true},
      {"none free, zero timeout only tries", false, false, 0ms, false},
      {"none free, none released", false, false, 20ms, false},
      {"released while waiting", false, true, 60s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Semaphore semaphore(1);
    std::optional<Semaphore::Permit> lent;
    // Taking the only permit forces acquire to wait.
    if (!c.free_at_start) lent = semaphore.try_acquire();
    // The outer optional shows the coroutine finished; the inner one shows whether it got a
    // permit.
    std::optional<std::optional<Semaphore::Permit>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await semaphore.acquire(c.timeout); },
                   asio::detached);
    // poll parks the acquire before the permit is released or the timeout runs.
    io.poll();
    if (c.released_while_waiting) lent.reset();
    // run returns once the timeout expires or the permit arrives; in the third case that is after
    // 20ms.
    io.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->has_value(), c.expect_permit);
    // Dropping every holder must bring the count back to 1 in every case.
    got.reset();
    lent.reset();
    EXPECT_EQ(semaphore.available(), 1u) << "a permit leaked";
  }
}

TEST(AsyncSemaphore, TryAcquireCountsPermitsAndNeverOvertakesAWaiter) {
  asio::io_context io;
  Semaphore semaphore(2);
  auto first = semaphore.try_acquire();
  auto second = semaphore.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(semaphore.try_acquire());

  bool waiter_served = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto permit = co_await semaphore.acquire();
    waiter_served = permit.holds_permit();
  }, asio::detached);
  io.poll();
  first.reset();  // goes to the queued waiter, not back to the pool
  // The released permit already belongs to the waiter even though the waiter has not resumed, so
  // try_acquire still fails.
  EXPECT_FALSE(semaphore.try_acquire());
  io.run();
  EXPECT_TRUE(waiter_served);
  // second is still held and the waiter's permit was dropped when its coroutine ended, so 1 of the
  // 2 permits is free.
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(AsyncSemaphore, WaiterCancelledAtHandOverGivesThePermitToTheNext) {
  asio::io_context io;
  Semaphore semaphore(1);
  auto holder = semaphore.try_acquire();
  asio::cancellation_signal cancel_first;
  bool first_served = false;
  bool second_served = false;
  auto waiter = [&semaphore](bool& served) -> asio::awaitable<void> {
    auto permit = co_await semaphore.acquire();
    served = true;
  };
  // Only the first waiter is bound to the cancellation signal.
  asio::co_spawn(io, waiter(first_served), asio::bind_cancellation_slot(cancel_first.slot(), asio::detached));
  asio::co_spawn(io, waiter(second_served), asio::detached);
  // poll queues both waiters behind holder in the order they were spawned.
  io.poll();
  asio::post(io, [&] {
    // The permit reaches the first waiter and, in the same turn, that waiter is cancelled.
    holder.reset();
    cancel_first.emit(asio::cancellation_type::terminal);
  });
  io.run();
  EXPECT_FALSE(first_served);
  EXPECT_TRUE(second_served);
  // The permit passed from the cancelled first waiter to the second and came back to the pool when
  // the second waiter's coroutine ended.
  EXPECT_EQ(semaphore.available(), 1u) << "a permit leaked";
}

TEST(AsyncNotify, RemembersOneNotificationAndPassesOnAWakeItCouldNotTake) {
  asio::io_context io;
  Notify notify;
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await notify.notified();
    ++woken;
  };
  notify.notify_one();
  notify.notify_one();  // counts as one: nobody waited
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  io.poll();
  // Of two waiters only one takes the single stored wake; the other stays waiting.
  EXPECT_EQ(woken, 1);

  asio::cancellation_signal cancel;
  // This waiter queues behind the one still waiting from above.
  asio::co_spawn(io, waiter(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  asio::post(io, [&] {
    notify.notify_one();  // wakes the older waiter ...
    notify.notify_one();  // ... and the one that is cancelled right away
    cancel.emit(asio::cancellation_type::terminal);
  });
  io.run();
  // Only the older waiter got through, taking woken from 1 to 2.
  EXPECT_EQ(woken, 2);
  // The cancelled waiter's wake was stored again, not lost.
  asio::co_spawn(io, waiter(), asio::detached);
  // restart is needed because run returned once the context ran out of work.
  io.restart();
  io.run();
  EXPECT_EQ(woken, 3);
}

TEST(AsyncSemaphore, PermitMovedToAnotherThreadIsReleasedThere) {
  Runtime runtime(2, 1);
  Semaphore semaphore(1);
  auto permit = semaphore.try_acquire();
  ASSERT_TRUE(permit);
  const TaskHandle waiter = runtime.spawn([](Semaphore& semaphore) -> asio::awaitable<void> {
    auto next = co_await semaphore.acquire();
  }(semaphore));
  // The permit is moved into the worker thread and released there, which hands it to the waiter on
  // the runtime.
  std::thread worker([held = std::move(*permit)]() mutable { held.release(); });
  worker.join();
  EXPECT_EQ(runtime.block_on(waiter.wait()), TaskHandle::Outcome::completed);
  // The waiter's permit was dropped when its task ended, so the single permit is free again.
  EXPECT_EQ(semaphore.available(), 1u);
}

}  // namespace
}  // namespace kivra::async
