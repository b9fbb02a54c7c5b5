/*
 * Runs the voice capture routine on its own thread through CaptureRun, feeds it blocks from a fake
 * audio source, and steers it through a control watch and a session watch. Each test starts the
 * run, waits until the source reports a started stream, and delivers audio. It then ends the
 * capture by a control value, a session change, a stream failure, the time limit or a full buffer.
 * It checks whether the converted PCM is kept or `microphone_unavailable` comes back, and how many
 * streams were opened, started and closed.
 */
#include "integrations/voice/voice_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "integrations/voice/voice_pcm.h"
#include "support/fakes/fake_audio_source.h"

namespace kivra::integrations {
namespace {

using namespace std::chrono_literals;
using platform::AudioConfig;
using platform::SampleFormat;
using test::FakeAudioSource;

using CaptureResult = Result<std::vector<std::uint8_t>>;

// Copies `samples` equal values of type T into a byte block in native byte order. For example,
// `block_of<float>(2 * 960, 0.5f)` gives 7680 bytes.
template <typename T>
std::vector<std::byte> block_of(std::size_t samples, T value) {
  std::vector<T> typed(samples, value);
  std::vector<std::byte> bytes(samples * sizeof(T));
  std::memcpy(bytes.data(), typed.data(), bytes.size());
  return bytes;
}

// One capture on its own thread (standing in for the blocking-pool worker), with the channels a
// recording would hand it.
class CaptureRun {
 public:
  // Starting the control at `discard` lets a test have the worker see it before it touches the
  // device.
  explicit CaptureRun(CaptureControl initial = CaptureControl::record) : control_(initial) {}
  ~CaptureRun() {
    // The future is invalid if `start` never ran or `result()` already consumed it. Otherwise the
    // capture is still owned here, so it is told to discard and is waited for before the runtime
    // and watches it uses are destroyed.
    if (result_.valid()) {
      control_.send(CaptureControl::discard);
      result_.wait();
    }
  }

  // Must be called at most once per run. The literal 1 matches the session watch's starting value,
  // so `change_session` (which sends 2) makes the capture's session stale.
  CaptureRun& start(FakeAudioSource& source, CaptureTimings timings = {}) {
    auto [sender, receiver] = async::oneshot<void>();
    first_audio_ = std::move(receiver);
    CaptureInputs inputs{control_.subscribe(), session_.subscribe(), 1, std::move(sender)};
    // The worker holds `this` and `source` by reference. Every test declares the source before the
    // run, so the destructor's wait ends before the source goes away.
    result_ = std::async(std::launch::async, [this, &source, timings, inputs = std::move(inputs)]() mutable {
      return start_voice_capture(runtime_, source, std::move(inputs), timings);
    });
    return *this;
  }

  void set(CaptureControl value) { control_.send(value); }
  void change_session() { session_.send(2); }
  // Consumes the future (`get` leaves it invalid), so call it once. After that the destructor does
  // nothing. `finished_within` only waits and can be called first.
  CaptureResult result() { return result_.get(); }
  bool finished_within(std::chrono::milliseconds limit) { return result_.wait_for(limit) == std::future_status::ready; }
  // Whether the first-audio signal was sent (true) or its sender went away without it (false).
  bool first_audio_sent() {
    // Blocks the test thread on the run's own runtime until the oneshot resolves either way. Tests
    // call it only after delivering audio or once the capture has failed.
    auto received = runtime_.block_on(first_audio_.receive());
    return received && received->has_value();
  }

 private:
  // Declared first, so it is destroyed after the watches, the receiver and the future that depend
  // on it.
  async::Runtime runtime_{1, 1};
  async::Watch<CaptureControl> control_;
  async::Watch<std::uint64_t> session_{1};
  async::OneshotReceiver<void> first_audio_;
  std::future<CaptureResult> result_;
};

// At 48000 Hz stereo, 960 frames make 20 ms, and 50 blocks make one second. One second becomes
// 16000 mono 16-bit samples, which is 32000 bytes. The first sample, 0.5 × 32767, rounds to 16384,
// read back low byte first.
TEST(VoiceCapture, StereoFloatAt48kHzGives32000BytesPerSecond) {
  FakeAudioSource source(AudioConfig{48000, 2, SampleFormat::f32});
  CaptureRun run;
  run.start(source);
  ASSERT_TRUE(source.wait_started());
  const auto block = block_of<float>(2 * 960, 0.5f);  // 20 ms
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(source.deliver(block));
  EXPECT_TRUE(run.first_audio_sent());
  run.set(CaptureControl::stop);
  const auto pcm = run.result();
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->size(), 32000u);
  EXPECT_EQ((*pcm)[0] | ((*pcm)[1] << 8), 16384);
  EXPECT_EQ(source.streams_closed(), 1);
  // Once the capture has ended, the fake refuses further deliveries; a `true` here would mean the
  // callback was still live.
  EXPECT_FALSE(source.deliver(block)) << "a callback ran after the stream was closed";
}

// Sample rates from 4000 to 384000 Hz and channel counts from 1 to 64 are accepted, while one step
// past either end is refused. So are a missing device, a stream that cannot be built and a stream
// that cannot be started. The last three cases are the accepted limits.
TEST(VoiceCapture, RefusesConfigurationsOutsideTheRangesWithoutOpeningAStream) {
  struct Case {
    const char* name;
    std::optional<AudioConfig> config;
    bool fail_open;
    bool fail_start;
    bool runs;
  };
  const Case cases[] = {
      {"no device", std::nullopt, false, false, false},
      {"3999 Hz", AudioConfig{3999, 1, SampleFormat::i16}, false, false, false},
      {"384001 Hz", AudioConfig{384001, 1, SampleFormat::i16}, false, false, false},
      {"0 channels", AudioConfig{16000, 0, SampleFormat::i16}, false, false, false},
      {"65 channels", AudioConfig{16000, 65, SampleFormat::i16}, false, false, false},
      {"a format outside the twelve", AudioConfig{16000, 1, SampleFormat::unsupported}, false, false, false},
      {"stream not built", AudioConfig{16000, 1, SampleFormat::i16}, true, false, false},
      {"stream not started", AudioConfig{16000, 1, SampleFormat::i16}, false, true, false},
      {"4000 Hz", AudioConfig{4000, 1, SampleFormat::u8}, false, false, true},
      {"384000 Hz", AudioConfig{384000, 1, SampleFormat::i32}, false, false, true},
      {"64 channels", AudioConfig{44100, 64, SampleFormat::f64}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioSource source(c.config);
    source.fail_open(c.fail_open);
    source.fail_start(c.fail_start);
    CaptureRun run;
  run.start(source);
    if (!c.runs) {
      // The first-audio sender goes at once: the arming command does not wait out its limit.
      EXPECT_FALSE(run.first_audio_sent());
      const auto result = run.result();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), Code::microphone_unavailable);
      // Only the start-failure case gets past opening a stream, so it alone counts one open. No
      // case counts a start.
      const bool opened_stream = c.fail_start;
      EXPECT_EQ(source.streams_opened(), opened_stream ? 1 : 0);
      EXPECT_EQ(source.streams_started(), 0);
      continue;
    }
    ASSERT_TRUE(source.wait_started());
    // Delivers a tenth of the sample rate in zero-filled frames (10 ms), so every accepted
    // configuration ends with 160 output samples, or 320 bytes. For example, 44100 Hz with 64 f64
    // channels gives 512-byte frames, and 441 of them are delivered.
    const std::size_t frame = c.config->channels * sample_bytes(c.config->format);
    ASSERT_TRUE(source.deliver(std::vector<std::byte>(frame * c.config->sample_rate / 100)));  // 10 ms
    EXPECT_TRUE(run.first_audio_sent());
    run.set(CaptureControl::stop);
    const auto pcm = run.result();
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->size(), 320u);
  }
}

// After some audio has been captured, a discard, a session change or a stream error each end the
// capture with an error rather than the audio. The stream is still closed exactly once.
TEST(VoiceCapture, EndingsOtherThanStopLoseTheAudio) {
  struct Case {
    const char* name;
    std::function<void(CaptureRun&, FakeAudioSource&)> end;
  };
  const Case cases[] = {
      {"discard", [](CaptureRun& run, FakeAudioSource&) { run.set(CaptureControl::discard); }},
      {"session change", [](CaptureRun& run, FakeAudioSource&) { run.change_session(); }},
      {"audio error after audio", [](CaptureRun&, FakeAudioSource& source) { ASSERT_TRUE(source.fail_stream()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioSource source;
    CaptureRun run;
  run.start(source);
    ASSERT_TRUE(source.wait_started());
    ASSERT_TRUE(source.deliver(block_of<std::int16_t>(1600, 1000)));
    c.end(run, source);
    // Bounds the wait. On failure the test returns, and the destructor's discard ends the worker.
    ASSERT_TRUE(run.finished_within(5s));
    const auto result = run.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Code::microphone_unavailable);
    EXPECT_EQ(source.streams_closed(), 1);
  }
}

TEST(VoiceCapture, ADiscardBeforeTheWorkerStartsNeverTouchesTheDevice) {
  FakeAudioSource source;
  // The control already holds `discard` when the worker starts, so no input is opened at all.
  CaptureRun run(CaptureControl::discard);
  run.start(source);
  EXPECT_FALSE(run.result());
  EXPECT_EQ(source.inputs_opened(), 0);
}

TEST(VoiceCapture, EndsByItselfAtTheTimeLimitOrAFullBufferAndKeepsTheAudio) {
  {
    SCOPED_TRACE("time limit");
    FakeAudioSource source;
    CaptureTimings timings;
    // With a 200 ms limit and no stop, the capture ends by itself and keeps the 160 delivered
    // samples as 320 bytes.
    timings.limit = 200ms;
    CaptureRun run;
    run.start(source, timings);
    ASSERT_TRUE(source.wait_started());
    ASSERT_TRUE(source.deliver(block_of<std::int16_t>(160, 1000)));
    ASSERT_TRUE(run.finished_within(5s));
    const auto pcm = run.result();
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->size(), 320u);
  }
  {
    SCOPED_TRACE("full buffer");
    FakeAudioSource source;
    CaptureRun run;
  run.start(source);
    ASSERT_TRUE(source.wait_started());
    // Each block of 16000 samples is one second of output. The 120th one makes exactly
    // `kPcmLimitBytes`.
    const auto second = block_of<std::int16_t>(16000, -1000);
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(source.deliver(second));
    // The 120th second fills the buffer and ends the capture, which may close the stream before or
    // after one more block arrives; either way nothing more is appended.
    (void)source.deliver(second);
    ASSERT_TRUE(run.finished_within(5s));
    const auto pcm = run.result();
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->size(), kPcmLimitBytes);
  }
}

// The pairs show the precedence: a session change beats stop, discard beats a full buffer, an
// audio error beats a full buffer, and only stop with a full buffer keeps the audio.
TEST(VoiceCapture, JudgesTheEndingsInTheirFixedOrder) {
  // Each pair of conditions holds before the wait begins (set inside start, on the worker).
  struct Case {
    const char* name;
    std::function<void(CaptureRun&, FakeAudioSource&)> before_wait;
    bool keeps;
  };
  // Half the limit in 16-bit samples turns into exactly `kPcmLimitBytes` of output, so this fills
  // the buffer in one delivery.
  const auto fill = [](FakeAudioSource& source) {
    (void)source.deliver(block_of<std::int16_t>(kPcmLimitBytes / 2, 100));
  };
  const Case cases[] = {
      {"session change over stop",
       [](CaptureRun& run, FakeAudioSource&) {
         run.change_session();
         run.set(CaptureControl::stop);
       },
       false},
      {"discard over a full buffer",
       [&](CaptureRun& run, FakeAudioSource& source) {
         fill(source);
         run.set(CaptureControl::discard);
       },
       false},
      {"stop with a full buffer", [&](CaptureRun& run, FakeAudioSource& source) {
         fill(source);
         run.set(CaptureControl::stop);
       },
       true},
      {"an audio error over a full buffer",
       [&](CaptureRun&, FakeAudioSource& source) {
         fill(source);
         (void)source.fail_stream();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioSource source;
    CaptureRun run;
    // The hook runs on the worker inside `start`, so both conditions are set before the capture
    // starts waiting. The lambda captures `c`, `run` and `source` by reference, which stay alive
    // for the whole iteration.
    source.on_start([&] { c.before_wait(run, source); });
    run.start(source);
    ASSERT_TRUE(run.finished_within(5s));
    EXPECT_EQ(run.result().has_value(), c.keeps);
  }
}

}  // namespace
}  // namespace kivra::integrations
