#include "integrations/voice/voice_capture.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/notify.h"
#include "base/async/race.h"
#include "integrations/voice/voice_pcm.h"

namespace kivra::integrations {
namespace {

namespace asio = boost::asio;
using ControlReceiver = async::Watch<CaptureControl>::Receiver;
using SessionReceiver = async::Watch<std::uint64_t>::Receiver;

// Shared by the worker, the data callback and the error callback of one capture.
struct VoiceCapture {
  async::Notify wake;  // the buffer is full, or an audio error happened

  std::mutex mutex;
  std::optional<async::OneshotSender<void>> first_audio;  // guarded by `mutex`; used once
  std::vector<std::uint8_t> pcm;                          // guarded by `mutex`; capacity reserved in full
  bool finished = false;                                  // guarded by `mutex`; set by an audio error
};

bool still_recording(const ControlReceiver& control, const SessionReceiver& session, std::uint64_t generation) {
  return !session.is_closed() && session.get() == generation && !control.is_closed() &&
         control.get() == CaptureControl::record;
}

// The data callback: converts one block, sends the first-audio signal once, wakes the worker once the
// buffer is full (again for every later block; nothing more is appended then).
void on_capture_data(VoiceCapture& capture, PcmResampler& resampler, platform::SampleFormat format,
                     std::span<const std::byte> samples) {
  std::lock_guard lock(capture.mutex);
  if (capture.finished) return;
  append_pcm16_mono(resampler, format, samples, capture.pcm);
  if (!capture.pcm.empty() && capture.first_audio) {
    auto sender = std::move(*capture.first_audio);
    capture.first_audio.reset();
    (void)std::move(sender).send();
  }
  if (capture.pcm.size() == kPcmLimitBytes) capture.wake.notify_one();
}

// The error callback: the capture is finished and its audio lost; the error itself is not kept.
void on_capture_error(VoiceCapture& capture) {
  {
    std::lock_guard lock(capture.mutex);
    capture.finished = true;
  }
  capture.wake.notify_one();
}

// Waits for the first of: a session change (discard), a control value other than Record (keep on Stop,
// discard otherwise), the deadline (keep), a wake-up of the callbacks (keep). Every time it wakes it
// judges them again in that order, so an earlier condition wins when several hold at once.
asio::awaitable<bool> run_voice_capture(ControlReceiver& control, SessionReceiver& session, std::uint64_t generation,
                                        const VoiceCapture& capture, std::chrono::steady_clock::time_point deadline) {
  bool woken = false;
  for (;;) {
    if (session.is_closed() || session.get() != generation) co_return false;
    if (control.is_closed()) co_return false;
    const CaptureControl value = control.get();
    if (value != CaptureControl::record) co_return value == CaptureControl::stop;
    if (std::chrono::steady_clock::now() >= deadline) co_return true;
    if (woken) co_return true;
    const auto next = co_await async::race(session.changed(), control.changed(), async::sleep_until(deadline),
                                           capture.wake.notified());
    woken = next.index() == 3;
  }
}

bool supported(const platform::AudioConfig& config) {
  return config.sample_rate >= kMinInputRate && config.sample_rate <= kMaxInputRate && config.channels >= 1 &&
         config.channels <= kMaxInputChannels;
}

}  // namespace

Result<std::vector<std::uint8_t>> start_voice_capture(async::Runtime& runtime, platform::AudioSource& source,
                                                      CaptureInputs inputs, CaptureTimings timings) {
  // Any return before streaming drops the first-audio sender with the inputs (or with the capture),
  // which tells the arming command at once.
  if (!still_recording(inputs.control, inputs.session_changes, inputs.generation)) {
    return fail(Code::microphone_unavailable);
  }
  const auto input = source.default_input();
  if (!input) return fail(Code::microphone_unavailable);
  const platform::AudioConfig config = input->config();

  auto capture = std::make_shared<VoiceCapture>();
  capture->pcm.reserve(kPcmReserveBytes);
  capture->first_audio.emplace(std::move(inputs.first_audio));

  if (!supported(config)) return fail(Code::microphone_unavailable);
  if (config.format == platform::SampleFormat::unsupported) return fail(Code::microphone_unavailable);

  platform::AudioCallbacks callbacks;
  callbacks.on_data = [capture, resampler = PcmResampler{config.channels, config.sample_rate},
                       format = config.format](std::span<const std::byte> samples) mutable {
    on_capture_data(*capture, resampler, format, samples);
  };
  callbacks.on_error = [capture] { on_capture_error(*capture); };
  auto stream = input->open_stream(std::move(callbacks), timings.build_timeout);
  if (!stream) return fail(Code::microphone_unavailable);

  if (!still_recording(inputs.control, inputs.session_changes, inputs.generation)) {
    return fail(Code::microphone_unavailable);  // the stream closes unstarted
  }
  if (!stream->start()) return fail(Code::microphone_unavailable);

  const auto deadline = std::chrono::steady_clock::now() + timings.limit;
  const bool keep =
      runtime.block_on(run_voice_capture(inputs.control, inputs.session_changes, inputs.generation, *capture, deadline))
          .value_or(false);
  stream.reset();  // closed: no callback runs from here on

  std::lock_guard lock(capture->mutex);
  if (!keep || capture->finished) return fail(Code::microphone_unavailable);
  return std::exchange(capture->pcm, {});
}

}  // namespace kivra::integrations
