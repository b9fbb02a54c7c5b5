// The host gives memory that large inputs leave behind back to the system once input pauses: the free
// pages of malloc's arenas, and through the hook the program sets, the large blocks kept for the next
// reply.
#include "platform/linux/memory_release.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstddef>

#include "base/mapped_memory.h"

namespace {

using kivra::KeepingMemoryMapper;
using kivra::platform::linux_host::MemoryRelease;

// Turns the main loop until `done` holds or a generous limit passes; a ticking source keeps the loop
// turning should nothing else wake it.
template <typename Done>
void turn_main_loop_until(Done done) {
  const guint ticker = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < limit) (void)g_main_context_iteration(nullptr, TRUE);
  g_source_remove(ticker);
}

TEST(MemoryRelease, GivesTheKeptLargeBlocksBackOnceInputPauses) {
  const KeepingMemoryMapper memory;
  constexpr std::size_t kBlock = std::size_t{2} << 20;
  char* block = memory.map(kBlock);
  ASSERT_NE(block, nullptr);
  memory.unmap(block, kBlock);
  ASSERT_EQ(memory.kept().blocks, 1u);

  MemoryRelease release;
  int releases = 0;
  release.set_on_release([&] {
    ++releases;
    memory.drop_kept();
  });
  release.note(MemoryRelease::kDueBytes);
  turn_main_loop_until([&] { return releases > 0; });
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(memory.kept().blocks, 0u);
  EXPECT_EQ(memory.kept().bytes, 0u);
}

}  // namespace
