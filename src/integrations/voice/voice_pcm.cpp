#include "integrations/voice/voice_pcm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace kivra::integrations {
namespace {

using platform::SampleFormat;

constexpr std::uint32_t kUnitsPerFrame = kClipSampleRate;

template <typename T>
T load(const std::byte* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The low 24 bits of a 32-bit word, as a signed value.
constexpr std::int32_t signed_low24(std::uint32_t word) noexcept { return static_cast<std::int32_t>(word << 8) >> 8; }

// Normalisation by format. Integers are converted to single precision first and then scaled by a power
// of two in single precision; unsigned formats lose their midpoint in their own width first (the same
// as flipping the top bit and reading the result as signed). Each codec reads one sample of `size`
// bytes; false means the sample is skipped.
template <typename T>
constexpr float kScale = 1.0f / static_cast<float>(std::uint64_t{1} << (8 * sizeof(T) - 1));

template <typename T>
struct SignedCodec {
  static constexpr std::size_t size = sizeof(T);
  static bool read(const std::byte* at, float& out) noexcept {
    out = static_cast<float>(load<T>(at)) * kScale<T>;
    return true;
  }
};

template <typename T>
struct UnsignedCodec {
  using Signed = std::make_signed_t<T>;
  static constexpr std::size_t size = sizeof(T);
  static bool read(const std::byte* at, float& out) noexcept {
    constexpr T kTopBit = T{1} << (8 * sizeof(T) - 1);
    out = static_cast<float>(static_cast<Signed>(static_cast<T>(load<T>(at) ^ kTopBit))) * kScale<Signed>;
    return true;
  }
};

// 24-bit values held in 32-bit words: only the low 24 bits count.
struct Signed24Codec {
  static constexpr std::size_t size = 4;
  static bool read(const std::byte* at, float& out) noexcept {
    out = static_cast<float>(signed_low24(load<std::uint32_t>(at))) * 0x1p-23f;
    return true;
  }
};

struct Unsigned24Codec {
  static constexpr std::size_t size = 4;
  static bool read(const std::byte* at, float& out) noexcept {
    // The midpoint 8388608 comes off in signed arithmetic: 0 is -1.0, 8388608 is 0.0.
    const auto value = static_cast<std::int32_t>(load<std::uint32_t>(at) & 0xFFFFFFu) - 8388608;
    out = static_cast<float>(value) * 0x1p-23f;
    return true;
  }
};

struct Float32Codec {
  static constexpr std::size_t size = 4;
  static bool read(const std::byte* at, float& out) noexcept {
    out = load<float>(at);
    return std::isfinite(out);
  }
};

struct Float64Codec {
  static constexpr std::size_t size = 8;
  static bool read(const std::byte* at, float& out) noexcept {
    const double value = load<double>(at);
    // Values from 2^128 - 2^103 up round to infinity in single precision (and NaN fails the test):
    // both are skipped, and the conversion below stays within the float range.
    if (!(std::fabs(value) < 0x1.ffffffp127)) return false;
    out = static_cast<float>(value);
    return true;
  }
};

template <typename Codec>
bool normalized(const std::byte* at, float& out) noexcept {
  if (!Codec::read(at, out)) return false;
  out = std::clamp(out, -1.0f, 1.0f);
  return true;
}

// Rounds to the nearest integer, halves away from zero. Exact for the values here (well inside the
// 64-bit range): the fraction left after truncation is computed without rounding.
double round_half_away(double value) noexcept {
  const auto whole = static_cast<std::int64_t>(value);
  const double fraction = value - static_cast<double>(whole);
  if (fraction >= 0.5) return static_cast<double>(whole + 1);
  if (fraction <= -0.5) return static_cast<double>(whole - 1);
  return static_cast<double>(whole);
}

void put_sample(std::uint8_t* at, double sum, std::uint32_t rate) noexcept {
  const double scaled = round_half_away(sum / rate * 32767.0);
  const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0)));
  at[0] = static_cast<std::uint8_t>(bits & 0xFFu);
  at[1] = static_cast<std::uint8_t>(bits >> 8);
}

template <typename Codec>
void append_frames(PcmResampler& resampler, std::span<const std::byte> block, std::vector<std::uint8_t>& pcm) noexcept {
  const std::size_t channels = resampler.channels;
  const std::size_t frame_bytes = channels * Codec::size;
  const std::size_t frames = block.size() / frame_bytes;  // a partial trailing frame is ignored
  const std::uint32_t rate = resampler.input_rate;
  double pending_sum = resampler.pending_sum;
  std::uint32_t pending_weight = resampler.pending_weight;

  // Samples may be appended while the buffer holds fewer than kPcmLimitBytes bytes; this block can
  // complete at most `possible` of them. The room is made once (within the reserved capacity) and
  // trimmed to what was written.
  const std::size_t before = pcm.size();
  if (before >= kPcmLimitBytes) return;
  const std::size_t room = (kPcmLimitBytes - before + 1) / 2;
  const std::size_t possible = (pending_weight + frames * kUnitsPerFrame) / rate;
  pcm.resize(before + 2 * std::min(room, possible));
  std::uint8_t* out = pcm.data() + before;
  std::size_t written = 0;

  const std::byte* frame = block.data();
  for (std::size_t index = 0; index < frames && written < room; ++index, frame += frame_bytes) {
    double sum = 0.0;
    for (std::size_t channel = 0; channel < channels; ++channel) {
      float value;
      if (normalized<Codec>(frame + channel * Codec::size, value)) sum += value;
    }
    const double mean = channels == 1 ? sum : sum / static_cast<double>(channels);

    std::uint32_t remaining = kUnitsPerFrame;
    while (written < room) {
      const std::uint32_t take = std::min(remaining, rate - pending_weight);
      pending_weight += take;
      pending_sum += static_cast<double>(take) * mean;
      if (pending_weight == rate) {
        put_sample(out + 2 * written++, pending_sum, rate);
        pending_sum = 0.0;
        pending_weight = 0;
      }
      remaining -= take;
      if (remaining == 0) break;
    }
  }
  pcm.resize(before + 2 * written);
  resampler.pending_sum = pending_sum;
  resampler.pending_weight = pending_weight;
}

void put_u16(std::uint8_t* at, std::uint16_t value) noexcept {
  at[0] = static_cast<std::uint8_t>(value & 0xFFu);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFFu);
}

}  // namespace

std::size_t sample_bytes(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::i8:
    case SampleFormat::u8:
      return 1;
    case SampleFormat::i16:
    case SampleFormat::u16:
      return 2;
    case SampleFormat::i24:
    case SampleFormat::i32:
    case SampleFormat::u24:
    case SampleFormat::u32:
    case SampleFormat::f32:
      return 4;
    case SampleFormat::i64:
    case SampleFormat::u64:
    case SampleFormat::f64:
      return 8;
    case SampleFormat::unsupported:
      break;
  }
  return 0;
}

void append_pcm16_mono(PcmResampler& resampler, SampleFormat format, std::span<const std::byte> block,
                       std::vector<std::uint8_t>& pcm) noexcept {
  if (resampler.channels == 0 || resampler.input_rate == 0) return;
  switch (format) {
    case SampleFormat::i8: return append_frames<SignedCodec<std::int8_t>>(resampler, block, pcm);
    case SampleFormat::i16: return append_frames<SignedCodec<std::int16_t>>(resampler, block, pcm);
    case SampleFormat::i24: return append_frames<Signed24Codec>(resampler, block, pcm);
    case SampleFormat::i32: return append_frames<SignedCodec<std::int32_t>>(resampler, block, pcm);
    case SampleFormat::i64: return append_frames<SignedCodec<std::int64_t>>(resampler, block, pcm);
    case SampleFormat::u8: return append_frames<UnsignedCodec<std::uint8_t>>(resampler, block, pcm);
    case SampleFormat::u16: return append_frames<UnsignedCodec<std::uint16_t>>(resampler, block, pcm);
    case SampleFormat::u24: return append_frames<Unsigned24Codec>(resampler, block, pcm);
    case SampleFormat::u32: return append_frames<UnsignedCodec<std::uint32_t>>(resampler, block, pcm);
    case SampleFormat::u64: return append_frames<UnsignedCodec<std::uint64_t>>(resampler, block, pcm);
    case SampleFormat::f32: return append_frames<Float32Codec>(resampler, block, pcm);
    case SampleFormat::f64: return append_frames<Float64Codec>(resampler, block, pcm);
    case SampleFormat::unsupported: return;
  }
}

Result<WavClip> encode_wav(std::vector<std::uint8_t> pcm) {
  if (pcm.size() > kPcmLimitBytes) return fail(Code::microphone_unavailable);
  const std::size_t data_length = pcm.size() & ~std::size_t{1};
  if (data_length == 0) return fail(Code::microphone_unavailable);

  std::array<std::uint8_t, kWavHeaderBytes> header;
  std::memcpy(header.data(), "RIFF", 4);
  put_u32(header.data() + 4, static_cast<std::uint32_t>(data_length + 36));
  std::memcpy(header.data() + 8, "WAVEfmt ", 8);
  put_u32(header.data() + 16, 16);                   // format chunk size
  put_u16(header.data() + 20, 1);                    // PCM
  put_u16(header.data() + 22, 1);                    // one channel
  put_u32(header.data() + 24, kClipSampleRate);      // samples per second
  put_u32(header.data() + 28, kClipSampleRate * 2);  // bytes per second
  put_u16(header.data() + 32, 2);                    // bytes per frame
  put_u16(header.data() + 34, 16);                   // bits per sample
  std::memcpy(header.data() + 36, "data", 4);
  put_u32(header.data() + 40, static_cast<std::uint32_t>(data_length));

  WavClip clip;
  clip.duration_millis =
      static_cast<std::uint32_t>((data_length + kClipBytesPerMillisecond - 1) / kClipBytesPerMillisecond);
  pcm.resize(data_length);
  if (pcm.capacity() >= kWavHeaderBytes + data_length) {
    // The capture reserved room for the header: the file is made in place.
    pcm.insert(pcm.begin(), header.begin(), header.end());
    clip.bytes = std::move(pcm);
    return clip;
  }
  clip.bytes.reserve(kWavHeaderBytes + data_length);
  clip.bytes.insert(clip.bytes.end(), header.begin(), header.end());
  clip.bytes.insert(clip.bytes.end(), pcm.begin(), pcm.end());
  return clip;
}

}  // namespace kivra::integrations
