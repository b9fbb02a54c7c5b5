/*
 * Tests the single-value channel: oneshot<T>() returns a sender and a receiver, send consumes the
 * sender and reports whether the value could still be delivered, and receive yields a Received<T>
 * that holds either the value or Closed. The cases cover a value sent before the wait, a value
 * sent from another thread during the wait, a sender dropped unsent, a second receive, a receiver
 * gone before the send, the void channel, and a receive cancelled in the same turn its value
 * arrives.
 */
#include "base/async/oneshot.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/async/runtime.h"

namespace kivra::async {
namespace {

namespace asio = boost::asio;

// Each case builds its own Runtime and channel so nothing carries over from the case before.
TEST(AsyncOneshot, ReceiverGetsTheValueOrLearnsTheSenderWentAway) {
  enum class Sender { sends_before_wait, sends_from_other_thread_while_waiting, dropped_unsent };
  struct Case {
    std::string_view name;
    Sender sender;
    std::optional<std::string> expected;  // nothing: Closed
  };
  const Case cases[] = {
      {"value sent before the wait", Sender::sends_before_wait, "hello"},
      {"value sent from another thread during the wait", Sender::sends_from_other_thread_while_waiting, "hello"},
      {"sender dropped without sending", Sender::dropped_unsent, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime(1, 1);
    auto [tx, rx] = oneshot<std::string>();
    if (c.sender == Sender::sends_before_wait) {
      EXPECT_TRUE(std::move(tx).send("hello"));
    }
    std::optional<Received<std::string>> got;
    // The task holds rx and got by reference; both outlive it because the loop body blocks on
    // task.wait() before they go out of scope.
    const TaskHandle task = runtime.spawn([](OneshotReceiver<std::string>& rx,
                                             std::optional<Received<std::string>>& got) -> asio::awaitable<void> {
      got = co_await rx.receive();
    }(rx, got));
    // The sender is moved into the thread in every case, so in the dropped case it is destroyed on
    // that thread when the lambda ends, and that drop is what closes the receiver.
    std::thread other([&, sender = std::move(tx)]() mutable {
      if (c.sender == Sender::sends_from_other_thread_while_waiting) {
        EXPECT_TRUE(std::move(sender).send("hello"));
      }
    });
    // Joining first means the send or drop has already happened by the time the test waits for the
    // task.
    other.join();
    ASSERT_EQ(runtime.block_on(task.wait()), TaskHandle::Outcome::completed);
    ASSERT_TRUE(got.has_value());
    if (c.expected) {
      // value_or turns a Closed result into readable text so a wrong outcome prints clearly.
      EXPECT_EQ(got->value_or("<closed>"), *c.expected);
    } else {
      EXPECT_EQ(got->error(), Closed{});
    }
  }
}

TEST(AsyncOneshot, ValueIsReceivedOnceAndSendingToAGoneReceiverFails) {
  asio::io_context io;
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(std::move(tx).send(4));
  // tx was consumed by the send above, so this second send must report failure.
  EXPECT_FALSE(std::move(tx).send(5)) << "a sender sends once";
  std::optional<Received<int>> first;
  std::optional<Received<int>> second;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    first = co_await rx.receive();
    // The value was taken by the first receive, so this one can only report Closed.
    second = co_await rx.receive();
  }, asio::detached);
  io.run();
  EXPECT_EQ(first, Received<int>(4));
  EXPECT_EQ(second, Received<int>(std::unexpected(Closed{})));

  auto [late_tx, late_rx] = oneshot<std::unique_ptr<int>>();
  { auto gone = std::move(late_rx); }
  EXPECT_FALSE(std::move(late_tx).send(std::make_unique<int>(1)));
}

TEST(AsyncOneshot, VoidChannelTellsASentSignalFromADroppedSender) {
  for (const bool sent : {true, false}) {
    SCOPED_TRACE(sent ? "sent" : "dropped");
    asio::io_context io;
    auto [tx, rx] = oneshot<void>();
    std::optional<Received<void>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await rx.receive(); }, asio::detached);
    // poll runs the coroutine until it suspends in receive, so the send or drop reaches a receiver
    // that is already waiting.
    io.poll();
    if (sent) {
      EXPECT_TRUE(std::move(tx).send());
    } else {
      // The local dies at the closing brace, which drops the sender without sending.
      auto dropped = std::move(tx);
    }
    io.run();
    ASSERT_TRUE(got);
    // A sent signal gives a value, while a dropped sender gives Closed.
    EXPECT_EQ(got->has_value(), sent);
  }
}

TEST(AsyncOneshot, ReceiveCancelledAtArrivalLeavesTheValueForTheNextReceive) {
  asio::io_context io;
  auto [tx, rx] = oneshot<int>();
  asio::cancellation_signal cancel;
  bool returned = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await rx.receive();
    returned = true;
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  // Sending and cancelling in one handler means the value arrives and the cancellation lands
  // before the waiting coroutine can resume.
  asio::post(io, [&] {
    EXPECT_TRUE(std::move(tx).send(9));
    cancel.emit(asio::cancellation_type::terminal);
  });
  io.run();
  // The cancelled receive never returned to its coroutine.
  EXPECT_FALSE(returned);
  std::optional<Received<int>> later;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { later = co_await rx.receive(); }, asio::detached);
  // restart is needed because run returned once the context ran out of work.
  io.restart();
  io.run();
  // The value 9 was left in the channel by the cancelled receive and reaches the next one.
  EXPECT_EQ(later, Received<int>(9));
}

}  // namespace
}  // namespace kivra::async
