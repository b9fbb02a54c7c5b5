// Voice clips: 120 seconds of capture converted block by block (20 ms blocks, as the capture thread
// receives them) into 16 kHz mono PCM and wrapped into the WAV file. The counter `realtime_x` is how
// many times faster than real time one clip is made.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "integrations/voice/voice_pcm.h"

namespace {

using kivra::integrations::PcmResampler;
using kivra::platform::SampleFormat;

template <typename T>
std::vector<std::byte> signal_block(std::size_t frames, std::uint16_t channels, double scale) {
  std::vector<T> samples(frames * channels);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<T>(scale * std::sin(static_cast<double>(i) * 0.0123));
  }
  std::vector<std::byte> bytes(samples.size() * sizeof(T));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

void convert_clip(benchmark::State& state, SampleFormat format, std::uint16_t channels,
                  const std::vector<std::byte>& block) {
  constexpr std::uint32_t kRate = 48000;
  constexpr int kBlocks = 120 * 50;  // 120 s of 20 ms blocks
  for (auto _ : state) {
    PcmResampler resampler{channels, kRate};
    std::vector<std::uint8_t> pcm;
    pcm.reserve(kivra::integrations::kPcmReserveBytes);  // as the capture does
    for (int i = 0; i < kBlocks; ++i) kivra::integrations::append_pcm16_mono(resampler, format, block, pcm);
    auto clip = kivra::integrations::encode_wav(std::move(pcm));
    benchmark::DoNotOptimize(clip);
  }
  state.counters["realtime_x"] =
      benchmark::Counter(120.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void VoiceClip48kStereoF32(benchmark::State& state) {
  convert_clip(state, SampleFormat::f32, 2, signal_block<float>(960, 2, 0.8));
}
BENCHMARK(VoiceClip48kStereoF32)->Unit(benchmark::kMillisecond);

void VoiceClip48kMonoI16(benchmark::State& state) {
  convert_clip(state, SampleFormat::i16, 1, signal_block<std::int16_t>(960, 1, 30000.0));
}
BENCHMARK(VoiceClip48kMonoI16)->Unit(benchmark::kMillisecond);

}  // namespace
