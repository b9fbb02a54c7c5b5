// PCM conversion and WAV clips: every voice clip leaves the program as 16 kHz mono 16-bit PCM in a WAV
// file of at most 120 seconds.
//
// append_pcm16_mono turns one delivered block of interleaved samples, in any of the twelve capture
// formats, into that PCM. It averages each frame's channels, then resamples with an area-averaging
// (box) filter: each input frame carries 16000 weight units and each output sample gathers
// `input_rate` units, so every stream yields 16000 samples per second whatever its rate. The partly
// built output sample carries over to the next block in the resampler; a partial frame at the end of a
// block is ignored. It never appends beyond 3,840,000 bytes, never allocates while the buffer has that
// capacity reserved, and has no failure: values are clamped, non-finite float samples are skipped (but
// still count in their frame's divisor), and blocks that arrive at the limit change nothing.
//
// encode_wav wraps collected PCM in the 44-byte header; it refuses fewer than 2 or more than 3,840,000
// bytes with "microphone_unavailable".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/audio_source.h"

namespace kivra::integrations {

inline constexpr std::uint32_t kClipSampleRate = 16000;
inline constexpr std::size_t kClipBytesPerMillisecond = 32;
inline constexpr std::size_t kPcmLimitBytes = 3'840'000;  // 120 seconds
inline constexpr std::size_t kWavHeaderBytes = 44;
// What a capture reserves for its PCM: the limit and room for the header, so the clip is made in place.
inline constexpr std::size_t kPcmReserveBytes = kPcmLimitBytes + kWavHeaderBytes;
inline constexpr std::uint32_t kMinInputRate = 4000;
inline constexpr std::uint32_t kMaxInputRate = 384000;
inline constexpr std::uint16_t kMaxInputChannels = 64;

// The conversion state of one stream. Owned by whoever delivers its blocks, one block at a time.
struct PcmResampler {
  std::uint16_t channels = 1;       // 1..64 interleaved samples per frame
  std::uint32_t input_rate = 16000;  // 4000..384000 Hz: also the weight units of one output sample
  double pending_sum = 0.0;          // weighted sum of the output sample being built
  std::uint32_t pending_weight = 0;  // units gathered for it, always below input_rate between calls
};

// Bytes of one sample of `format` as a block holds it (the 24-bit formats take 4); 0 for unsupported.
[[nodiscard]] std::size_t sample_bytes(platform::SampleFormat format) noexcept;

// Converts the whole frames of `block` (samples of `format` in the machine's byte order, interleaved by
// resampler.channels) and appends the finished output samples to `pcm`, little-endian, up to
// kPcmLimitBytes. The 24-bit formats use the low 24 bits of their 32-bit words. The resampler must hold
// a channel count and rate within the ranges above; an unsupported format appends nothing.
void append_pcm16_mono(PcmResampler& resampler, platform::SampleFormat format, std::span<const std::byte> block,
                       std::vector<std::uint8_t>& pcm) noexcept;

struct WavClip {
  std::vector<std::uint8_t> bytes;    // the whole file
  std::uint32_t duration_millis = 0;  // 1..120000: ceil(data length / 32)
};

// The WAV file of `pcm`: a trailing odd byte is left out; "microphone_unavailable" for fewer than 2 or
// more than kPcmLimitBytes bytes.
[[nodiscard]] Result<WavClip> encode_wav(std::vector<std::uint8_t> pcm);

}  // namespace kivra::integrations
