// The voice capture against a real PulseAudio server (tests/with-pulse.sh): pipe sources of several
// formats fed a known waveform, a source that goes away mid-capture, no server at all, and an audio
// library that cannot be loaded. Without the private server the tests skip, except under CI, where they
// fail. Also: the program maps no audio library until an input is first opened (needs a display).
#include "platform/linux/pulse_audio_source.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integrations/voice/voice_capture.h"
#include "support/peers/pactl.h"
#include "support/fakes/temp_dir.h"
#include "support/program/page_driver.h"
#include "pulse_test_sources.h"

namespace kivra::platform::linux_host {
namespace {

using namespace std::chrono_literals;
using integrations::CaptureControl;
using integrations::CaptureInputs;

using test::pactl;

// A pipe source loaded into the private server and made the default source; unloaded again at the end.
class PipeSource {
 public:
  PipeSource(const std::filesystem::path& folder, const std::string& name, const std::string& format, int rate,
             int channels)
      : fifo_(folder / (name + ".fifo")) {
    const auto index = pactl("load-module module-pipe-source source_name=" + name + " file=" + fifo_.string() +
                             " format=" + format + " rate=" + std::to_string(rate) +
                             " channels=" + std::to_string(channels));
    if (!index || !pactl("set-default-source " + name)) return;
    module_ = std::stoi(*index);
    writer_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
  }
  ~PipeSource() {
    if (writer_ >= 0) ::close(writer_);
    unload();
  }
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

  [[nodiscard]] bool ready() const { return module_ >= 0 && writer_ >= 0; }
  // Writes whole frames (the server aborts on a partial one).
  bool write(const std::vector<std::byte>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t written = ::write(writer_, bytes.data() + done, bytes.size() - done);
      if (written <= 0) return false;
      done += static_cast<std::size_t>(written);
    }
    return true;
  }
  void unload() {
    if (module_ < 0) return;
    (void)pactl("unload-module " + std::to_string(module_));
    module_ = -1;
  }

 private:
  std::filesystem::path fifo_;
  int module_ = -1;
  int writer_ = -1;
};

// Whether the private server holds a record stream that has been started (uncorked).
bool record_stream_running() {
  const auto outputs = pactl("list source-outputs");
  return outputs && outputs->find("Corked: no") != std::string::npos;
}

class PulseCapture : public PulseServerTest {
 protected:
  // Starts one capture from the server's default source on a thread of its own, through `source`
  // (which must outlive the capture) or the fixture's own.
  void start(AudioSource* source = nullptr) {
    control_.send(CaptureControl::record);
    auto [sender, receiver] = async::oneshot<void>();
    first_audio_ = std::move(receiver);
    CaptureInputs inputs{control_.subscribe(), session_.subscribe(), 1, std::move(sender)};
    AudioSource& from = source != nullptr ? *source : *source_;
    result_ = std::async(std::launch::async, [this, &from, inputs = std::move(inputs)]() mutable {
      return integrations::start_voice_capture(runtime_, from, std::move(inputs));
    });
  }
  bool first_audio_within(std::chrono::milliseconds limit) {
    auto received = runtime_.block_on(async::with_deadline(first_audio_.receive(), limit));
    return received && received->has_value() && received->value().has_value();
  }
  Result<std::vector<std::uint8_t>> stop() {
    control_.send(CaptureControl::stop);
    return result_.get();
  }
  void TearDown() override {
    if (!result_.valid()) return;
    control_.send(CaptureControl::discard);
    result_.wait();
  }

  test::TempDir folder_;
  async::Runtime runtime_{1, 1};
  std::unique_ptr<AudioSource> source_ = make_pulse_audio_source("kivra tests");
  async::Watch<CaptureControl> control_{CaptureControl::record};
  async::Watch<std::uint64_t> session_{1};
  async::OneshotReceiver<void> first_audio_;
  std::future<Result<std::vector<std::uint8_t>>> result_;
};

// One value of the test waveform in a source format, as bytes in the format's own byte order.
using Encoder = std::function<void(double value, std::vector<std::byte>& out)>;

template <typename T>
void put(std::vector<std::byte>& out, T value, bool big_endian) {
  std::array<std::byte, sizeof(T)> bytes;
  std::memcpy(bytes.data(), &value, sizeof(T));
  if (big_endian) std::reverse(bytes.begin(), bytes.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Every value is a multiple of 1/8 in -0.75..0.75: exact in every format, and its output sample is
// round(value * 32767).
std::vector<double> waveform(std::size_t outputs) {
  std::vector<double> values(outputs);
  for (std::size_t i = 0; i < outputs; ++i) values[i] = static_cast<double>(static_cast<int>(i * 5 % 13) - 6) / 8.0;
  return values;
}

TEST_F(PulseCapture, RecordsAKnownWaveformFromPipeSourcesOfEveryDeliveredFormat) {
  struct Case {
    const char* format;
    Encoder encode;
  };
  const Case cases[] = {
      {"s16le", [](double v, auto& out) { put<std::int16_t>(out, static_cast<std::int16_t>(v * 32768), false); }},
      {"s16be", [](double v, auto& out) { put<std::int16_t>(out, static_cast<std::int16_t>(v * 32768), true); }},
      {"s32le", [](double v, auto& out) { put<std::int32_t>(out, static_cast<std::int32_t>(v * 2147483648.0), false); }},
      {"s24-32le", [](double v, auto& out) { put<std::int32_t>(out, static_cast<std::int32_t>(v * 8388608), false); }},
      {"float32le", [](double v, auto& out) { put<float>(out, static_cast<float>(v), false); }},
      {"float32be", [](double v, auto& out) { put<float>(out, static_cast<float>(v), true); }},
      {"u8", [](double v, auto& out) { put<std::uint8_t>(out, static_cast<std::uint8_t>(v * 128 + 128), false); }},
  };
  const std::size_t outputs = 8000;  // half a second
  const auto values = waveform(outputs);
  std::vector<std::int16_t> expected(outputs);
  for (std::size_t i = 0; i < outputs; ++i) expected[i] = static_cast<std::int16_t>(std::lround(values[i] * 32767));

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // 48 kHz stereo: three frames per output sample, the channels a step apart around the value.
    std::vector<std::byte> audio;
    for (const double value : values) {
      for (int frame = 0; frame < 3; ++frame) {
        c.encode(value + 0.125, audio);
        c.encode(value - 0.125, audio);
      }
    }
    PipeSource pipe(folder_.path(), "mic" + std::to_string(n++), c.format, 48000, 2);
    ASSERT_TRUE(pipe.ready());
    start();
    ASSERT_TRUE(wait_for(record_stream_running, 30s));
    ASSERT_TRUE(pipe.write(audio));
    ASSERT_TRUE(first_audio_within(30s));
    std::this_thread::sleep_for(300ms);  // the rest of the half second reaches the program
    const auto pcm = stop();
    ASSERT_TRUE(pcm);
    ASSERT_EQ(pcm->size(), outputs * 2);
    std::vector<std::int16_t> samples(outputs);
    std::memcpy(samples.data(), pcm->data(), pcm->size());
    EXPECT_EQ(samples, expected);
    pipe.unload();
    ASSERT_TRUE(wait_for([] { return !record_stream_running(); }, 30s));
  }
}

// Every sample arrives in order, whether a block holds one fragment or several (widened in slices).
TEST_F(PulseCapture, WidensPacked24BitSamples) {
  const std::vector<std::int16_t> expected = {4660, 0, 32767, -32767};
  for (const CaptureBlocks& blocks : kCaptureBlocks) {
    SCOPED_TRACE(blocks.name);
    const ScopedPulseLatency latency(blocks.latency_msec);
    Packed24Source packed(folder_.path());
    ASSERT_TRUE(packed.ready());

    start();
    ASSERT_TRUE(wait_for(record_stream_running, 30s));
    ASSERT_TRUE(packed.play());
    std::this_thread::sleep_for(500ms);
    const auto pcm = stop();
    ASSERT_TRUE(pcm);

    // The monitor adds silence around the played second: find the pattern and count how long it runs.
    std::vector<std::int16_t> samples(pcm->size() / 2);
    std::memcpy(samples.data(), pcm->data(), samples.size() * 2);
    const auto start_at = std::find(samples.begin(), samples.end(), expected[0]);
    std::size_t matched = 0;
    for (auto at = start_at; at != samples.end() && *at == expected[matched % 4]; ++at) ++matched;
    EXPECT_GT(matched, Packed24Source::kRepeats * 4 * 9 / 10);
  }
}

TEST_F(PulseCapture, ASourceThatGoesAwayMidCaptureLosesTheClip) {
  PipeSource pipe(folder_.path(), "vanishing", "s16le", 16000, 1);
  ASSERT_TRUE(pipe.ready());
  start();
  ASSERT_TRUE(wait_for(record_stream_running, 30s));
  ASSERT_TRUE(pipe.write(std::vector<std::byte>(3200, std::byte{0x10})));
  ASSERT_TRUE(first_audio_within(30s));
  pipe.unload();
  ASSERT_EQ(result_.wait_for(30s), std::future_status::ready) << "the capture did not end with its source";
  const auto result = result_.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Code::microphone_unavailable);
}

TEST_F(PulseCapture, ASourceThatNeverDeliversEndsOnDiscard) {
  PipeSource pipe(folder_.path(), "silent", "s16le", 48000, 2);
  ASSERT_TRUE(pipe.ready());
  start();
  ASSERT_TRUE(wait_for(record_stream_running, 30s));
  EXPECT_FALSE(first_audio_within(300ms));
  control_.send(CaptureControl::discard);
  ASSERT_EQ(result_.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(result_.get());
}

TEST_F(PulseCapture, ASinkMonitorIsNoInputDevice) {
  ASSERT_TRUE(pactl("set-default-source nullsink.monitor"));
  EXPECT_EQ(make_pulse_audio_source("kivra tests")->default_input(), nullptr);
}

TEST_F(PulseCapture, NoServerIsNoDeviceWithinTheBound) {
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("PULSE_SERVER", ("unix:" + (folder_.path() / "nothing-here").string()).c_str(), 1);
  const auto started = std::chrono::steady_clock::now();
  const auto input = make_pulse_audio_source("kivra tests")->default_input();
  const auto took = std::chrono::steady_clock::now() - started;
  ::setenv("PULSE_SERVER", previous.c_str(), 1);
  EXPECT_EQ(input, nullptr);
  EXPECT_LT(took, 3500ms);
}

// A library that cannot be loaded leaves the microphone unavailable, as a missing device does, and at
// once: the capture answers "microphone_unavailable" and lets its first-audio signal go unsent, on the
// first arm and again on a later one. The real library, loaded the same way, records from the source.
TEST_F(PulseCapture, AnAudioLibraryThatCannotBeLoadedLeavesTheMicrophoneUnavailable) {
  const auto module = pactl("load-module module-sine-source source_name=loadmic rate=16000 frequency=440");
  ASSERT_TRUE(module && pactl("set-default-source loadmic"));
  struct Unload {
    std::string module;
    ~Unload() { (void)pactl("unload-module " + module); }
  } unload{module->substr(0, module->find('\n'))};

  struct Case {
    const char* library;
    bool records;
  };
  const Case cases[] = {
      {"libkivra-no-such-audio.so.0", false},  // not installed
      {"libm.so.6", false},                    // loads, but has none of the functions
      {"libpulse.so.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    const auto source = make_pulse_audio_source_loading("kivra tests", c.library);
    for (int arm = 1; arm <= 2; ++arm) {
      SCOPED_TRACE("arm " + std::to_string(arm));
      start(source.get());
      const auto first = runtime_.block_on(async::with_deadline(first_audio_.receive(), 30s));
      ASSERT_TRUE(first && first->has_value()) << "the capture neither delivered audio nor gave up";
      EXPECT_EQ(first->value().has_value(), c.records);
      const auto pcm = stop();
      if (c.records) {
        ASSERT_TRUE(pcm);
        EXPECT_FALSE(pcm->empty());
      } else {
        ASSERT_FALSE(pcm);
        EXPECT_EQ(pcm.error(), Code::microphone_unavailable);
      }
    }
  }
}

// Whether this process maps libpulse.
bool maps_audio_library() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libpulse") != std::string::npos) return true;
  }
  return false;
}

// The whole program starts, shows its page and ends without mapping the audio library (nor, through
// it, the codec libraries it needs); the first input opened afterwards maps it. Runs in a fresh process:
// this test program started again for this one test, as other tests of it open inputs.
TEST(AudioLibrary, TheProgramMapsNoAudioLibraryUntilAnInputIsFirstOpened) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run through tests/with-desktop.sh)";
  if (std::getenv("KIVRA_FRESH_AUDIO_PROCESS") == nullptr) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string command = "KIVRA_FRESH_AUDIO_PROCESS=1 '" + std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter=" + test->test_suite_name() + "." + test->name() + " 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, child)) > 0;) output.append(buffer, got);
    EXPECT_EQ(::pclose(child), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    return;
  }

  // In the fresh process.
  EXPECT_FALSE(maps_audio_library()) << "mapped when the process started";
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("MSG_KIVRA_GATEWAY_ORIGIN", "https://127.0.0.1:9", 1);
  ::unsetenv("MSG_KIVRA_GATEWAY_CA_FILE");
  bool mapped_with_page = true;
  std::vector<test::Step> steps = {{"page shown", "return document.readyState;", ""}};
  steps[0].before = [&] { mapped_with_page = maps_audio_library(); };
  ASSERT_EQ(test::run_program(steps), 0);
  EXPECT_EQ(steps[0].result, "\"complete\"");
  EXPECT_FALSE(mapped_with_page) << "mapped once the program had set up and shown its page";

  (void)make_pulse_audio_source("kivra tests")->default_input();
  EXPECT_TRUE(maps_audio_library()) << "the first input opened maps the library";
}

}  // namespace
}  // namespace kivra::platform::linux_host
