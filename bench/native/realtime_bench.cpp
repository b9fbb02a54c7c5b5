// The native side of a realtime burst: small events written back to back by the in-process realtime
// service, read by the program's realtime task (TLS, WebSocket, event filter, notification check,
// numbering) and handed to the page's channel port, which only counts them here (no web view). The
// figure is the rate from the first event written to the last frame handed over; the page's own share
// is measured by `window_bench realtime-burst`.
//   native_bench --benchmark_filter='RealtimeBurst'
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "integrations/realtime/realtime_task.h"
#include "support/peers/realtime_harness.h"

namespace kivra::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts frames; remembers when the `wanted`-th arrived. Any thread.
class CountingPort final : public platform::ChannelPort {
 public:
  explicit CountingPort(std::size_t wanted) : wanted_(wanted) {}

  void deliver(std::string) override {
    std::lock_guard lock(mutex_);
    if (++count_ == wanted_) last_ = Clock::now();
    changed_.notify_all();
  }

  bool wait_for(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }

  Clock::time_point last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  const std::size_t wanted_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  Clock::time_point last_;
};

std::string small_event(std::size_t sequence) {
  return R"({"type":"message.created","chat_id":"bench-burst","message_id":"m)" + std::to_string(sequence) +
         R"(","sequence":)" + std::to_string(sequence) + R"(,"sender_user_id":"bench-peer","text":"hello"})";
}

void RealtimeBurstToPort(benchmark::State& state) {
  const auto events = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    test::RealtimeHarness h;
    h.sign_in();
    // "reconcile", "connected", then the events.
    auto port = std::make_shared<CountingPort>(2 + events);
    auto started = h.runtime.block_on(integrations::start_realtime(h.state, h.window, port, h.settings()));
    auto peer = h.server.wait_for_peer(0);
    if (!started || !*started || !peer || !port->wait_for(1, 10s) || !h.confirm(1) || !port->wait_for(2, 10s)) {
      state.SkipWithError("the realtime link did not come up");
      return;
    }
    std::vector<std::string> texts;
    texts.reserve(events);
    for (std::size_t k = 1; k <= events; ++k) texts.push_back(small_event(k));
    std::mutex mutex;
    Clock::time_point first;
    peer->send_texts(std::move(texts), [&](Clock::time_point at) {
      std::lock_guard lock(mutex);
      first = at;
    });
    if (!port->wait_for(2 + events, 120s)) {
      state.SkipWithError("events were lost");
      return;
    }
    std::lock_guard lock(mutex);
    state.SetIterationTime(std::chrono::duration<double>(port->last() - first).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(RealtimeBurstToPort)->Arg(100000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivra::bench
