// How long a request waits before it learns that the gateway cannot be reached, at the program's own
// limits: the exchange's 3-second connect limit and the realtime link's 5-second connect deadline, each
// of which covers name resolution, TCP to every address and TLS together.
//
// Cases (the argument): 1, 2 and 8 addresses that never answer a connection attempt (a listener whose
// accept queue is full, so every SYN is dropped), and 0 for a name server that never answers. The figure
// is the time from the start of the exchange (its slot is free) to "gateway_unreachable", or to the
// failed connect of the realtime link; `bound_s` is the limit plus 0.1 s, `over_bound` the ratio.
//   native_bench --benchmark_filter='ConnectLimit'
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "gateway/exchange.h"
#include "integrations/realtime/connection_loop.h"
#include "integrations/realtime/realtime_socket.h"
#include "support/peers/fake_gateway.h"
#include "support/peers/test_pki.h"
#include "support/peers/unreachable_peers.h"

namespace kivra::bench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOrigin = "https://gateway.test";

// The scripted answer for the case: `count` addresses that never answer, or silence for 0.
std::shared_ptr<test::ScriptedResolver> resolver_for(std::int64_t count,
                                                     std::vector<std::unique_ptr<test::BlackholeListener>>& holes) {
  auto resolver = std::make_shared<test::ScriptedResolver>();
  test::ScriptedResolver::Answer answer;
  answer.silent = count == 0;
  for (std::int64_t i = 0; i < count; ++i) {
    holes.push_back(std::make_unique<test::BlackholeListener>());
    answer.endpoints.push_back(holes.back()->endpoint());
  }
  resolver->answer("gateway.test", answer);
  return resolver;
}

void report(benchmark::State& state, double total_seconds, double limit_seconds) {
  const double per = total_seconds / static_cast<double>(state.iterations());
  state.counters["seconds"] = per;
  state.counters["bound_s"] = limit_seconds + 0.1;
  state.counters["over_bound"] = per / (limit_seconds + 0.1);
}

void ConnectLimitHttps(benchmark::State& state) {
  std::vector<std::unique_ptr<test::BlackholeListener>> holes;
  const auto configuration = test::make_gateway_configuration(kOrigin, test::shared_test_pki().ca, {},
                                                              resolver_for(state.range(0), holes));
  async::Runtime runtime(2, 4);
  gateway::HttpRequest request;
  request.target = "/healthz";
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = runtime.block_on(gateway::exchange_gateway_request(*configuration, request, gateway::ResponseKind::health));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!reply || reply->has_value() || reply->error() != Code::gateway_unreachable) {
      return state.SkipWithError("the exchange did not end with gateway_unreachable");
    }
    state.SetIterationTime(took);
    total += took;
  }
  report(state, total, std::chrono::duration<double>(gateway::kConnectTimeout).count());
}
BENCHMARK(ConnectLimitHttps)->ArgName("addresses")->Arg(1)->Arg(2)->Arg(8)->Arg(0)->Iterations(2)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

asio::awaitable<bool> realtime_connects(const gateway::RealtimeEndpoint& endpoint) {
  const auto deadline = Clock::now() + integrations::RealtimeTimings{}.connect;
  auto socket = co_await integrations::RealtimeSocket::connect(endpoint, "Bearer t", deadline);
  co_return socket.has_value();
}

void ConnectLimitRealtime(benchmark::State& state) {
  std::vector<std::unique_ptr<test::BlackholeListener>> holes;
  const auto configuration = test::make_gateway_configuration(kOrigin, test::shared_test_pki().ca, {},
                                                              resolver_for(state.range(0), holes));
  auto endpoint = gateway::realtime_endpoint(*configuration);
  if (!endpoint) return state.SkipWithError("no realtime endpoint");
  async::Runtime runtime(2, 4);
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto connected = runtime.block_on(realtime_connects(*endpoint));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!connected || *connected) return state.SkipWithError("the realtime connect did not fail");
    state.SetIterationTime(took);
    total += took;
  }
  report(state, total, std::chrono::duration<double>(integrations::RealtimeTimings{}.connect).count());
}
BENCHMARK(ConnectLimitRealtime)->ArgName("addresses")->Arg(1)->Arg(2)->Arg(8)->Arg(0)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivra::bench
