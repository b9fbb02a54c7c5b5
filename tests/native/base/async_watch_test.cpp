/*
 * Tests Watch, which holds a value that send and send_modify replace, and its receivers. A
 * receiver counts as having seen whatever was published before it subscribed. has_changed reports
 * a newer send, and changed() waits for one and marks the newest as seen, however many sends came
 * in between. Dropping the sender delivers a final unseen value first and then Closed, and wakes a
 * waiting receiver. A wait cancelled at its wake leaves the change unseen, and a stress test
 * checks that a receiver on the runtime does not lose wake-ups from another thread.
 */
#include "base/async/watch.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async/race.h"
#include "base/async/runtime.h"

namespace kivra::async {
namespace {

namespace asio = boost::asio;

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

TEST(AsyncWatch, ReceiverWakesForEverySendAfterItsLastLook) {
  struct Case {
    std::string_view name;
    bool send_before_subscribe;
    std::vector<int> sends_after_subscribe;  // all made before the receiver waits
    bool expect_change;
  };
  const Case cases[] = {
      {"send between the last look and the wait is not lost", false, {8}, true},
      {"several sends wake once", false, {8, 9, 10}, true},
      {"a send before subscribing counts as seen", true, {}, false},
      {"the same value sent again still wakes", false, {7}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The initial 7 lets the last case resend the same value and still expect a change.
    Watch<int> watch(7);
    if (c.send_before_subscribe) watch.send(8);
    auto receiver = watch.subscribe();
    for (const int value : c.sends_after_subscribe) watch.send(value);
    EXPECT_EQ(receiver.has_changed(), c.expect_change);
    // The cases with no change would wait forever, so they skip the wait.
    if (!c.expect_change) continue;
    bool woke = false;
    run([&]() -> asio::awaitable<void> {
      woke = (co_await receiver.changed()).has_value();
    }());
    EXPECT_TRUE(woke);
    EXPECT_FALSE(receiver.has_changed()) << "the wake must mark the newest version seen";
  }
}

TEST(AsyncWatch, DroppedSenderClosesAfterTheLastValueWasSeen) {
  auto watch = std::make_optional<Watch<int>>(1);
  auto receiver = watch->subscribe();
  watch->send(2);
  // The sender is dropped right after publishing 2, before the receiver has looked.
  watch.reset();
  std::optional<Received<void>> first;
  std::optional<Received<void>> second;
  run([&]() -> asio::awaitable<void> {
    // The unseen 2 is still reported as a change even though the sender is gone.
    first = co_await receiver.changed();
    // With nothing newer left and the sender dropped, this wait ends with Closed.
    second = co_await receiver.changed();
  }());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->has_value());
  EXPECT_EQ(second->error(), Closed{});
  // The last value stays readable after the channel has closed.
  EXPECT_EQ(receiver.get(), 2);
  EXPECT_TRUE(receiver.is_closed());
}

TEST(AsyncWatch, DroppingTheSenderWakesAWaitingReceiver) {
  asio::io_context io;
  auto watch = std::make_optional<Watch<int>>(1);
  auto receiver = watch->subscribe();
  std::optional<Received<void>> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await receiver.changed(); }, asio::detached);
  // poll parks the receiver in changed() before the sender is dropped.
  io.poll();
  EXPECT_FALSE(result);
  watch.reset();
  io.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), Closed{});
}

TEST(AsyncWatch, WaitCancelledAtTheWakeLeavesTheChangeUnseen) {
  asio::io_context io;
  Watch<int> watch(0);
  auto receiver = watch.subscribe();
  asio::cancellation_signal cancel;
  bool returned = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await receiver.changed();
    returned = true;
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  // Sending and cancelling in one handler means the wake and the cancellation land before the
  // coroutine can resume.
  asio::post(io, [&] {
    watch.send(5);
    cancel.emit(asio::cancellation_type::terminal);
  });
  io.run();
  EXPECT_FALSE(returned);
  // The cancelled wait did not mark version 5 seen, so the next wait would return at once.
  EXPECT_TRUE(receiver.has_changed());
}

TEST(AsyncWatch, ReceiverOnTheRuntimeSeesTheLastOfManySendsFromAnotherThread) {
  constexpr int kLast = 2000;
  Runtime runtime(2, 1);
  Watch<int> watch(0);
  auto receiver = watch.subscribe();
  const TaskHandle task = runtime.spawn([](Watch<int>::Receiver& receiver) -> asio::awaitable<void> {
    // get_and_update reads the value and marks it seen; sends coalesce, so the loop may skip
    // values but must end on 2000.
    for (int seen = receiver.get_and_update(); seen != kLast; seen = receiver.get_and_update()) {
      // A bound so that a lost wake-up fails the test instead of hanging it.
      auto woke = co_await with_deadline(receiver.changed(), std::chrono::seconds(30));
      if (!woke) throw std::runtime_error("lost wake-up");
    }
  }(receiver));
  std::thread sender([&] {
    for (int i = 1; i <= kLast; ++i) {
      // Sends alternate between send and send_modify so both ways of publishing must wake the
      // receiver.
      if (i % 2 == 0) {
        watch.send(i);
      } else {
        watch.send_modify([i](int& value) { value = i; });
      }
    }
  });
  sender.join();
  // The task completes only after seeing 2000 without any 30s deadline firing.
  EXPECT_EQ(runtime.block_on(task.wait()), TaskHandle::Outcome::completed);
}

}  // namespace
}  // namespace kivra::async
