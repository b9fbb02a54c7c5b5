/*
 * Drives start_realtime through RealtimeHarness, which provides the session state, a hub with its
 * realtime slot, a fake server and recording ports, and checks how the slot's epochs follow a
 * task's life. A started task reports "reconcile N" with its epoch. The harness confirms that
 * epoch, and the task then reports "status connected". The cases cover refused starts, replacement
 * by a second start, stop, sign-out or a fresh sign-in, and repeated stop-then-start, where a
 * replaced task may still be running.
 */
#include "integrations/realtime/realtime_task.h"

#include <gtest/gtest.h>

#include "base/json_write.h"
#include "support/peers/realtime_harness.h"

namespace kivra::integrations {
namespace {

using namespace std::chrono_literals;
using test::RealtimeHarness;
using test::RecordingPort;

// A task is already running, so each refusal must also leave that task's epoch and the new port
// untouched.
TEST(RealtimeTask, StartRefusesWithoutWindowGatewayOrSessionAndLeavesTheRunningTask) {
  RealtimeHarness h;
  h.sign_in();
  auto port = h.start(h.settings());
  ASSERT_TRUE(port->wait_for_summary("reconcile 1"));

  struct Case {
    const char* name;
    std::function<void(RealtimeHarness&)> arrange;
    std::shared_ptr<platform::NativeWindow> window;
    Code expected;
  };
  const Case cases[] = {
      {"another window", {}, std::make_shared<test::FakeWindow>("other", test::kLocalPage),
       Code::local_window_required},
      {"a foreign page", {}, std::make_shared<test::FakeWindow>("main", "https://example.com/"),
       Code::local_window_required},
      {"no session state", [](RealtimeHarness& h) { h.state.gateway = Code::realm_already_open; }, h.window,
       Code::realm_already_open},
      {"signed out", [](RealtimeHarness& h) { h.sign_out(); }, h.window, Code::session_expired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before arrange runs, so any change to the epoch made by the refused start itself shows.
    const auto epoch = h.hub->realtime_slot().current_epoch();
    if (c.arrange) c.arrange(h);
    auto other_port = std::make_shared<RecordingPort>();
    // The outer check only says block_on produced a result; the refusal is the inner Result's
    // error.
    auto started = h.runtime.block_on(start_realtime(h.state, c.window, other_port, h.settings()));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->error(), c.expected);
    EXPECT_EQ(h.hub->realtime_slot().current_epoch(), epoch);
    EXPECT_TRUE(other_port->frames().empty());
    // Puts the session back into the state so the next case starts from a valid gateway.
    h.state.gateway = h.session;
  }
}

TEST(RealtimeTask, ASecondStartReplacesTheFirstAndEpochsGoOn) {
  RealtimeHarness h;
  h.sign_in();
  auto first = h.start(h.settings());
  ASSERT_TRUE(h.connect_and_confirm(*first));

  auto second = h.start(h.settings());
  ASSERT_TRUE(first->wait_for_end());
  EXPECT_TRUE(h.server.wait_for_peer(0)->wait_until_gone());
  const auto frames = first->frames();
  // The replaced task's last frame is its closing frame, whose index equals the number of messages
  // it carried.
  EXPECT_EQ(frames.back().at("index").to_number<std::uint64_t>(), first->messages().size());

  ASSERT_TRUE(second->wait_for_summary("reconcile 2"));
  // Epoch 1 belonged to the replaced task and can no longer be confirmed; only the second task's 2
  // can.
  EXPECT_FALSE(h.confirm(1));
  EXPECT_TRUE(h.confirm(2));
  ASSERT_TRUE(second->wait_for_summary("status connected"));
  // The server records a peer after its side of the upgrade, which may trail the client's.
  EXPECT_TRUE(h.server.wait_for_peer(1));
  // One peer per task: the replaced task's link and the new one.
  EXPECT_EQ(h.server.peer_count(), 2u);
}

TEST(RealtimeTask, StopEndsTheTaskAndItsEpoch) {
  RealtimeHarness h;
  h.sign_in();
  auto port = h.start(h.settings());
  ASSERT_TRUE(port->wait_for_summary("reconcile 1"));
  h.hub->realtime_slot().stop_realtime();
  // Stopping resets the current epoch to 0, and a late confirm of 1 is refused as a scope change.
  EXPECT_EQ(h.hub->realtime_slot().current_epoch(), 0u);
  EXPECT_EQ(h.confirm(1).error(), Code::realtime_scope_changed);
  ASSERT_TRUE(port->wait_for_end());
  EXPECT_TRUE(h.server.wait_for_peer(0)->wait_until_gone());
  // The task got no status line after the stop; its only report is the reconcile.
  EXPECT_EQ(port->summary(), std::vector<std::string>{"reconcile 1"});
  // A stop with nothing to stop must still leave the epoch at 0 and not fail.
  h.hub->realtime_slot().stop_realtime();  // with no task running
  EXPECT_EQ(h.hub->realtime_slot().current_epoch(), 0u);
}

TEST(RealtimeTask, SignOutEndsWithSignedOutThenTheClosingFrame) {
  struct Case {
    const char* name;
    bool sign_in_again;
  };
  // A second sign-in ends the task the same way a sign-out does.
  for (const Case c : {Case{"sign-out", false}, Case{"new sign-in", true}}) {
    SCOPED_TRACE(c.name);
    RealtimeHarness h;
    h.sign_in();
    auto port = h.start(h.settings());
    ASSERT_TRUE(port->wait_for_summary("reconcile 1"));
    if (c.sign_in_again) {
      h.sign_in();
    } else {
      h.sign_out();
    }
    ASSERT_TRUE(port->wait_for_end());
    EXPECT_EQ(port->summary(), (std::vector<std::string>{"reconcile 1", "status signed_out"}));
    // Index 2 follows the two messages, reconcile and status; the closing frame carries no other
    // fields.
    EXPECT_EQ(serialize_compact(port->frames().back()), R"({"index":2,"end":true})");
    EXPECT_TRUE(h.server.wait_for_peer(0)->wait_until_gone());
  }
}

TEST(RealtimeTask, StopThenStartNeverLetsAnOldTaskEpochWin) {
  RealtimeHarness h;
  h.sign_in();
  std::shared_ptr<RecordingPort> last;
  // 25 rounds, because the race between a replaced task and its successor only shows up in some
  // interleavings.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    auto replaced = h.start(h.settings());
    // Even rounds wait up to 50 ms for a first message, so the replaced task is stopped at
    // different points.
    if (round % 2 == 0) (void)replaced->wait_for_messages(1, 50ms);  // some rounds let it connect first
    h.hub->realtime_slot().stop_realtime();
    last = h.start(h.settings());
    const auto reconciled = last->wait_for([](const boost::json::object& m) { return m.at("kind") == "reconcile"; });
    ASSERT_TRUE(reconciled);
    const auto epoch = last->messages()[*reconciled].at("epoch").to_number<std::uint64_t>();
    // Whatever the replaced task still did (abort is cooperative, it may run on), the new task's epoch
    // is the current one: checked once it has ended, so nothing it does comes after the check.
    ASSERT_TRUE(replaced->wait_for_end());
    ASSERT_EQ(h.hub->realtime_slot().current_epoch(), epoch);
    // Confirming the epoch read from the new task's reconcile must succeed even after the old task
    // has fully ended.
    ASSERT_TRUE(h.confirm(epoch));
    ASSERT_TRUE(last->wait_for_summary("status connected"));
    h.hub->realtime_slot().stop_realtime();
    ASSERT_TRUE(last->wait_for_end());
  }
}

}  // namespace
}  // namespace kivra::integrations
