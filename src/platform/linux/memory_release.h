// Gives the heap memory that large inputs leave behind back to the system. glibc keeps what the
// program frees in its arenas (one per thread that allocated, several here), and after a large command
// argument, a large reply, a burst of channel frames or tens of thousands of invocations most of it
// stays resident although nothing uses it. The host counts what passes through it; once enough has
// passed since the last release, or a page has finished loading, and the main loop has had no new input
// for a moment, malloc_trim(0) hands the free pages of every arena back, and the hook the program sets
// gives back what other owners keep for reuse (the large blocks kept for the next reply).
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace kivra::platform::linux_host {

class MemoryRelease {
 public:
  // How much input (bytes, each invocation counted with kInvocationWeight more) makes a release due,
  // and how long the input must have paused before it runs.
  static constexpr std::size_t kDueBytes = 8u << 20;
  static constexpr std::size_t kInvocationWeight = 1024;
  static constexpr std::int64_t kQuietMicros = 500'000;

  // Blocks from this size on get a mapping of their own from malloc, whatever was freed before.
  static constexpr std::size_t kMappedBlock = std::size_t{1} << 20;
  // Free memory at the top of an arena that free() keeps instead of handing it back at once. glibc pairs
  // its mapping threshold with a trim threshold of twice that when it moves them itself; fixing the first
  // leaves the second at 128 KiB, below one 256 KiB channel delivery text, so such a text freed at the top
  // of an arena would be given back and faulted in again on the next delivery. Twice kMappedBlock keeps
  // what steady traffic frees below the mapping threshold; larger blocks are mapped and go back when
  // freed, and the release after input pauses (malloc_trim) still empties every arena whatever this
  // threshold.
  static constexpr std::size_t kKeptFreeTop = 2 * kMappedBlock;

  // Fixes malloc's mapping threshold at kMappedBlock and its trim threshold at kKeptFreeTop for the whole
  // process. glibc otherwise raises the mapping threshold to the size of each mapped block freed (up to
  // 32 MiB), after which large blocks (a 25 MiB attachment, a reply text) come from the arenas and stay
  // there, freed but resident; a block with a mapping of its own goes back to the system the moment it
  // is freed.
  MemoryRelease();
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;
  ~MemoryRelease();

  // Main thread. Counts one input of `bytes` (a command message, a reply envelope, a channel delivery).
  void note(std::size_t bytes);
  // Main thread. `release` runs at every release, after malloc_trim; it must not call back into this
  // object. Empty: nothing more is released.
  void set_on_release(std::function<void()> release) { on_release_ = std::move(release); }

  // Main thread. A page has finished loading: a release is due at once. Starting the window and its page
  // leaves about 2 MiB free in the main arena, between blocks still in use, so free() hands none of it
  // back; without this it would stay resident until 8 MiB of input had passed.
  void note_page_loaded();

  // Main thread. How many releases have run.
  [[nodiscard]] std::size_t releases() const { return releases_; }

 private:
  static gboolean on_quiet_check(gpointer data);
  void schedule_check();

  std::size_t since_release_ = 0;  // input counted since the last release
  std::size_t releases_ = 0;       // releases run so far
  std::int64_t last_input_ = 0;    // g_get_monotonic_time() of the last input
  guint source_ = 0;               // the pending check, or 0
  std::function<void()> on_release_;  // main thread
};

}  // namespace kivra::platform::linux_host
