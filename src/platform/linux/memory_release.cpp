/*
 * Counts input on the main thread; once a release is due it arms one low-priority timer, which
 * re-checks until input has paused, then trims every arena and runs the hook.
 */
#include "platform/linux/memory_release.h"

#include <malloc.h>

#include <algorithm>

namespace kivra::platform::linux_host {

MemoryRelease::MemoryRelease() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlock));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeTop));
}

MemoryRelease::~MemoryRelease() {
  // Removes the pending check so the loop never calls back into a destroyed object.
  if (source_ != 0) g_source_remove(source_);
}

void MemoryRelease::note(std::size_t bytes) {
  // Example: a 100-byte message adds 1124, so about 7,460 such messages make kDueBytes (8,388,608)
  // due.
  since_release_ += bytes + kInvocationWeight;
  last_input_ = g_get_monotonic_time();
  if (since_release_ < kDueBytes) return;
  schedule_check();
}

void MemoryRelease::note_page_loaded() {
  since_release_ = std::max(since_release_, kDueBytes);
  last_input_ = g_get_monotonic_time();
  schedule_check();
}

void MemoryRelease::schedule_check() {
  if (source_ != 0) return;
  // Low priority: the release waits behind every pending event of the loop.
  source_ = g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(kQuietMicros / 1000), &MemoryRelease::on_quiet_check,
                               this, nullptr);
}

gboolean MemoryRelease::on_quiet_check(gpointer data) {
  auto* self = static_cast<MemoryRelease*>(data);
  // Continuing reruns this after another kQuietMicros, so a release waits for a full pause.
  if (g_get_monotonic_time() - self->last_input_ < kQuietMicros) return G_SOURCE_CONTINUE;  // input still coming
  self->source_ = 0;
  self->since_release_ = 0;
  malloc_trim(0);
  ++self->releases_;
  if (self->on_release_) self->on_release_();
  return G_SOURCE_REMOVE;
}

}  // namespace kivra::platform::linux_host
