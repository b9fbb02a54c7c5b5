// One voice capture: the default input device in its own configuration, every delivered block converted
// on the capture thread into 16 kHz mono PCM (at most 3,840,000 bytes, reserved up front), the arming
// command told when the first audio is in, and an end on a stop or discard request, a session change,
// the time limit, a full buffer or an audio error.
//
// start_voice_capture runs on a blocking-pool worker and blocks it until the capture has ended and the
// stream is closed. It answers the PCM bytes (an even number, 0 to 3,840,000) when the capture ended
// by Stop, by the time limit or by a full buffer, and "microphone_unavailable" for everything else: a
// request to discard, a closed control channel, a session change, no device, a configuration outside
// 4000..384000 Hz or 1..64 channels, a format outside the twelve, a stream that could not be built or
// started, and an audio error at any point (the whole clip is lost). On every failure before streaming
// the first-audio sender is released at once, so the arming command fails without waiting out its
// limit. After the stream is closed no callback runs; the result is taken only then.
//
// Locks: each capture has one mutex over its first-audio sender, its PCM buffer and its `finished`
// flag, held by the data callback for one block, by the error callback to set the flag, and by the
// worker to take the result. Nothing waits while holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/watch.h"
#include "base/result.h"
#include "platform/audio_source.h"

namespace kivra::integrations {

// The value of a recording's capture-control channel.
enum class CaptureControl : std::uint8_t {
  record = 0,   // initial
  stop = 1,     // end the capture and keep the audio
  discard = 2,  // end the capture and throw the audio away
};

struct CaptureTimings {
  std::chrono::milliseconds build_timeout{3000};                // building the record stream
  std::chrono::steady_clock::duration limit = std::chrono::seconds(120);  // from the stream's start
};

// Everything a capture is handed when it starts; moved into the worker.
struct CaptureInputs {
  async::Watch<CaptureControl>::Receiver control;
  async::Watch<std::uint64_t>::Receiver session_changes;
  std::uint64_t generation = 0;  // of the recording's session scope
  async::OneshotSender<void> first_audio;
};

// Runs one capture from `source` to its end on the calling thread, which must be a blocking-pool worker
// of `runtime` (or any thread outside the runtime's workers); see above.
[[nodiscard]] Result<std::vector<std::uint8_t>> start_voice_capture(async::Runtime& runtime,
                                                                    platform::AudioSource& source,
                                                                    CaptureInputs inputs, CaptureTimings timings = {});

}  // namespace kivra::integrations
