#include "integrations/realtime/realtime_socket.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kivra::integrations
