// The whole program in its real window answers the page's calls whose replies come slowly, and keeps
// running: a gateway that writes each health reply in pieces six seconds apart (chunked, ended by a TLS
// close_notify, or ended by a bare TCP close, taken in turn), the page calling it in three chains of
// calls at once, each call after the one before, for two rounds, while its own periodic health check
// runs beside them. A reply that arrives long after its call is answered after the web view has been
// idle for more than ten seconds, which is when WebKit lets go of the JavaScript context it deserialises
// messages in. Needs a display (tests/with-desktop.sh); faults in WebKit's own memory show only where
// WebKit keeps its own allocator (tools/test.sh).
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <set>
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

// Calls per chain, chains at once, rounds. Replies answered into a context WebKit has let go of do not
// crash on every such answer; several answers pending at once across each of WebKit's releases do.
constexpr int kCallsPerChain = 7;
constexpr int kChains = 3;
constexpr std::size_t kRounds = 2;

// One round of health calls from the page: CHAINS chains at once, in each one call after another. Each
// call's status, or its failure's code, chain after chain.
constexpr const char* kRound = R"JS(
const chain = async () => {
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
};
return (await Promise.all(Array.from({ length: CHAINS }, chain))).flat();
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

// The JavaScriptCore contexts of the page's command messages (the GObject wrappers WebKit hands to the
// program's handler with each message) that are still alive, sampled on the main thread between two of
// its callbacks. The program keeps nothing of JavaScriptCore past a handler: outside one there is no
// such context, however many answers are pending. A context kept for a late answer is the one WebKit
// may have let go of and made anew in the meantime, which tears down a JavaScript engine under WebKit
// when the answer is given; that crash comes only now and then, this count every time.
class HandlerContexts {
 public:
  ~HandlerContexts() { stop(); }

  void start() {
    signal_ = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    hook_ = g_signal_add_emission_hook(signal_, 0, on_message, this, nullptr);
    sampling_ = g_timeout_add(100, [](gpointer data) -> gboolean {
      auto* self = static_cast<HandlerContexts*>(data);
      self->most_ = std::max(self->most_, self->alive_.size());
      return G_SOURCE_CONTINUE;
    }, this);
  }
  void stop() {
    if (hook_ != 0) g_signal_remove_emission_hook(signal_, hook_);
    if (sampling_ != 0) g_source_remove(sampling_);
    for (GObject* context : alive_) g_object_weak_unref(context, on_gone, this);
    alive_.clear();
    hook_ = 0;
    sampling_ = 0;
  }
  // How many messages were seen, and the most contexts alive at once between callbacks.
  [[nodiscard]] int messages() const { return messages_; }
  [[nodiscard]] std::size_t most() const { return most_; }

 private:
  static gboolean on_message(GSignalInvocationHint*, guint count, const GValue* params, gpointer data) {
    auto* self = static_cast<HandlerContexts*>(data);
    if (count < 2 || !G_VALUE_HOLDS(&params[1], JSC_TYPE_VALUE)) return TRUE;
    auto* context = G_OBJECT(jsc_value_get_context(JSC_VALUE(g_value_get_object(&params[1]))));
    ++self->messages_;
    if (self->alive_.insert(context).second) g_object_weak_ref(context, on_gone, self);
    return TRUE;
  }
  static void on_gone(gpointer data, GObject* context) { static_cast<HandlerContexts*>(data)->alive_.erase(context); }

  guint signal_ = 0;
  gulong hook_ = 0;
  guint sampling_ = 0;
  std::set<GObject*> alive_;  // main thread
  int messages_ = 0;
  std::size_t most_ = 0;
};

TEST_F(SlowReplies, EveryCallIsAnsweredAndTheProgramKeepsRunning) {
  std::string round = kRound;
  round.replace(round.find("CALLS"), 5, std::to_string(kCallsPerChain));
  round.replace(round.find("CHAINS"), 6, std::to_string(kChains));
  std::vector<Step> steps = {page_step("the page is up", test::kLoginViewReady)};
  for (std::size_t n = 1; n <= kRounds; ++n) steps.push_back(page_step("round " + std::to_string(n), round));
  HandlerContexts contexts;
  const int status = test::run_program(steps, [&](GtkHost&, const std::shared_ptr<NativeWindow>&) { contexts.start(); });
  contexts.stop();
  ASSERT_EQ(status, 0);
  SCOPED_TRACE(test::transcript(steps));

  EXPECT_EQ(steps[0].result, R"("login")");
  EXPECT_GT(contexts.messages(), 0);
  EXPECT_EQ(contexts.most(), 0u) << "a JavaScriptCore context of a message was kept past its handler";
  // A reply ended by a bare TCP close may have been cut short: the program refuses it, and says so.
  for (std::size_t round_step = 1; round_step <= kRounds; ++round_step) {
    const auto answers = test::parsed(steps[round_step]);
    ASSERT_TRUE(answers.is_array());
    EXPECT_EQ(answers.as_array().size(), static_cast<std::size_t>(kChains * kCallsPerChain));
    for (const auto& answer : answers.as_array()) {
      EXPECT_TRUE(answer == boost::json::value(200) || answer == boost::json::value("gateway_unavailable")) << serialize_compact(answer);
    }
  }
  // The page's own health checks ran beside the calls.
  EXPECT_GT(served_.load(), static_cast<int>(kRounds) * kChains * kCallsPerChain);
}

}  // namespace
}  // namespace kivra::platform::linux_host
