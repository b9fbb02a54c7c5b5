// The PCM conversion of captured audio and the WAV encoder. The input picks the capture format, the
// channel count and the rate, then is cut into blocks as a capture stream delivers them. Every stream
// yields 16000 samples per second of input: the weight units that went in are the units that came out
// plus those still pending, until the 120-second limit stops the output. A WAV file is the 44-byte
// header of 16 kHz mono 16-bit PCM and the data.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "integrations/voice/voice_pcm.h"

using namespace kivra;
using namespace kivra::integrations;
using kivra::fuzz::require;

namespace {

std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}
std::uint16_t le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto format = static_cast<platform::SampleFormat>(input.ConsumeIntegralInRange<int>(0, 12));
  PcmResampler resampler;
  resampler.channels = input.ConsumeIntegralInRange<std::uint16_t>(1, kMaxInputChannels);
  resampler.input_rate = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint32_t>(kMinInputRate, kMaxInputRate)
                                             : input.PickValueInArray<std::uint32_t>({8000, 16000, 44100, 48000});
  const std::size_t frame_bytes = sample_bytes(format) * resampler.channels;

  std::vector<std::uint8_t> pcm;
  std::uint64_t units_in = 0;
  while (input.remaining_bytes() > 0) {
    const std::vector<std::uint8_t> block = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 4096));
    const std::size_t before = pcm.size();
    const std::uint32_t pending_before = resampler.pending_weight;
    append_pcm16_mono(resampler, format, std::as_bytes(std::span(block)), pcm);
    require(pcm.size() % 2 == 0 && pcm.size() <= kPcmLimitBytes, "PCM is whole samples within 120 seconds");
    require(resampler.pending_weight < resampler.input_rate, "less than one output sample stays pending");
    if (frame_bytes == 0) {
      require(pcm.size() == before, "an unsupported format appends nothing");
      continue;
    }
    const std::uint64_t frames = block.size() / frame_bytes;
    units_in += frames * kClipSampleRate;
    if (pcm.size() < kPcmLimitBytes) {
      const std::uint64_t out = (pcm.size() - before) / 2;
      require(pending_before + frames * kClipSampleRate == out * resampler.input_rate + resampler.pending_weight,
              "every weight unit of input is in an output sample or pending");
    }
  }
  if (pcm.size() < kPcmLimitBytes) {
    require(units_in / resampler.input_rate <= pcm.size() / 2 + 1, "the output keeps pace with the input");
  }

  auto clip = encode_wav(pcm);
  if (!clip) {
    require(pcm.size() < 2, "only fewer than 2 bytes of PCM are refused");
    return 0;
  }
  const auto& wav = clip->bytes;
  const std::size_t data_bytes = pcm.size() & ~std::size_t{1};
  require(wav.size() == kWavHeaderBytes + data_bytes, "a WAV file is its header and the data");
  require(std::memcmp(wav.data(), "RIFF", 4) == 0 && std::memcmp(wav.data() + 8, "WAVEfmt ", 8) == 0 &&
              std::memcmp(wav.data() + 36, "data", 4) == 0,
          "the WAV chunks are named");
  require(le32(wav, 4) == wav.size() - 8 && le32(wav, 40) == data_bytes, "the chunk sizes are the file's");
  require(le32(wav, 16) == 16 && le16(wav, 20) == 1 && le16(wav, 22) == 1 && le32(wav, 24) == kClipSampleRate &&
              le32(wav, 28) == kClipSampleRate * 2 && le16(wav, 32) == 2 && le16(wav, 34) == 16,
          "the format is 16 kHz mono 16-bit PCM");
  require(std::memcmp(wav.data() + kWavHeaderBytes, pcm.data(), data_bytes) == 0, "the data is the PCM");
  require(clip->duration_millis == (data_bytes + kClipBytesPerMillisecond - 1) / kClipBytesPerMillisecond &&
              clip->duration_millis >= 1 && clip->duration_millis <= 120000,
          "the duration is the data's, rounded up");
  return 0;
}
