// The host gives memory that large inputs leave behind back to the system once input pauses: the free
// pages of malloc's arenas, and through the hook the program sets, the large blocks kept for the next
// reply (also through the whole program in its window, which needs a display: tests/with-desktop.sh).
#include "platform/linux/memory_release.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/mapped_memory.h"
#include "support/fakes/temp_dir.h"
#include "support/peers/fake_gateway.h"
#include "support/program/desktop_journey.h"
#include "support/program/resident_memory.h"

namespace {

using kivra::KeepingMemoryMapper;
using kivra::platform::linux_host::GtkHost;
using kivra::platform::linux_host::MemoryRelease;
using kivra::test::resident_in_use_kib;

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

// The whole program: a large reply the page has read leaves its block kept for the next reply, and the
// program's next release, once input has paused, gives that block back as well: its memory is back
// about where it was before the reply. The page is loaded again after the reply, which makes a release
// due whatever input came before.
TEST(MemoryRelease, TheProgramGivesALargeReplysBlockBackAtItsNextRelease) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run through tests/with-desktop.sh)";
  constexpr long kReplyKib = 48 * 1024;
  kivra::test::TempDir home;
  kivra::test::FakeGateway gateway;
  gateway.route("POST", "/v1/auth/password-recovery/request",
                kivra::test::ScriptedReply::json(200, R"({"text":")" + std::string(kReplyKib * 1024, 'x') + R"("})"));
  kivra::test::prepare_user(home.path(), gateway.origin());

  GtkHost* host = nullptr;
  std::size_t releases_before = 0;
  long before = -1;
  long after = -1;
  bool released = false;
  std::vector<kivra::test::Step> steps = {
      {"read", "const r = await window.__KIVRA_INTERNALS__.invoke('gateway_request', {request: "
               "{operation: 'recovery_start', body: {email: 'a@b'}}}); return r.body.text.length;", "",
       [&] { before = resident_in_use_kib(); }},
      {"load again", "setTimeout(() => location.reload(), 0); return true;", "",
       [&] { releases_before = host->memory_releases(); }},
      // Measured once a release has run after the reply was read; the page may be loading by then, and
      // what this step's script answers is not looked at.
      {"after the next release", "return true;", "",
       [&] {
         released = host->memory_releases() > releases_before;
         after = resident_in_use_kib();
       },
       [&] { return host->memory_releases() > releases_before; }},
  };
  const int status = kivra::test::run_program(steps, [&](GtkHost& h, const auto&) { host = &h; });
  kivra::test::forget_gateway();
  ASSERT_EQ(status, 0);
  ASSERT_EQ(steps[0].result, std::to_string(kReplyKib * 1024));
  ASSERT_TRUE(released) << "no release after the reply";
  // A block left kept would hold the whole reply's pages.
  EXPECT_LT(after - before, kReplyKib / 2) << "anonymous memory " << before << " KiB before the reply, " << after
                                          << " KiB after the next release";
  std::printf("program anonymous memory: %ld KiB before a reply of %ld KiB, %ld KiB after the next release\n", before,
              kReplyKib, after);
}

}  // namespace
