#include "integrations/realtime/connection_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "base/json_write.h"
#include "integrations/realtime/realtime_socket.h"
#include "support/peers/realtime_harness.h"

namespace kivra::integrations {
namespace {

using namespace std::chrono_literals;
using test::RealtimeHarness;
using test::RecordingPort;
using test::event_text;

// Counts the messages of one summary.
std::size_t count_of(const std::vector<std::string>& summary, const std::string& text) {
  return static_cast<std::size_t>(std::count(summary.begin(), summary.end(), text));
}

// An event frame of exactly `length` bytes.
std::string event_of_length(std::size_t length) {
  std::string text = event_text("message.updated", "c1", R"("pad":")");
  const std::size_t fixed = text.size() + 2;  // the closing quote and brace
  text.append(length - fixed, 'x');
  text += "\"}";
  return text;
}

// Makes sure every frame sent so far has been handled by the loop. The socket reads ahead of the loop
// (until 64 items or 1 MiB of text wait for it) and answers a ping as it reads it, so a pong alone
// proves only that the socket has read that far. A frame that is no event and fills the whole 1 MiB
// pauses the reading while it waits: the read that meets the ping, and writes its pong, starts only
// when the loop takes that frame, which it does only after handling every frame before it.
void drain(test::RealtimePeer& peer, std::size_t& pings) {
  peer.send_text(std::string(kRealtimeReadAheadBytes, 'x'));
  peer.ping("sync" + std::to_string(pings));
  ++pings;
  ASSERT_TRUE(peer.wait_for_pongs(pings));
}

TEST(RealtimeConnection, ReconcilesThenDeliversHeldAndLiveEventsInOrder) {
  RealtimeHarness h;
  h.sign_in();
  const auto [port, peer] = h.link(h.settings());
  ASSERT_TRUE(peer) << "the link did not come up";
  EXPECT_EQ(peer->authorization(), "Bearer t1");
  const auto names = peer->header_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "user-agent"), 0);

  constexpr int kHeld = 100;
  constexpr int kTotal = 10000;
  for (int i = 0; i < kHeld; ++i) peer->send_text(event_text("message.updated", "c1", "\"n\":" + std::to_string(i)));
  std::size_t pings = 0;
  drain(*peer, pings);
  EXPECT_EQ(port->summary(), std::vector<std::string>{"reconcile 1"});  // held back until confirmed

  ASSERT_TRUE(h.confirm(1));
  for (int i = kHeld; i < kTotal; ++i) peer->send_text(event_text("message.updated", "c1", "\"n\":" + std::to_string(i)));
  ASSERT_TRUE(port->wait_for_messages(2 + kTotal, 60s));

  const auto messages = port->messages();
  ASSERT_EQ(messages.size(), 2u + kTotal);
  EXPECT_EQ(RecordingPort::summarize(messages[0]), "reconcile 1");
  EXPECT_EQ(RecordingPort::summarize(messages[1]), "status connected");
  for (int i = 0; i < kTotal; ++i) {
    const auto& message = messages[2 + i];
    ASSERT_EQ(RecordingPort::summarize(message), "event 1/" + std::to_string(i + 1));
    ASSERT_EQ(message.at("event").at("n").to_number<int>(), i);
  }
}

// The page confirms while the "reconcile" is being handed over, before the loop waits for anything.
class ConfirmingPort final : public platform::ChannelPort {
 public:
  ConfirmingPort(std::shared_ptr<RecordingPort> record, std::shared_ptr<integrations::IntegrationRuntime> hub)
      : record_(std::move(record)), hub_(std::move(hub)) {}
  void deliver(std::string frame) override {
    auto value = boost::json::parse(frame);
    record_->deliver(std::move(frame));
    const auto* message = value.as_object().if_contains("message");
    if (message != nullptr && message->at("kind") == "reconcile") {
      EXPECT_TRUE(hub_->realtime_slot().confirm_realtime_epoch(message->at("epoch").to_number<std::uint64_t>()));
    }
  }

 private:
  std::shared_ptr<RecordingPort> record_;
  std::shared_ptr<integrations::IntegrationRuntime> hub_;
};

TEST(RealtimeConnection, ConfirmationBeforeTheWaitIsNotLost) {
  RealtimeHarness h;
  h.sign_in();
  auto record = std::make_shared<RecordingPort>();
  auto port = std::make_shared<ConfirmingPort>(record, h.hub);
  ASSERT_TRUE(*h.runtime.block_on(start_realtime(h.state, h.window, port, h.settings())));
  // No frame comes from the service: only the watch's value can make the loop go on.
  ASSERT_TRUE(record->wait_for_summary("status connected"));
  EXPECT_EQ(record->summary(), (std::vector<std::string>{"reconcile 1", "status connected"}));
}

TEST(RealtimeConnection, UnauthorizedUpgradeRefreshesOnceAndRetriesAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> accepted;  // tokens the server takes (empty: any)
    std::size_t refusals;               // upgrades refused whatever they carry
    bool refresh_fails;
    std::vector<std::string> authorizations;
    std::size_t refreshes;
    std::vector<long long> waits;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"refreshed token accepted", {"t2"}, 0, false, {"Bearer t1", "Bearer t2"}, 1, {}, {"reconcile 1"}},
      {"second 401 backs off, no second refresh",
       {},
       2,
       false,
       {"Bearer t1", "Bearer t2", "Bearer t2"},
       1,
       {300},
       {"status reconnecting", "reconcile 1"}},
      {"failed refresh backs off",
       {},
       1,
       true,
       {"Bearer t1", "Bearer t1"},
       1,
       {300},
       {"status reconnecting", "reconcile 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeHarness h;
    h.server.accept_tokens(c.accepted);
    h.server.refuse_next(c.refusals);
    if (c.refresh_fails) h.tokens->refresh_error = Code::gateway_unreachable;
    h.sign_in();
    auto port = h.start(h.settings());
    ASSERT_TRUE(port->wait_for_summary("reconcile 1"));
    EXPECT_EQ(h.server.upgrade_authorizations(), c.authorizations);
    EXPECT_EQ(h.tokens->refresh_count(), c.refreshes);
    EXPECT_EQ(h.backoff_waits->get(), c.waits);
    EXPECT_EQ(port->summary(), c.messages);
  }
}

TEST(RealtimeConnection, EverySuccessfulConnectionAllowsAnotherRefresh) {
  RealtimeHarness h;
  h.sign_in();
  const auto [port, first] = h.link(h.settings());
  ASSERT_TRUE(first) << "the link did not come up";
  h.server.refuse_next(1);
  first->drop();
  ASSERT_TRUE(port->wait_for_summary("reconcile 2"));
  EXPECT_EQ(h.server.upgrade_authorizations(), (std::vector<std::string>{"Bearer t1", "Bearer t1", "Bearer t2"}));
  EXPECT_EQ(h.tokens->refresh_count(), 1u);
  EXPECT_EQ(port->summary(), (std::vector<std::string>{"reconcile 1", "status reconnecting", "reconcile 2"}));
}

TEST(RealtimeConnection, BackOffDoublesToFiveSecondsAndRestartsAtEveryConnection) {
  RealtimeHarness h;
  h.backoff_waits->gated = true;
  h.tokens->token_error = Code::session_unavailable;
  h.sign_in();
  auto settings = h.settings();
  settings.timings.reconcile = 200ms;  // never confirmed below: each connection ends at this deadline
  auto port = h.start(settings);

  const std::vector<long long> schedule = {300, 600, 1200, 2400, 4800, 5000, 5000};
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    ASSERT_TRUE(h.backoff_waits->wait_for(i + 1));
    if (i + 1 == schedule.size()) h.tokens->set_token_error(std::nullopt);  // the next attempt connects
    h.backoff_waits->proceed();
  }
  // Connected, not confirmed in time: the wait is back at 300 ms.
  ASSERT_TRUE(h.backoff_waits->wait_for(schedule.size() + 1));
  ASSERT_TRUE(port->wait_for_summary("reconcile 1"));
  h.backoff_waits->proceed();
  // Connected and confirmed, then the link drops: 300 ms again.
  ASSERT_TRUE(h.connect_and_confirm(*port, 2));
  auto peer = h.server.wait_for_peer(1);
  ASSERT_TRUE(peer);
  peer->drop();
  ASSERT_TRUE(h.backoff_waits->wait_for(schedule.size() + 2));

  auto expected = schedule;
  expected.push_back(300);
  expected.push_back(300);
  EXPECT_EQ(h.backoff_waits->get(), expected);
  EXPECT_EQ(count_of(port->summary(), "status reconnecting"), expected.size());
  EXPECT_EQ(h.server.wait_for_peer(0)->wait_until_gone(), true);  // closed at the reconcile deadline
}

// The one test of the back-off on the real clock: the attempts are at least the back-off apart.
TEST(RealtimeConnection, BackOffWaitsOnTheRealClock) {
  RealtimeHarness h;
  h.tokens->token_error = Code::session_unavailable;
  h.sign_in();
  auto settings = h.settings();
  settings.backoff_sleep = nullptr;
  auto port = h.start(settings);
  const std::vector<std::chrono::milliseconds> schedule = {300ms, 600ms, 1200ms};
  for (int i = 0; i < 400 && h.tokens->read_times().size() <= schedule.size(); ++i) std::this_thread::sleep_for(10ms);
  const auto reads = h.tokens->read_times();
  ASSERT_GT(reads.size(), schedule.size());
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(reads[i + 1] - reads[i], schedule[i]);
  }
}

TEST(RealtimeConnection, HeldEventsOverflowByCountAndByBytesIntoANewEpoch) {
  struct Case {
    const char* name;
    bool confirm_first;
    std::vector<std::size_t> lengths;  // frames sent, the last of which overflows (0: a small event)
  };
  std::vector<std::size_t> count_overflow(129, 0);
  const Case cases[] = {
      {"129th held event", false, count_overflow},
      {"held bytes over 8 MiB", false, {3 << 20, 3 << 20, 3 << 20}},
      {"8 MiB held, then one more byte", false, {8388608, 60}},
      {"frame over 8 MiB while unconfirmed", false, {8388609}},
      {"frame over 8 MiB while confirmed", true, {8388608, 8388609}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeHarness h;
    h.sign_in();
    const auto [port, peer] = h.link(h.settings());
    ASSERT_TRUE(peer) << "the link did not come up";
    if (c.confirm_first) {
      ASSERT_TRUE(h.connect_and_confirm(*port));
    }
    std::size_t pings = 0;
    for (std::size_t i = 0; i + 1 < c.lengths.size(); ++i) {
      peer->send_text(c.lengths[i] == 0 ? event_text("message.updated", "c1") : event_of_length(c.lengths[i]));
    }
    drain(*peer, pings);
    EXPECT_FALSE(port->wait_for_summary("reconcile 2", 0ms));
    peer->send_text(c.lengths.back() == 0 ? event_text("message.updated", "c1") : event_of_length(c.lengths.back()));
    const auto reconciled = port->wait_for_summary("reconcile 2");
    ASSERT_TRUE(reconciled);
    EXPECT_FALSE(h.confirm(1));  // the old epoch is no longer current

    ASSERT_TRUE(h.confirm(2));
    ASSERT_TRUE(port->wait_for_summary("status connected", 20s, *reconciled + 1));
    peer->send_text(event_text("message.created", "c1", R"("after":true)"));
    ASSERT_TRUE(port->wait_for_summary("event 2/1"));
    // Nothing held in epoch 1 was delivered; only what went through while confirmed.
    const auto summary = port->summary();
    EXPECT_EQ(count_of(summary, "event 1/1"), c.confirm_first ? 1u : 0u);
    EXPECT_EQ(count_of(summary, "event 1/2"), 0u);
    EXPECT_EQ(count_of(summary, "status reconnecting"), 0u);
  }
}

// A page that takes its frames more slowly than they come: what waits for it (the channel's waiting
// bytes) may grow to 8 MiB with the next event, no further. Past that the page gets a new epoch instead
// of the event; everything already handed over still reaches it, so no frame goes missing in between.
TEST(RealtimeConnection, APageThatFallsBehindGetsANewEpochInsteadOfMoreFrames) {
  struct Case {
    const char* name;
    std::size_t waiting;  // bytes waiting for the page when the event comes
    std::size_t length;   // the event's frame length
    bool new_epoch;
  };
  const Case cases[] = {
      {"room for the event", kPageBacklogBudget - 100, 100, false},
      {"one byte more than the room", kPageBacklogBudget - 99, 100, true},
      {"the largest event with nothing waiting", 0, kDirectFrameLimit, false},
      {"the largest event behind one waiting byte", 1, kDirectFrameLimit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeHarness h;
    h.sign_in();
    const auto [port, peer] = h.link(h.settings());
    ASSERT_TRUE(peer) << "the link did not come up";
    ASSERT_TRUE(h.connect_and_confirm(*port));
    port->waiting = c.waiting;
    peer->send_text(event_of_length(c.length));
    std::size_t pings = 0;
    drain(*peer, pings);
    const auto summary = port->summary();
    EXPECT_EQ(count_of(summary, "event 1/1"), c.new_epoch ? 0u : 1u);
    EXPECT_EQ(count_of(summary, "reconcile 2"), c.new_epoch ? 1u : 0u);
    if (!c.new_epoch) continue;

    // Once the page has caught up and confirmed, events flow again in the new epoch.
    port->waiting = 0;
    ASSERT_TRUE(h.confirm(2));
    ASSERT_TRUE(port->wait_for_summary("status connected", 20s, 3));
    peer->send_text(event_text("message.created", "c1"));
    ASSERT_TRUE(port->wait_for_summary("event 2/1"));
  }
}

// A "reconcile" handed over while the page is still taking a backlog of frames reaches the page only once
// it has taken them. A slow page may need longer than the reconcile time for that: the link stays up
// while frames wait, and the page then has the whole reconcile time to confirm, counted from when it
// caught up: a page that confirms half a reconcile time after catching up (well after the loop's next
// look at the deadline) keeps the link.
TEST(RealtimeConnection, AReconcileBehindThePagesBacklogCountsFromWhenThePageHasTakenIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds reconcile;
    std::optional<std::chrono::milliseconds> confirm_after;  // once the page has caught up; nothing: never
  };
  const Case cases[] = {
      {"the page catches up and confirms at once", 1s, 0ms},
      {"the page catches up and confirms half a reconcile time later", 2s, 1s},
      {"the page catches up and never confirms", 1s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeHarness h;
    h.sign_in();
    auto settings = h.settings();
    settings.timings.reconcile = c.reconcile;
    const auto [port, peer] = h.link(settings);
    ASSERT_TRUE(peer) << "the link did not come up";
    ASSERT_TRUE(h.connect_and_confirm(*port));
    // The page falls behind: the next event opens epoch 2, whose "reconcile" waits behind the backlog.
    port->waiting = kPageBacklogBudget;
    peer->send_text(event_text("message.created", "c1"));
    ASSERT_TRUE(port->wait_for_summary("reconcile 2"));
    // Three reconcile times with frames still waiting for the page: the link stays.
    EXPECT_FALSE(port->wait_for_summary("status reconnecting", 3 * c.reconcile));
    EXPECT_FALSE(peer->gone());

    port->waiting = 0;  // the page has taken everything, the "reconcile" with it
    if (c.confirm_after) {
      std::this_thread::sleep_for(*c.confirm_after);
      ASSERT_TRUE(h.confirm(2));
      ASSERT_TRUE(port->wait_for_summary("status connected", 20s, 3));
      peer->send_text(event_text("message.created", "c1"));
      ASSERT_TRUE(port->wait_for_summary("event 2/1"));
      EXPECT_EQ(count_of(port->summary(), "status reconnecting"), 0u);
      EXPECT_FALSE(peer->gone());
    } else {
      // The deadline still holds once the page has had the "reconcile".
      ASSERT_TRUE(port->wait_for_summary("status reconnecting"));
      EXPECT_TRUE(peer->wait_until_gone());
    }
  }
}

TEST(RealtimeConnection, PingsKeepALinkAliveAndSilenceEndsIt) {
  RealtimeHarness h;
  h.sign_in();
  auto settings = h.settings();
  // Far above any pause a loaded machine puts between two pings, yet short enough to outlast twice.
  settings.timings.idle = 3s;
  const auto [port, peer] = h.link(settings);
  ASSERT_TRUE(peer) << "the link did not come up";
  ASSERT_TRUE(h.confirm(1));
  // Pings only, for more than two idle limits: each one once the pong of the one before is back, so
  // that the gap between two pings is a round trip and the pace, however slowly the test thread runs.
  std::vector<std::string> payloads;
  for (const auto end = std::chrono::steady_clock::now() + 2 * settings.timings.idle + 500ms;
       std::chrono::steady_clock::now() < end;) {
    payloads.push_back("p" + std::to_string(payloads.size()));
    peer->ping(payloads.back());
    ASSERT_TRUE(peer->wait_for_pongs(payloads.size()));
    std::this_thread::sleep_for(100ms);  // the pace of the pings
  }
  EXPECT_EQ(peer->pongs(), payloads);
  EXPECT_EQ(count_of(port->summary(), "status reconnecting"), 0u);
  EXPECT_FALSE(peer->gone());
  // Then silence: the link is closed and another attempt made.
  ASSERT_TRUE(port->wait_for_summary("status reconnecting"));
  EXPECT_TRUE(peer->wait_until_gone());
  ASSERT_TRUE(port->wait_for_summary("reconcile 2"));
}

TEST(RealtimeConnection, EndsOfTheLinkLeadToReconnecting) {
  struct Case {
    const char* name;
    std::function<void(test::RealtimePeer&)> act;
  };
  const Case cases[] = {
      {"close frame", [](test::RealtimePeer& peer) { peer.close(); }},
      {"dropped connection", [](test::RealtimePeer& peer) { peer.drop(); }},
      {"message over 32 MiB", [](test::RealtimePeer& peer) { peer.send_text(event_of_length(33554433)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeHarness h;
    h.sign_in();
    const auto [port, peer] = h.link(h.settings());
    ASSERT_TRUE(peer) << "the link did not come up";
    c.act(*peer);
    ASSERT_TRUE(port->wait_for_summary("reconcile 2"));
    EXPECT_EQ(port->summary(), (std::vector<std::string>{"reconcile 1", "status reconnecting", "reconcile 2"}));
    EXPECT_TRUE(peer->wait_until_gone());
  }
}

TEST(RealtimeConnection, FramesThatAreNoEventsAreDropped) {
  RealtimeHarness h;
  h.sign_in();
  const auto [port, peer] = h.link(h.settings());
  ASSERT_TRUE(peer) << "the link did not come up";
  ASSERT_TRUE(h.connect_and_confirm(*port));
  peer->send_text("not json");
  peer->send_text(R"({"type":"typing","chat_id":"c1"})");
  peer->send_text(std::string(2000, '[') + std::string(2000, ']'));
  peer->send_binary(event_text("message.created", "c1"));
  peer->send_text(event_text("message.deleted", "c1", R"("access_token":"secret")"));
  // The loop takes frames in order: once the last one is forwarded, every frame before it was handled.
  ASSERT_TRUE(port->wait_for_summary("event 1/1"));
  EXPECT_EQ(port->summary(), (std::vector<std::string>{"reconcile 1", "status connected", "event 1/1"}));
  EXPECT_EQ(serialize_compact(port->messages()[2].at("event")), R"({"chat_id":"c1","type":"message.deleted"})");
}

TEST(RealtimeConnection, UnconfirmedEpochEndsTheConnectionAtTheDeadline) {
  RealtimeHarness h;
  h.sign_in();
  auto settings = h.settings();
  settings.timings.reconcile = 300ms;
  auto port = h.start(settings);
  auto peer = h.server.wait_for_peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(port->wait_for_summary("reconcile 2"));
  EXPECT_TRUE(peer->wait_until_gone());
  const auto summary = port->summary();
  ASSERT_GE(summary.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(summary.begin(), summary.begin() + 3),
            (std::vector<std::string>{"reconcile 1", "status reconnecting", "reconcile 2"}));
}

TEST(RealtimeConnection, ConnectFailuresBackOff) {
  struct Case {
    const char* name;
    const test::TestIdentity* identity;  // the certificate the service presents
    bool hold;                            // the upgrade is never answered
  };
  const auto& pki = test::shared_test_pki();
  const Case cases[] = {
      {"certificate of another authority", &pki.other_server, false},
      {"certificate for another name", &pki.wrong_name, false},
      {"upgrade never answered", &pki.server, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeHarness h;
    test::FakeRealtimeServer other({c.identity});
    other.hold_upgrades(c.hold);
    // Point the session at the other service.
    auto origin = gateway::parse_gateway_origin(other.origin());
    const auto ca_file = h.temp.path() / "ca.pem";
    auto configuration = gateway::build_gateway_client(*origin, ca_file);
    ASSERT_TRUE(configuration);
    auto session = session::open_session_state(*configuration, h.temp.path() / "other-profile");
    ASSERT_TRUE(session);
    h.session = *session;
    h.state.gateway = h.session;
    h.sign_in();
    auto settings = h.settings();
    settings.timings.connect = 500ms;
    auto port = h.start(settings);
    ASSERT_TRUE(h.backoff_waits->wait_for(2));
    EXPECT_EQ(other.peer_count(), 0u);
    const auto summary = port->summary();
    EXPECT_EQ(count_of(summary, "reconcile 1"), 0u);
    EXPECT_GE(count_of(summary, "status reconnecting"), 2u);
    EXPECT_EQ(h.backoff_waits->get()[0], 300);
    EXPECT_EQ(h.backoff_waits->get()[1], 600);
  }
}

TEST(RealtimeConnection, WindowLeavingTheLocalPageEndsTheLoopSilently) {
  RealtimeHarness h;
  h.sign_in();
  const auto [port, peer] = h.link(h.settings());
  ASSERT_TRUE(peer) << "the link did not come up";
  h.window->set_url("https://example.com/");
  peer->send_text(event_text("message.updated", "c1"));  // wakes the loop for its next check
  ASSERT_TRUE(port->wait_for_end());
  EXPECT_TRUE(peer->wait_until_gone());
  EXPECT_EQ(port->summary(), std::vector<std::string>{"reconcile 1"});
  const auto frames = port->frames();
  EXPECT_EQ(serialize_compact(frames.back()), R"({"index":1,"end":true})");
  EXPECT_EQ(h.server.upgrade_count(), 1u);
}

}  // namespace
}  // namespace kivra::integrations
