// The capture thread allocates nothing, against the private PulseAudio server (tests/with-pulse.sh).
//
// Counting allocations means replacing the global operator new, and a replacement holds for the whole
// program: so this test is a binary of its own (capture_allocation_tests), and every other test runs on
// the normal allocator. The file is not named *_test.cpp, which would add it to linux_tests as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

#include "platform/linux/pulse_audio_source.h"
#include "support/fakes/temp_dir.h"
#include "pulse_test_sources.h"

// Counts the allocations made through operator new on each thread. The operators only count and then
// allocate as the library would.
namespace {
thread_local std::size_t test_allocations_on_this_thread = 0;

void* counted_allocation(std::size_t size) {
  ++test_allocations_on_this_thread;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* memory = counted_allocation(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* memory = counted_allocation(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace kivra::platform::linux_host {
namespace {

using namespace std::chrono_literals;

class PulseCapture : public PulseServerTest {
 protected:
  test::TempDir folder_;
  std::unique_ptr<AudioSource> source_ = make_pulse_audio_source("kivra tests");
};

// The capture thread runs under the audio server's timing: widening packed samples allocates nothing
// there, from the first block on, whether a block holds one fragment or several (then widened in
// slices). Counted through the stream itself, whose consumer allocates nothing.
TEST_F(PulseCapture, WidensPacked24BitSamplesWithoutAllocatingOnTheCaptureThread) {
  for (const CaptureBlocks& blocks : kCaptureBlocks) {
    SCOPED_TRACE(blocks.name);
    const ScopedPulseLatency latency(blocks.latency_msec);
    Packed24Source packed(folder_.path());
    ASSERT_TRUE(packed.ready());
    const auto input = source_->default_input();
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(input->config().format, SampleFormat::i24);

    struct Seen {
      std::atomic<std::size_t> samples{0};
      std::atomic<std::size_t> allocations{0};  // on the capture thread, before each block reached us
    } seen;
    AudioCallbacks callbacks;
    callbacks.on_data = [&seen](std::span<const std::byte> block) {
      seen.allocations = std::max<std::size_t>(seen.allocations, test_allocations_on_this_thread);
      seen.samples += block.size() / sizeof(std::int32_t);
    };
    callbacks.on_error = [] {};
    auto stream = input->open_stream(std::move(callbacks), 3000ms);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(packed.play());
    EXPECT_TRUE(wait_for([&] { return seen.samples >= Packed24Source::kRepeats * 4; }, 10s)) << seen.samples;
    stream.reset();
    EXPECT_EQ(seen.allocations, 0u);
  }
}

}  // namespace
}  // namespace kivra::platform::linux_host
