// The seam to the system's audio capture: the default input device with its own configuration (sample
// rate, channel count, sample format) and one record stream in exactly that configuration.
//
// Promises of every implementation:
// - default_input() answers the default input device of the system, or nothing when there is no audio
//   server, no default input device, or its configuration cannot be read. It never waits longer than
//   its own short bound.
// - open_stream() builds a record stream in the device's configuration within `build_timeout`, or
//   answers nothing. The stream delivers nothing until start().
// - Blocks reach `on_data` as whole frames of interleaved samples in the reported format, in the
//   machine's byte order; the 24-bit formats arrive as 32-bit integers holding the 24-bit value.
// - `on_data` and `on_error` run on the library's capture thread, one at a time. `on_error` reports that
//   the stream failed or its device went away; nothing more is delivered after it.
// - Destroying the stream closes it: once the destructor has returned no callback runs any more, and
//   none is running.
// Limits: one stream per AudioInput; the callbacks must not destroy the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace kivra::platform {

// The twelve sample formats a capture can deliver, and `unsupported` for anything else a device may
// use (compressed or companded formats). The 24-bit formats are held in 32-bit integers.
enum class SampleFormat : std::uint8_t {
  i8,
  i16,
  i24,
  i32,
  i64,
  u8,
  u16,
  u24,
  u32,
  u64,
  f32,
  f64,
  unsupported,
};

struct AudioConfig {
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::unsupported;

  friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

struct AudioCallbacks {
  std::function<void(std::span<const std::byte> samples)> on_data;
  std::function<void()> on_error;
};

class AudioStream {
 public:
  // Closes the stream; no callback runs once this returns.
  virtual ~AudioStream() = default;
  // Starts delivering blocks; false when the stream could not be started.
  [[nodiscard]] virtual bool start() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // The device's own configuration, as read when the device was opened.
  [[nodiscard]] virtual AudioConfig config() const = 0;
  // A record stream in config(), or nothing when it could not be built within `build_timeout`.
  [[nodiscard]] virtual std::unique_ptr<AudioStream> open_stream(AudioCallbacks callbacks,
                                                                 std::chrono::milliseconds build_timeout) = 0;
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // The default input device, or nothing (no server, no device, configuration unreadable).
  [[nodiscard]] virtual std::unique_ptr<AudioInput> default_input() = 0;
};

}  // namespace kivra::platform
