// What the capture tests against the private PulseAudio server (tests/with-pulse.sh) share: a fixture
// that skips without that server (and fails under CI), a bounded wait for a condition, the block sizes a
// capture is tried with, and a packed 24-bit source fed a known pattern. Used by linux_tests and by the allocation-counting test, which has a
// binary of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/peers/pactl.h"

namespace kivra::platform::linux_host {

// Runs only against the private PulseAudio server: skips without it, except under CI, where it fails.
class PulseServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KIVRA_TEST_PULSE") != nullptr && test::pactl("info")) return;
    if (std::getenv("CI") != nullptr) FAIL() << "CI runs these tests against PulseAudio (tests/with-pulse.sh)";
    GTEST_SKIP() << "needs the private PulseAudio server of tests/with-pulse.sh";
  }
};

// Whether `condition` held within `limit` (checked every 10 ms, and once more at the end).
inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The blocks a capture is handed: as the program asks for them (one 20 ms fragment each), or several
// fragments' worth at once, as when a user's PULSE_LATENCY_MSEC makes the client library ask the server
// for 100 ms pieces whatever the program asked for.
struct CaptureBlocks {
  const char* name;
  const char* latency_msec;  // PULSE_LATENCY_MSEC while the stream is opened; nullptr: unset
};
inline constexpr CaptureBlocks kCaptureBlocks[] = {
    {"blocks of one fragment", nullptr},
    {"blocks of several fragments (PULSE_LATENCY_MSEC=100)", "100"},
};

// Sets PULSE_LATENCY_MSEC to `value` (unsets it for nullptr) for as long as it lives; the value it had
// comes back afterwards. The client library reads it when a stream connects.
class ScopedPulseLatency {
 public:
  explicit ScopedPulseLatency(const char* value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    if (value != nullptr) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~ScopedPulseLatency() {
    if (saved_) {
      ::setenv(kName, saved_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ScopedPulseLatency(const ScopedPulseLatency&) = delete;
  ScopedPulseLatency& operator=(const ScopedPulseLatency&) = delete;

 private:
  static constexpr const char* kName = "PULSE_LATENCY_MSEC";
  std::optional<std::string> saved_;
};

// Packed 24-bit sources (3-byte samples) cannot be fed through a pipe source; a null sink of that format
// can, and a source remapped from its monitor becomes the default source. Plays one second of a known
// pattern of 16 kHz mono into it; unloaded again at the end.
class Packed24Source {
 public:
  static constexpr std::int32_t kPattern[] = {0x123456, -2, 0x7FFFFF, -0x800000};
  static constexpr std::size_t kRepeats = 4000;  // one second

  explicit Packed24Source(const std::filesystem::path& folder) : file_(folder / "packed24.raw") {
    sink_ = test::pactl("load-module module-null-sink sink_name=packed24 format=s24le rate=16000 channels=1");
    if (!sink_) return;
    remapped_ = test::pactl("load-module module-remap-source source_name=mic24 master=packed24.monitor");
    if (!remapped_ || !test::pactl("set-default-source mic24")) return;
    std::vector<std::byte> audio;
    for (std::size_t i = 0; i < kRepeats; ++i) {
      for (const std::int32_t value : kPattern) {
        const auto bits = static_cast<std::uint32_t>(value);
        for (int byte = 0; byte < 3; ++byte) audio.push_back(static_cast<std::byte>((bits >> (8 * byte)) & 0xFF));
      }
    }
    std::FILE* out = std::fopen(file_.c_str(), "wb");
    if (out == nullptr) return;
    written_ = std::fwrite(audio.data(), 1, audio.size(), out) == audio.size();
    written_ = std::fclose(out) == 0 && written_;
  }
  ~Packed24Source() {
    if (remapped_) (void)test::pactl("unload-module " + *remapped_);
    if (sink_) (void)test::pactl("unload-module " + *sink_);
  }
  Packed24Source(const Packed24Source&) = delete;
  Packed24Source& operator=(const Packed24Source&) = delete;

  [[nodiscard]] bool ready() const { return written_; }
  // Plays the second into the sink; whether it was played.
  [[nodiscard]] bool play() const {
    const std::string command =
        "pacat --playback --device=packed24 --format=s24le --rate=16000 --channels=1 --raw " + file_.string();
    return std::system(command.c_str()) == 0;
  }

 private:
  std::filesystem::path file_;
  std::optional<std::string> sink_;
  std::optional<std::string> remapped_;
  bool written_ = false;
};

}  // namespace kivra::platform::linux_host
