// The whole program in its real window answers the page's calls whose replies come slowly, and keeps
// running: a gateway that writes each health reply in pieces six seconds apart (chunked, ended by a TLS
// close_notify, or ended by a bare TCP close), the page calling it one call after another for two
// rounds while its own periodic health check runs beside them (the ways of ending a reply taken in turn). A reply that arrives long after its call
// is answered after the web view has been idle for more than ten seconds, which is when WebKit lets go
// of the JavaScript context it deserialises messages in. Needs a display (tests/with-desktop.sh).
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "support/fakes/temp_dir.h"
#include "support/peers/fake_gateway.h"
#include "support/program/desktop_journey.h"

namespace kivra::platform::linux_host {
namespace {

using test::Framing;
using test::page_step;
using test::ScriptedReply;
using test::Step;

// Calls per round; two rounds.
constexpr int kCallsPerRound = 7;

// One round of health calls from the page, one after another: each call's status, or its failure's code.
constexpr const char* kRound = R"JS(
const answers = [];
for (let call = 0; call < CALLS; call++) {
  try {
    const reply = await window.__KIVRA_INTERNALS__.invoke('gateway_request', { request: { operation: 'health' } });
    answers.push(reply.status);
  } catch (failure) {
    answers.push(failure?.code ?? String(failure));
  }
}
return answers;
)JS";

// How the gateway ends the health replies, taken in turn, one request after another.
constexpr Framing kFramings[] = {Framing::chunked, Framing::until_close, Framing::until_tcp_close};

class SlowReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVRA_REQUIRE_DESKTOP(false);
    test::prepare_user(temp_.path(), gateway_.origin());
    gateway_.route("GET", "/healthz", [this](const test::RecordedRequest&) {
      const int served = served_++;
      ScriptedReply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      reply.pieces = {R"({"status")", R"(:"o)", R"(k"})"};
      reply.framing = kFramings[served % std::size(kFramings)];
      // Six to six and a half seconds between pieces: under the limit between two pieces, so each call
      // takes twelve to thirteen seconds.
      reply.delay_between_pieces = std::chrono::milliseconds(6000 + 250 * (served % 3));
      return reply;
    });
  }

  void TearDown() override { test::forget_gateway(); }

  test::TempDir temp_;
  test::FakeGateway gateway_;
  std::atomic<int> served_{0};
};

TEST_F(SlowReplies, EveryCallIsAnsweredAndTheProgramKeepsRunning) {
  std::string round = kRound;
  round.replace(round.find("CALLS"), 5, std::to_string(kCallsPerRound));
  std::vector<Step> steps = {
      page_step("the page is up", test::kLoginViewReady),
      page_step("first round", round),
      page_step("second round", round),
  };
  ASSERT_EQ(test::run_program(steps), 0);
  SCOPED_TRACE(test::transcript(steps));

  EXPECT_EQ(steps[0].result, R"("login")");
  // A reply ended by a bare TCP close may have been cut short: the program refuses it, and says so.
  for (const std::size_t round_step : {std::size_t{1}, std::size_t{2}}) {
    const auto answers = test::parsed(steps[round_step]);
    ASSERT_TRUE(answers.is_array());
    EXPECT_EQ(answers.as_array().size(), static_cast<std::size_t>(kCallsPerRound));
    for (const auto& answer : answers.as_array()) {
      EXPECT_TRUE(answer == boost::json::value(200) || answer == boost::json::value("gateway_unavailable")) << serialize_compact(answer);
    }
  }
  // The page's own health checks ran beside the calls.
  EXPECT_GT(served_.load(), 2 * kCallsPerRound);
}

}  // namespace
}  // namespace kivra::platform::linux_host
