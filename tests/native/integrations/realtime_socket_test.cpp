/*
 * Checks that RealtimeSocket::connect bounds the name lookup, every address it tries and the
 * upgrade with one deadline. A ScriptedResolver answers "localhost" differently in each case,
 * BlackholeListeners stand in for addresses that never answer, and the FakeRealtimeServer can hold
 * upgrades unanswered. Each connect gets a 1 s deadline inside a 6 s outer bound, so only a
 * connect that ignores its own deadline trips the outer one.
 */
#include "integrations/realtime_socket.h"

#include <gtest/gtest.h>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "support/fake_gateway.h"
#include "support/fake_realtime_server.h"
#include "support/test_pki.h"
#include "support/unreachable_peers.h"

namespace kivra::integrations {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Answer = test::ScriptedResolver::Answer;

// Reports only whether a socket came back; why a connect failed is not looked at.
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
  // With two unreachable addresses, both tries together must still fit in the single 1 s deadline,
  // not 1 s each.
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
    // The resolver and service are shared by all cases, so each case sets both before it connects.
    resolver->answer("localhost", c.answer);
    service.hold_upgrades(c.hold_upgrade);
    // The connect must end by its own deadline; the outer bound only keeps a failing test short.
    auto outcome = runtime.block_on(async::with_deadline(connects(*endpoint, 1s), 6s));
    // The outer optional is block_on's result. The inner one is empty only if the 6 s outer bound
    // cut the connect off.
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << "the connect outlived its deadline";
    // Only the last case, the service answering normally, should connect.
    EXPECT_EQ(**outcome, c.connected);
  }
}

}  // namespace
}  // namespace kivra::integrations
