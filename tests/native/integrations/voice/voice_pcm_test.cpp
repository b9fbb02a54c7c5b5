/*
 * Tests conversion of interleaved blocks in every sample format into 16 kHz mono 16-bit PCM,
 * stored low byte first, through a PcmResampler carried across `append_pcm16_mono` calls. It also
 * tests wrapping that PCM in a WAV file with `encode_wav`. Helpers build typed blocks and read the
 * output back as int16, and `convert` runs a fresh resampler over one block. The tests pin
 * per-format scaling and clamping, channel averaging, area-weighted resampling, and identical
 * output however a stream is split into blocks. They also cover stopping at the clip limit without
 * reallocating, and the WAV size, duration and input bounds.
 */
#include "integrations/voice/voice_pcm.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kivra::integrations {
namespace {

using platform::SampleFormat;

// Interleaved samples of one type as the bytes of a block.
template <typename T>
std::vector<std::byte> block_of(std::initializer_list<T> samples) {
  std::vector<std::byte> bytes(samples.size() * sizeof(T));
  std::memcpy(bytes.data(), std::data(samples), bytes.size());
  return bytes;
}

// Same copy as the overload above, for a runtime-sized vector.
template <typename T>
std::vector<std::byte> block_of(const std::vector<T>& samples) {
  std::vector<std::byte> bytes(samples.size() * sizeof(T));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Rebuilds each sample from two bytes, low byte first. An odd trailing byte is ignored.
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& pcm) {
  std::vector<std::int16_t> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  }
  return samples;
}

// Each call uses a new resampler, so no weight carries over from earlier calls.
std::vector<std::int16_t> convert(SampleFormat format, std::uint16_t channels, std::uint32_t rate,
                                  const std::vector<std::byte>& block) {
  PcmResampler resampler{channels, rate};
  std::vector<std::uint8_t> pcm;
  pcm.reserve(kPcmLimitBytes);
  append_pcm16_mono(resampler, format, block, pcm);
  return samples_of(pcm);
}

// One sample at 16 kHz mono gives exactly one output sample: its normalised value times 32767.
struct SampleCase {
  const char* name;
  SampleFormat format;
  std::vector<std::byte> sample;
  std::int16_t expected;
};

// Each value is normalised to -1..1 and multiplied by 32767. For example, i8 127 is 127/128 ×
// 32767 = 32511.01, giving 32511, while i8 -128 is -1.0, giving -32767 rather than -32768.
// Unsigned formats subtract their midpoint first: u24 4194304 − 8388608 gives -0.5, which is
// -16384. In the `i24` cases, bit 23 is the sign and the top byte is ignored, so 0xFF400000 reads
// as 0.5. The f64 cases expect a value to be judged by what it rounds to as a float: one that
// rounds to FLT_MAX clamps, while the halfway point rounds to infinity and is skipped like NaN.
TEST(VoicePcm, NormalisesEveryFormatAtItsExtremesAndMidpoint) {
  const double just_above_float_max = static_cast<double>(FLT_MAX) + 0x1p102;  // still rounds to FLT_MAX
  const double rounds_to_infinity = 0x1p128 - 0x1p103;                          // the halfway point
  const std::vector<SampleCase> cases = {
      {"i8 max", SampleFormat::i8, block_of<std::int8_t>({127}), 32511},
      {"i8 min", SampleFormat::i8, block_of<std::int8_t>({-128}), -32767},
      {"i8 half", SampleFormat::i8, block_of<std::int8_t>({64}), 16384},
      {"i16 max", SampleFormat::i16, block_of<std::int16_t>({32767}), 32766},
      {"i16 min", SampleFormat::i16, block_of<std::int16_t>({-32768}), -32767},
      {"i16 half", SampleFormat::i16, block_of<std::int16_t>({16384}), 16384},
      {"i16 100", SampleFormat::i16, block_of<std::int16_t>({100}), 100},
      {"i16 1", SampleFormat::i16, block_of<std::int16_t>({1}), 1},
      {"i16 zero", SampleFormat::i16, block_of<std::int16_t>({0}), 0},
      {"i24 max", SampleFormat::i24, block_of<std::int32_t>({0x7FFFFF}), 32767},
      {"i24 min, sign bit in bit 23", SampleFormat::i24, block_of<std::uint32_t>({0x00800000u}), -32767},
      {"i24 min, sign-extended", SampleFormat::i24, block_of<std::int32_t>({-8388608}), -32767},
      {"i24 -1", SampleFormat::i24, block_of<std::int32_t>({-1}), 0},
      {"i24 high byte ignored", SampleFormat::i24, block_of<std::uint32_t>({0xFF400000u}), 16384},
      {"i32 max", SampleFormat::i32, block_of<std::int32_t>({std::numeric_limits<std::int32_t>::max()}), 32767},
      {"i32 min", SampleFormat::i32, block_of<std::int32_t>({std::numeric_limits<std::int32_t>::min()}), -32767},
      {"i32 half", SampleFormat::i32, block_of<std::int32_t>({1 << 30}), 16384},
      {"i64 max", SampleFormat::i64, block_of<std::int64_t>({std::numeric_limits<std::int64_t>::max()}), 32767},
      {"i64 min", SampleFormat::i64, block_of<std::int64_t>({std::numeric_limits<std::int64_t>::min()}), -32767},
      {"i64 half", SampleFormat::i64, block_of<std::int64_t>({std::int64_t{1} << 62}), 16384},
      {"u8 max", SampleFormat::u8, block_of<std::uint8_t>({255}), 32511},
      {"u8 zero", SampleFormat::u8, block_of<std::uint8_t>({0}), -32767},
      {"u8 midpoint", SampleFormat::u8, block_of<std::uint8_t>({128}), 0},
      {"u16 max", SampleFormat::u16, block_of<std::uint16_t>({65535}), 32766},
      {"u16 zero", SampleFormat::u16, block_of<std::uint16_t>({0}), -32767},
      {"u16 midpoint", SampleFormat::u16, block_of<std::uint16_t>({32768}), 0},
      {"u24 max", SampleFormat::u24, block_of<std::uint32_t>({0xFFFFFFu}), 32767},
      {"u24 zero is -1.0", SampleFormat::u24, block_of<std::uint32_t>({0}), -32767},
      {"u24 midpoint", SampleFormat::u24, block_of<std::uint32_t>({8388608}), 0},
      {"u24 quarter", SampleFormat::u24, block_of<std::uint32_t>({4194304}), -16384},
      {"u32 max", SampleFormat::u32, block_of<std::uint32_t>({0xFFFFFFFFu}), 32767},
      {"u32 zero", SampleFormat::u32, block_of<std::uint32_t>({0}), -32767},
      {"u32 midpoint", SampleFormat::u32, block_of<std::uint32_t>({0x80000000u}), 0},
      {"u64 max", SampleFormat::u64, block_of<std::uint64_t>({std::numeric_limits<std::uint64_t>::max()}), 32767},
      {"u64 zero", SampleFormat::u64, block_of<std::uint64_t>({0}), -32767},
      {"u64 midpoint", SampleFormat::u64, block_of<std::uint64_t>({std::uint64_t{1} << 63}), 0},
      {"f32 half", SampleFormat::f32, block_of<float>({0.5f}), 16384},
      {"f32 negative quarter", SampleFormat::f32, block_of<float>({-0.25f}), -8192},
      {"f32 above range", SampleFormat::f32, block_of<float>({2.0f}), 32767},
      {"f32 below range", SampleFormat::f32, block_of<float>({-3.0f}), -32767},
      {"f32 NaN skipped", SampleFormat::f32, block_of<float>({std::numeric_limits<float>::quiet_NaN()}), 0},
      {"f32 infinity skipped", SampleFormat::f32, block_of<float>({std::numeric_limits<float>::infinity()}), 0},
      {"f64 half", SampleFormat::f64, block_of<double>({0.5}), 16384},
      {"f64 below range", SampleFormat::f64, block_of<double>({-2.0}), -32767},
      {"f64 1e300 skipped, not clamped", SampleFormat::f64, block_of<double>({1e300}), 0},
      {"f64 -1e300 skipped", SampleFormat::f64, block_of<double>({-1e300}), 0},
      {"f64 rounding to FLT_MAX clamps", SampleFormat::f64, block_of<double>({just_above_float_max}), 32767},
      {"f64 rounding to infinity skipped", SampleFormat::f64, block_of<double>({rounds_to_infinity}), 0},
      {"f64 NaN skipped", SampleFormat::f64, block_of<double>({std::numeric_limits<double>::quiet_NaN()}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.format, 1, 16000, c.sample), std::vector<std::int16_t>{c.expected});
  }
}

// A skipped NaN still counts toward the channel count: (0 + 0.5) / 2 = 0.25, giving 8192. Three
// channels give (0.5 + 0.5 − 0.5) / 3 = 1/6, and 32767 / 6 = 5461.17 gives 5461.
TEST(VoicePcm, AveragesChannelsCountingSkippedSamplesInTheDivisor) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(convert(SampleFormat::f32, 2, 16000, block_of<float>({nan, 0.5f})), std::vector<std::int16_t>{8192});
  EXPECT_EQ(convert(SampleFormat::f32, 2, 16000, block_of<float>({2.0f, 2.0f})), std::vector<std::int16_t>{32767});
  EXPECT_EQ(convert(SampleFormat::i16, 3, 16000, block_of<std::int16_t>({16384, 16384, -16384})),
            std::vector<std::int16_t>{5461});
}

// In these units each input frame weighs 16000 and each output needs `rate` units. At 48 kHz, an
// output is the mean of three frames, (0.5 + 0.25 + 0) / 3 = 0.25, giving 8192, and the last two
// frames wait. At 44.1 kHz, frame 8 splits 4300 / 11700 between outputs 2 and 3, so 4300 / 44100 ×
// 32767 = 3195 and 11700 / 44100 × 32767 = 8693. A lone pulse gives 12100 / 44100 × 32767, which
// is 8990.
TEST(VoicePcm, ResamplesByWeightedAreasAtCommonRates) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::vector<float> frames;
    std::vector<std::int16_t> expected;
  };
  const std::vector<Case> cases = {
      {"16 kHz: one output per frame", 16000, {0.5f, -0.25f, 0.0f}, {16384, -8192, 0}},
      {"8 kHz: two equal outputs per frame", 8000, {0.5f, -0.25f}, {16384, 16384, -8192, -8192}},
      {"48 kHz: the mean of three whole frames", 48000, {0.5f, 0.25f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f},
       {8192, 32767}},
      // Output 0 takes frames 0 and 1 whole and 12100 units of frame 2; output 1 begins with the 3900
      // units left of frame 2, and so on; the partial sixth output is held back.
      {"44.1 kHz: 16000 + 16000 + 12100 units, then 3900",
       44100,
       {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
       {11888, 11888, 3195, 8693, 11888}},
      {"44.1 kHz: a pulse in the shared frame", 44100, {0, 0, 1, 0}, {8990}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(SampleFormat::f32, 1, c.rate, block_of(c.frames)), c.expected);
  }
}

// A deterministic test signal: a sum of two tones with a little noise, in -0.9..0.9.
std::vector<float> test_signal(std::size_t samples) {
  std::vector<float> signal(samples);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < samples; ++i) {
    // Shifting by 8 keeps the top 24 bits of the linear congruential state. Dividing by 2^24 maps
    // them into 0..1 before centring and scaling to ±0.05.
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i);
    signal[i] = static_cast<float>(0.5 * std::sin(t * 0.031) + 0.3 * std::sin(t * 0.27) +
                                   0.1 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
  }
  return signal;
}

// Every split from 0 to 240 frames is tried, including an empty first or second block. Output
// bytes and the carried `pending_weight` must match one whole-block call. Feeding one frame at a
// time must match too. At 384 kHz, 24 frames make one output, so 240 frames give 10.
TEST(VoicePcm, BlocksSplitAtAnyFrameBoundaryGiveTheSameBytes) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  constexpr Case cases[] = {
      {"44.1 kHz stereo", 44100, 2},
      {"48 kHz mono", 48000, 1},
      {"8 kHz mono", 8000, 1},
      {"22.05 kHz, 3 channels", 22050, 3},
      {"384 kHz mono", 384000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t frames = 240;
    const auto bytes = block_of(test_signal(frames * c.channels));
    const std::size_t frame_bytes = c.channels * sizeof(float);

    PcmResampler whole_state{c.channels, c.rate};
    std::vector<std::uint8_t> whole;
    append_pcm16_mono(whole_state, SampleFormat::f32, bytes, whole);

    for (std::size_t split = 0; split <= frames; ++split) {
      PcmResampler state{c.channels, c.rate};
      std::vector<std::uint8_t> pieces;
      const std::span<const std::byte> all(bytes);
      // Both calls share `state`, so the partly filled output left after the first block continues
      // in the second.
      append_pcm16_mono(state, SampleFormat::f32, all.first(split * frame_bytes), pieces);
      append_pcm16_mono(state, SampleFormat::f32, all.subspan(split * frame_bytes), pieces);
      ASSERT_EQ(pieces, whole) << "split after frame " << split;
      EXPECT_EQ(state.pending_weight, whole_state.pending_weight);
    }

    PcmResampler frame_by_frame{c.channels, c.rate};
    std::vector<std::uint8_t> single;
    for (std::size_t frame = 0; frame < frames; ++frame) {
      append_pcm16_mono(frame_by_frame, SampleFormat::f32, std::span(bytes).subspan(frame * frame_bytes, frame_bytes),
                        single);
    }
    EXPECT_EQ(single, whole);
  }
}

// The leftover sample is dropped rather than kept as the start of a frame. The outputs are 0.5,
// -0.5, then 0.25, which give 16384, -16384 and 8192.
TEST(VoicePcm, IgnoresAPartialTrailingFrameAndStartsTheNextBlockOnAFrame) {
  PcmResampler state{2, 16000};
  std::vector<std::uint8_t> pcm;
  // Five samples on two channels: two frames; the fifth sample (1.0) is lost.
  append_pcm16_mono(state, SampleFormat::f32, block_of<float>({0.5f, 0.5f, -0.5f, -0.5f, 1.0f}), pcm);
  append_pcm16_mono(state, SampleFormat::f32, block_of<float>({0.25f, 0.25f}), pcm);
  EXPECT_EQ(samples_of(pcm), (std::vector<std::int16_t>{16384, -16384, 8192}));
}

// The buffer never grows beyond `kPcmLimitBytes`. At 8 kHz one frame yields two outputs, yet with
// one 2-byte slot left only one is written. 121 seconds at 48 kHz would make 3,872,000 bytes, and
// only 120 seconds are kept. The unchanged data pointer shows that appending stays within the
// reserved capacity.
TEST(VoicePcm, StopsExactlyAtTheClipLimit) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::size_t already;  // bytes in the buffer before the block
    std::size_t frames;
    std::size_t expected_size;
  };
  constexpr Case cases[] = {
      {"a full buffer takes nothing", 16000, kPcmLimitBytes, 100, kPcmLimitBytes},
      {"the last sample fits", 16000, kPcmLimitBytes - 2, 100, kPcmLimitBytes},
      {"two outputs per frame, one slot left", 8000, kPcmLimitBytes - 2, 5, kPcmLimitBytes},
      {"121 seconds of audio keep 120", 48000, 0, 48000 * 121, kPcmLimitBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PcmResampler state{1, c.rate};
    std::vector<std::uint8_t> pcm(c.already, 0);
    pcm.reserve(kPcmLimitBytes);
    const auto* before = pcm.data();
    append_pcm16_mono(state, SampleFormat::i16, block_of(std::vector<std::int16_t>(c.frames, 1000)), pcm);
    EXPECT_EQ(pcm.size(), c.expected_size);
    EXPECT_EQ(pcm.data(), before) << "the reserved buffer was reallocated";
  }
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // The top byte is cast before shifting, so a value of 128 or more is not shifted into the sign
  // bit of an `int`.
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The cases show a RIFF size of file bytes − 8 and a data length at offset 40. Duration is rounded
// up to whole milliseconds, 32 bytes each: 32 bytes give 1 ms, 34 give 2, 3 give 1, and the full
// limit gives 120000. An odd byte count is written as is.
TEST(VoiceWav, WritesTheHeaderAndTheDuration) {
  const auto clip = encode_wav({0x34, 0x12});
  ASSERT_TRUE(clip);
  const std::vector<std::uint8_t> golden = {
      'R', 'I', 'F', 'F', 38, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',  //
      16,  0,   0,   0,   1,  0, 1, 0, 0x80, 0x3E, 0, 0,  0x00, 0x7D, 0, 0,      //
      2,   0,   16,  0,   'd', 'a', 't', 'a', 2, 0, 0, 0, 0x34, 0x12};
  EXPECT_EQ(clip->bytes, golden);
  EXPECT_EQ(clip->duration_millis, 1u);

  struct Case {
    std::size_t pcm_bytes;
    std::size_t file_bytes;
    std::uint32_t riff_size;
    std::uint32_t duration_millis;
  };
  constexpr Case cases[] = {
      {3, 46, 38, 1},
      {32, 76, 68, 1},
      {34, 78, 70, 2},
      {kPcmLimitBytes, 3'840'044, 3'840'036, 120000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcm_bytes);
    std::vector<std::uint8_t> pcm(c.pcm_bytes);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 7);
    const auto encoded = encode_wav(pcm);
    ASSERT_TRUE(encoded);
    ASSERT_EQ(encoded->bytes.size(), c.file_bytes);
    EXPECT_EQ(u32_at(encoded->bytes, 4), c.riff_size);
    EXPECT_EQ(u32_at(encoded->bytes, 40), c.file_bytes - kWavHeaderBytes);
    EXPECT_EQ(encoded->duration_millis, c.duration_millis);
    EXPECT_TRUE(std::equal(encoded->bytes.begin() + kWavHeaderBytes, encoded->bytes.end(), pcm.begin()));

    // A buffer with room for the header (as a capture reserves it) becomes the same file in place.
    std::vector<std::uint8_t> roomy;
    // Once the header is added, the same data pointer shows `encode_wav` built the file inside the
    // moved-in buffer instead of allocating a new one.
    roomy.reserve(kPcmReserveBytes);
    roomy.assign(pcm.begin(), pcm.end());
    const auto* storage = roomy.data();
    const auto in_place = encode_wav(std::move(roomy));
    ASSERT_TRUE(in_place);
    EXPECT_EQ(in_place->bytes, encoded->bytes);
    EXPECT_EQ(in_place->bytes.data(), storage);
  }
}

TEST(VoiceWav, RefusesTooLittleOrTooMuchAudio) {
  // Zero or one byte holds no whole 16-bit sample, and one byte past the limit is over the cap.
  // All three are refused with `microphone_unavailable`.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kPcmLimitBytes + 1}) {
    SCOPED_TRACE(size);
    const auto clip = encode_wav(std::vector<std::uint8_t>(size));
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error(), Code::microphone_unavailable);
  }
}

}  // namespace
}  // namespace kivra::integrations
