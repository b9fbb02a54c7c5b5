/*
 * Tests unless_changed, which runs a piece of work while watching a Watch receiver and returns
 * either the work's result or Changed. A version published before the call or while the work waits
 * cancels the work; a closed channel is not treated as a change. The change is left unseen on the
 * receiver for the caller, cancelling the caller cancels the work and throws operation_aborted,
 * and an exception from the work is rethrown. The other tests cover on_next_change listeners,
 * including a change sent from another thread while the work runs on a runtime thread.
 */
#include "base/async/unless_changed.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/watch.h"

namespace kivra::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sleeps for `delay` unless cancelled; records whether it was.
asio::awaitable<int> sleeper(std::chrono::milliseconds delay, bool& cancelled) {
  // The catch only records the cancellation and rethrows it so the work still ends as cancelled.
  try {
    co_await sleep_for(delay);
  } catch (const boost::system::system_error&) {
    cancelled = true;
    throw;
  }
  co_return 7;
}

TEST(AsyncUnlessChanged, ChangeCancelsTheWorkWhereItWaits) {
  enum class Send { none, before_the_call, while_waiting, after_the_work_ended, close_the_channel };
  struct Case {
    std::string_view name;
    Send send;
    std::chrono::milliseconds work;
    bool expect_changed;
  };
  const Case cases[] = {
      {"no change: the work's result", Send::none, 0ms, false},
      {"a change published before the call cancels at once", Send::before_the_call, 1h, true},
      {"a change while the work waits cancels it", Send::while_waiting, 1h, true},
      {"a change after the work ended leaves its result", Send::after_the_work_ended, 0ms, false},
      {"a closed channel is no change", Send::close_the_channel, 10ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Kept in an optional so the close_the_channel case can drop the sender halfway through.
    auto watch = std::make_optional<Watch<int>>(0);
    auto receiver = watch->subscribe();
    // Sent after subscribe, so the receiver starts one version behind before unless_changed is
    // even called.
    if (c.send == Send::before_the_call) watch->send(1);
    bool cancelled = false;
    bool ended = false;
    std::optional<std::expected<int, Changed>> answer;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      answer = co_await unless_changed(receiver, sleeper(c.work, cancelled));
      ended = true;
    }, asio::detached);
    // poll starts the work and leaves it suspended in its sleep before any later send or close.
    io.poll();
    if (c.send == Send::while_waiting) watch->send(1);
    if (c.send == Send::close_the_channel) watch.reset();
    // For the one-hour cases this run ends only once the work has been cancelled.
    io.run();
    // This send comes after the call has ended, so the answer already holds 7; the second run
    // below checks that nothing resumes because of it.
    if (c.send == Send::after_the_work_ended) watch->send(1);
    io.restart();
    io.run();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(answer);
    EXPECT_EQ(!answer->has_value(), c.expect_changed);
    // The work was cancelled exactly in the cases that return Changed.
    EXPECT_EQ(cancelled, c.expect_changed);
    if (answer->has_value()) {
      EXPECT_EQ(**answer, 7);
    }
    // Every case that published leaves that version unseen, so the caller can still react to it.
    if (c.send != Send::close_the_channel && c.send != Send::none) {
      EXPECT_TRUE(receiver.has_changed()) << "the change is left unseen for the caller";
    }
  }
}

TEST(AsyncUnlessChanged, CancellingTheCallerCancelsTheWorkAndThrows) {
  asio::io_context io;
  Watch<int> watch(0);
  auto receiver = watch.subscribe();
  asio::cancellation_signal cancel;
  bool cancelled = false;
  bool aborted = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      (void)co_await unless_changed(receiver, sleeper(1h, cancelled));
    } catch (const boost::system::system_error& e) {
      // Cancelling the caller surfaces as operation_aborted, not as Changed.
      aborted = e.code() == asio::error::operation_aborted;
    }
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(aborted);
  // A publication after the call ended reaches nothing.
  watch.send(1);
  io.restart();
  // run returns the number of handlers it executed, so 0 shows the publication scheduled no work
  // on this context.
  EXPECT_EQ(io.run(), 0u);
}

TEST(AsyncUnlessChanged, ExceptionOfTheWorkIsRethrown) {
  asio::io_context io;
  Watch<int> watch(0);
  auto receiver = watch.subscribe();
  std::string caught;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      (void)co_await unless_changed(receiver, []() -> asio::awaitable<int> {
        throw std::runtime_error("broken");
        // The unreachable co_return makes the lambda a coroutine, so the throw happens inside the
        // work.
        co_return 0;
      }());
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  }, asio::detached);
  io.run();
  // The work's own exception, with its message, reaches the caller.
  EXPECT_EQ(caught, "broken");
}

TEST(AsyncUnlessChanged, DroppedListenerNeverFires) {
  Watch<int> watch(0);
  auto receiver = watch.subscribe();
  int fired = 0;
  {
    // The handle is destroyed at the closing brace, before the send.
    const auto listening = receiver.on_next_change([&] { ++fired; });
  }
  watch.send(1);
  EXPECT_EQ(fired, 0);
  {
    // The receiver has not seen version 1, so registering the listener fires it at once.
    const auto listening = receiver.on_next_change([&] { ++fired; });
    EXPECT_EQ(fired, 1) << "a version newer than the receiver's fires at once";
    watch.send(2);
    EXPECT_EQ(fired, 1) << "a listener fires once";
  }
}

// The change comes from another thread while the work runs on a lane of the runtime, as a session
// change reaches a running exchange.
TEST(AsyncUnlessChanged, ChangeFromAnotherThreadCancelsWorkOnALane) {
  Runtime runtime(2, 1);
  // 200 rounds on one runtime give the send many chances to interleave differently with the work's
  // start.
  for (int round = 0; round < 200; ++round) {
    Watch<int> watch(0);
    auto receiver = watch.subscribe();
    std::atomic<bool> started{false};
    std::atomic<bool> changed{false};
    const TaskHandle task = runtime.spawn([](Watch<int>::Receiver& receiver, std::atomic<bool>& started,
                                             std::atomic<bool>& changed) -> asio::awaitable<void> {
      auto work = [](std::atomic<bool>& started) -> asio::awaitable<int> {
        // Set before the sleep so the sender thread publishes only after unless_changed has
        // started the work.
        started = true;
        co_await sleep_for(1h);
        co_return 0;
      }(started);
      auto answer = co_await unless_changed(receiver, std::move(work));
      changed = !answer.has_value();
    }(receiver, started, changed));
    std::thread sender([&] {
      while (!started) std::this_thread::yield();
      watch.send(1);
    });
    sender.join();
    ASSERT_EQ(runtime.block_on(task.wait()), TaskHandle::Outcome::completed);
    // Every round must end with Changed, whatever the timing of the send.
    ASSERT_TRUE(changed) << "round " << round;
  }
}

}  // namespace
}  // namespace kivra::async
