#include "integrations/realtime/realtime_socket.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "support/peers/fake_gateway.h"
#include "support/peers/fake_realtime_server.h"
#include "support/peers/test_pki.h"
#include "support/peers/unreachable_peers.h"

namespace kivra::integrations {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Answer = test::ScriptedResolver::Answer;

asio::awaitable<bool> connects(const gateway::RealtimeEndpoint& endpoint, std::chrono::steady_clock::duration limit) {
  auto socket = co_await RealtimeSocket::connect(endpoint, "Bearer t1", std::chrono::steady_clock::now() + limit);
  co_return socket.has_value();
}

TEST(RealtimeSocket, OneConnectDeadlineCoversTheLookupEveryAddressAndTheUpgrade) {
  test::FakeRealtimeServer service;
  test::BlackholeListener first;
  test::BlackholeListener second;
  const asio::ip::tcp::endpoint the_service(asio::ip::address_v4::loopback(), service.port());
  struct Case {
    std::string_view name;
    Answer answer;
    bool hold_upgrade = false;
    bool connected = false;
  };
  const Case cases[] = {
      {"two unreachable addresses", Answer{{first.endpoint(), second.endpoint()}}},
      {"a silent name server", Answer{{}, true}},
      {"an upgrade never answered", Answer{{the_service}}, true},
      {"the service", Answer{{the_service}}, false, true},
  };
  auto resolver = std::make_shared<test::ScriptedResolver>();
  const auto configuration = test::make_gateway_configuration("https://localhost:" + std::to_string(service.port()),
                                                              test::shared_test_pki().ca, {}, resolver);
  auto endpoint = gateway::realtime_endpoint(*configuration);
  ASSERT_TRUE(endpoint.has_value());
  async::Runtime runtime(2, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver->answer("localhost", c.answer);
    service.hold_upgrades(c.hold_upgrade);
    // The connect must end by its own deadline; the outer bound only keeps a failing test short.
    auto outcome = runtime.block_on(async::with_deadline(connects(*endpoint, 1s), 6s));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << "the connect outlived its deadline";
    EXPECT_EQ(**outcome, c.connected);
  }
}

// One link, one wait after another: what each bounded wait answered ("nothing" or the message's text).
asio::awaitable<std::vector<std::string>> bounded_waits(const gateway::RealtimeEndpoint& endpoint,
                                                        test::FakeRealtimeServer& service) {
  std::vector<std::string> seen;
  auto socket = co_await RealtimeSocket::connect(endpoint, "Bearer t1", std::chrono::steady_clock::now() + 2s);
  if (!socket) co_return seen;
  const auto peer = service.wait_for_peer(0);
  if (!peer) co_return seen;
  const auto record = [&seen](const std::optional<SocketItem>& item) {
    seen.push_back(item ? item->text : "nothing");
  };
  // Silence: the wait ends at its limit.
  record(co_await socket->next_within(50ms));
  // A message arriving during a long wait ends it at once (the caller's bound below is far shorter).
  peer->send_text("during the wait");
  record(co_await socket->next_within(1h));
  // A message that arrives after a wait gave up is the next wait's.
  record(co_await socket->next_within(1ms));
  peer->send_text("after the limit");
  co_await async::sleep_for(100ms);
  record(co_await socket->next_within(1h));
  // A cancelled wait (a lost race) loses nothing either.
  auto raced = co_await async::race(socket->next_within(1h), async::sleep_for(50ms));
  seen.push_back(raced.index() == 1 ? "cancelled" : "not cancelled");
  peer->send_text("after the cancel");
  record(co_await socket->next_within(1h));
  co_return seen;
}

TEST(RealtimeSocket, BoundedWaitEndsAtItsLimitOrAtTheNextMessageAndLosesNothing) {
  test::FakeRealtimeServer service;
  const asio::ip::tcp::endpoint the_service(asio::ip::address_v4::loopback(), service.port());
  auto resolver = std::make_shared<test::ScriptedResolver>();
  resolver->answer("localhost", Answer{{the_service}});
  const auto configuration = test::make_gateway_configuration("https://localhost:" + std::to_string(service.port()),
                                                              test::shared_test_pki().ca, {}, resolver);
  auto endpoint = gateway::realtime_endpoint(*configuration);
  ASSERT_TRUE(endpoint.has_value());
  async::Runtime runtime(2, 1);
  // The outer bound only keeps a failing test short: a wait that misses its message waits an hour.
  auto outcome = runtime.block_on(async::with_deadline(bounded_waits(*endpoint, service), 20s));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << "a bounded wait missed the message that should have ended it";
  const std::vector<std::string> expected = {"nothing", "during the wait", "nothing", "after the limit", "cancelled",
                                             "after the cancel"};
  EXPECT_EQ(**outcome, expected);
}

// One bounded wait ended by an item, then a second wait with its own limit, during which the service
// sends one more item after `send_after` (or nothing). The answers of both waits.
struct DeadlineCase {
  std::string_view name;
  std::chrono::steady_clock::duration first_limit;
  std::chrono::steady_clock::duration second_limit;
  std::optional<std::chrono::steady_clock::duration> send_after;
  std::string second_answer;
};

asio::awaitable<void> send_later(std::shared_ptr<test::RealtimePeer> peer, std::chrono::steady_clock::duration after) {
  co_await async::sleep_for(after);
  peer->send_text("second");
  co_await async::sleep_for(1h);
}

asio::awaitable<std::vector<std::string>> two_waits(const gateway::RealtimeEndpoint& endpoint,
                                                    test::FakeRealtimeServer& service, const DeadlineCase& c) {
  std::vector<std::string> seen;
  auto socket = co_await RealtimeSocket::connect(endpoint, "Bearer t1", std::chrono::steady_clock::now() + 2s);
  if (!socket) co_return seen;
  const auto peer = service.wait_for_peer(0);
  if (!peer) co_return seen;
  const auto record = [&seen](const std::optional<SocketItem>& item) {
    seen.push_back(item ? item->text : "nothing");
  };
  peer->send_text("first");
  record(co_await socket->next_within(c.first_limit));
  if (!c.send_after) {
    record(co_await socket->next_within(c.second_limit));
    co_return seen;
  }
  auto raced = co_await async::race(socket->next_within(c.second_limit), send_later(peer, *c.send_after));
  if (raced.index() == 0) record(std::get<0>(raced));
  co_return seen;
}

TEST(RealtimeSocket, EachBoundedWaitEndsAtItsOwnDeadline) {
  // Every item sent before the limit it must beat leaves at least 3.5 s of slack for a loaded machine;
  // a second item is always sent after the first wait's deadline has passed.
  const DeadlineCase cases[] = {
      {"a longer second wait is not cut off at the first wait's deadline", 1s, 10s, 1500ms, "second"},
      {"a shorter second wait ends at its own deadline, long before the first's", 1h, 200ms, std::nullopt, "nothing"},
      {"a silent second wait ends once the first wait's deadline has passed too", 300ms, 1s, std::nullopt, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeRealtimeServer service;
    const asio::ip::tcp::endpoint the_service(asio::ip::address_v4::loopback(), service.port());
    auto resolver = std::make_shared<test::ScriptedResolver>();
    resolver->answer("localhost", Answer{{the_service}});
    const auto configuration = test::make_gateway_configuration(
        "https://localhost:" + std::to_string(service.port()), test::shared_test_pki().ca, {}, resolver);
    auto endpoint = gateway::realtime_endpoint(*configuration);
    ASSERT_TRUE(endpoint.has_value());
    async::Runtime runtime(2, 1);
    // The outer bound only keeps a failing test short: a wait that misses its deadline waits an hour.
    auto outcome = runtime.block_on(async::with_deadline(two_waits(*endpoint, service, c), 30s));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << "a bounded wait outlived its own deadline";
    const std::vector<std::string> expected = {"first", c.second_answer};
    EXPECT_EQ(**outcome, expected);
  }
}

}  // namespace
}  // namespace kivra::integrations
