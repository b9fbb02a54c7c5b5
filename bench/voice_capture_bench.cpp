// Voice capture figures against a real PulseAudio server (run it beside tests/with-pulse.sh):
//   voice_capture_bench arm-latency [runs]  microphone_arm with a live 48 kHz source (PulseAudio's sine
//                                           source): time from the first audio reaching the program (the
//                                           first data callback) to the ticket, per run, and the whole
//                                           arm (call to ticket), the first run's apart from the others'
//                                           (the first opens the audio library);
//   voice_capture_bench cpu [seconds]       one capture from a 48 kHz stereo source (a pipe source fed in
//                                           real time by a child process): CPU time of this process over
//                                           the capture, as a share of one core.
// Each prints its figures and one "summary key=value ..." line.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "integrations/voice/microphone_commands.h"
#include "integrations/voice/voice_capture.h"
#include "platform/linux/pulse_audio_source.h"
#include "platform/linux/random_source.h"
#include "support/peers/realtime_harness.h"
#include "support/peers/pactl.h"
#include "support/fakes/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace integrations = kivra::integrations;
namespace platform = kivra::platform;

using kivra::test::pactl;

// The PulseAudio source, with the moment the first block of each stream reached the program.
class TimedSource final : public platform::AudioSource {
 public:
  // Passes the PulseAudio input through, wrapped so that each stream it opens stamps the shared
  // first-audio cell; when the server has no default input, null goes back to the caller as it
  // came.
  std::unique_ptr<platform::AudioInput> default_input() override {
    auto input = inner_->default_input();
    if (!input) return nullptr;
    return std::make_unique<Input>(std::move(input), first_audio_);
  }
  // The stamp is written only while it holds the default time point, so each run must reset it
  // before arming, or every later run would measure against the first run's audio.
  void reset() { first_audio_->store(Clock::time_point{}); }
  [[nodiscard]] Clock::time_point first_audio() const { return first_audio_->load(); }

 private:
  using Stamp = std::atomic<Clock::time_point>;
  // Forwards the configuration and stream opening to the wrapped input, changing only the data
  // callback.
  class Input final : public platform::AudioInput {
   public:
    Input(std::unique_ptr<platform::AudioInput> inner, std::shared_ptr<Stamp> stamp)
        : inner_(std::move(inner)), stamp_(std::move(stamp)) {}
    platform::AudioConfig config() const override { return inner_->config(); }
    std::unique_ptr<platform::AudioStream> open_stream(platform::AudioCallbacks callbacks,
                                                       std::chrono::milliseconds build_timeout) override {
      // The lambda holds its own share of the stamp, so the stamp outlives this Input for as long
      // as the stream keeps the callback.
      callbacks.on_data = [on_data = std::move(callbacks.on_data), stamp = stamp_](std::span<const std::byte> samples) {
        Clock::time_point unset{};
        // Only the first block after a reset wins the exchange and records its time; every later
        // block finds the stamp set and leaves it, then the block goes on to the capture's own
        // callback.
        stamp->compare_exchange_strong(unset, Clock::now());
        on_data(samples);
      };
      return inner_->open_stream(std::move(callbacks), build_timeout);
    }

   private:
    std::unique_ptr<platform::AudioInput> inner_;
    std::shared_ptr<Stamp> stamp_;
  };

  // The inner source and first_audio_ are shared by every Input this source hands out, so all
  // streams write the same stamp.
  std::unique_ptr<platform::AudioSource> inner_ = platform::linux_host::make_pulse_audio_source("voice bench");
  std::shared_ptr<Stamp> first_audio_ = std::make_shared<Stamp>();
};

// The focus query answers true at once every time it is asked.
boost::asio::awaitable<bool> focused_always() { co_return true; }

// The gateway's conversation list naming the chat, answered at once.
boost::asio::awaitable<kivra::Result<kivra::gateway::GatewayReply>> chat_listed() {
  // A fixed reply with status 200 listing chat c1 as direct, given to every gateway operation the
  // arm runs.
  co_return kivra::gateway::GatewayReply{200, boost::json::parse(R"({"conversations":[{"chat_id":"c1","type":"direct"}]})")};
}

int arm_latency(int runs) {
  // A PulseAudio sine source at 48 kHz becomes the default source; if loading it or making it the
  // default fails, the benchmark returns 2, the same code as a usage error.
  const auto module = pactl("load-module module-sine-source source_name=benchsine rate=48000");
  if (!module || !pactl("set-default-source benchsine")) {
    std::fprintf(stderr, "no PulseAudio server (run beside tests/with-pulse.sh)\n");
    return 2;
  }
  kivra::test::RealtimeHarness h;
  const auto scope = h.sign_in("me");
  auto audio = std::make_shared<TimedSource>();
  h.hub->set_services(kivra::integrations::IntegrationServices{&h.runtime, &h.main, h.notifier, audio,
                                              platform::linux_host::make_system_random_source()});
  kivra::integrations::DesktopContext context;
  context.active_chat_id = "c1";
  context.voice_allowed = true;
  (void)h.hub->store_desktop_context(scope, context, [&](const auto& s) { return h.session->session_is_current(s); });
  integrations::VoiceSettings settings;
  settings.run_operation = [](kivra::session::SessionState&, kivra::gateway::GatewayRequest) { return chat_listed(); };

  std::vector<double> latencies;
  std::vector<double> later_arms;  // whole arms after the first
  double first_arm = 0;
  for (int run = 0; run < runs; ++run) {
    audio->reset();
    integrations::FocusQuery focus = [] { return focused_always(); };
    const auto arm_started = Clock::now();
    const auto ticket = h.runtime.block_on(integrations::microphone_arm(h.state, focus, "c1", settings));
    const auto answered = Clock::now();
    if (!ticket || !*ticket) {
      std::fprintf(stderr, "arm failed in run %d\n", run);
      return 1;
    }
    // Both figures end at the ticket: with the first audio 10 ms after the arm began and the
    // ticket 35 ms after it, ms is 25 and arm_ms 35.
    const double ms = std::chrono::duration<double, std::milli>(answered - audio->first_audio()).count();
    const double arm_ms = std::chrono::duration<double, std::milli>(answered - arm_started).count();
    latencies.push_back(ms);
    if (run == 0) {
      first_arm = arm_ms;
    } else {
      later_arms.push_back(arm_ms);
    }
    std::printf("run %d: ticket %.2f ms after the first audio, %.2f ms after the arm began\n", run, ms, arm_ms);
    // The recording is disarmed using the recording_id taken from the ticket's JSON, so the next
    // run arms a fresh capture.
    integrations::disarm_recording(*h.hub, std::string(ticket->value().as_object().at("recording_id").as_string()));
    std::this_thread::sleep_for(50ms);  // the capture lets the device go
  }
  (void)pactl("unload-module " + *module);
  // The median is the element at size/2 of the sorted list; with 20 runs that is index 10, the
  // upper of the two middle values. With one run later_arms is empty and its median prints as 0.
  std::sort(latencies.begin(), latencies.end());
  std::sort(later_arms.begin(), later_arms.end());
  std::printf("summary median_ms=%.2f max_ms=%.2f first_arm_ms=%.2f later_arm_median_ms=%.2f runs=%d\n",
              latencies[latencies.size() / 2], latencies.back(), first_arm,
              later_arms.empty() ? 0.0 : later_arms[later_arms.size() / 2], runs);
  return 0;
}

// Writes 20 ms of a 48 kHz stereo s16le tone to `fifo` every 20 ms, until killed.
[[noreturn]] void feed_in_real_time(const std::filesystem::path& fifo) {
  // Opening a FIFO for writing blocks until a reader opens it, here the pipe source loaded by the
  // parent.
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  // 960 frames are 20 ms at 48 kHz, interleaved left and right, so each write is 960 × 2 × 2 =
  // 3840 bytes.
  std::vector<std::int16_t> block(960 * 2);
  for (std::size_t i = 0; i < 960; ++i) {
    block[2 * i] = block[2 * i + 1] = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i) * 0.0576));
  }
  auto next = Clock::now();
  for (;;) {
    // Once the pipe's reader is gone the write fails and the child leaves with _Exit, running no
    // exit handlers or destructors copied from the parent.
    if (::write(fd, block.data(), block.size() * 2) <= 0) std::_Exit(0);
    // The deadline advances by a fixed 20 ms from the previous one, not from now, so lateness in
    // one write does not push back the ones after it.
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
}

// User plus system CPU time of the whole process, so the capture's threads count; the seconds and
// the microseconds are summed apart and then joined.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int cpu(int seconds) {
  kivra::test::TempDir folder;
  const auto fifo = folder.path() / "mic.fifo";
  const auto module = pactl("load-module module-pipe-source source_name=benchpipe file=" + fifo.string() +
                            " format=s16le rate=48000 channels=2");
  if (!module || !pactl("set-default-source benchpipe")) {
    std::fprintf(stderr, "no PulseAudio server (run beside tests/with-pulse.sh)\n");
    return 2;
  }
  const pid_t writer = ::fork();
  // The child runs only feed_in_real_time, which never returns, so it never reaches the capture
  // code below.
  if (writer == 0) feed_in_real_time(fifo);

  kivra::async::Runtime runtime;
  auto audio = platform::linux_host::make_pulse_audio_source("voice bench");
  kivra::async::Watch<integrations::CaptureControl> control{integrations::CaptureControl::record};
  kivra::async::Watch<std::uint64_t> session{1};
  auto [first_sender, first_audio] = kivra::async::oneshot<void>();
  integrations::CaptureInputs inputs{control.subscribe(), session.subscribe(), 1, std::move(first_sender)};
  // The capture runs on its own thread until stop is sent; its PCM result is collected with get
  // afterwards.
  auto capture = std::async(std::launch::async, [&] { return integrations::start_voice_capture(runtime, *audio, std::move(inputs)); });

  (void)runtime.block_on(first_audio.receive());
  const double cpu_before = cpu_seconds();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu_used = cpu_seconds() - cpu_before;
  // The share uses the measured wall time rather than the requested seconds: 0.3 s of CPU over 10
  // s of recording prints 3.00.
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  control.send(integrations::CaptureControl::stop);
  const auto pcm = capture.get();

  ::kill(writer, SIGTERM);
  ::waitpid(writer, nullptr, 0);
  (void)pactl("unload-module " + *module);
  if (!pcm) {
    std::fprintf(stderr, "the capture failed\n");
    return 1;
  }
  std::printf("captured %zu PCM bytes; CPU %.3f s over %.2f s of recording\n", pcm->size(), cpu_used, wall);
  std::printf("summary cpu_percent_of_one_core=%.2f seconds=%.2f\n", 100.0 * cpu_used / wall, wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns a missing or non-numeric count into 0; with no count the defaults are 20 runs and
  // 10 seconds.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "arm-latency") return arm_latency(argc > 2 ? std::atoi(argv[2]) : 20);
  if (mode == "cpu") return cpu(argc > 2 ? std::atoi(argv[2]) : 10);
  std::fprintf(stderr, "usage: voice_capture_bench arm-latency [runs] | cpu [seconds]\n");
  return 2;
}
