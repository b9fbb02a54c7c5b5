#include "base/mapped_memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "support/fakes/refusing_memory_mapper.h"

namespace kivra {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
using Keeping = KeepingMemoryMapper;

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Minor page faults of the calling thread so far: each first touch of a page not yet in place.
long thread_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Whether the page at `at` is still mapped.
bool mapped(const char* at) {
  unsigned char resident = 0;
  void* start = const_cast<char*>(at);
  return ::mincore(start, page_size(), &resident) == 0 || errno != ENOMEM;
}

// Writes every page of [block, block + bytes), as a reply's text is written, and answers the faults that took.
long fill(char* block, std::size_t bytes, char value) {
  const long before = thread_faults();
  std::memset(block, value, bytes);
  return thread_faults() - before;
}

TEST(KeepingMemoryMapper, ALargeTextWrittenAfterAnotherWasReleasedFindsItsPagesInPlace) {
  const Keeping memory;
  constexpr std::size_t kText = 8 * kMiB;
  const std::string piece(64 * 1024, 'a');
  const auto write_text = [&] {
    JsonText text(memory);
    EXPECT_TRUE(text.reserve_more(kText));
    const long before = thread_faults();
    for (std::size_t written = 0; written < kText; written += piece.size()) text.append(piece);
    return thread_faults() - before;
  };
  const long first = write_text();
  const long second = write_text();
  // A fresh 8 MiB mapping faults once per page (2048); the second text reuses the first one's pages.
  EXPECT_GT(first, 512);
  EXPECT_LT(second, 64);
  EXPECT_EQ(memory.kept().blocks, 1u);
  memory.drop_kept();
  EXPECT_EQ(memory.kept().blocks, 0u);
  EXPECT_EQ(memory.kept().bytes, 0u);
}

TEST(KeepingMemoryMapper, KeepsOnlyWhatTheLimitsAllowAndServesTheSmallestBlockThatFits) {
  struct Case {
    const char* name;
    std::vector<std::size_t> given;  // blocks unmapped through the mapper, in order (bytes)
    std::size_t taken;               // then one mapped (bytes)
    int served_by;                   // the given block that serves it, -1 for a new mapping
    std::size_t kept_after;          // blocks still kept afterwards
  };
  // The limits written out as figures, not as the mapper's own constants: a changed limit fails here.
  const Case cases[] = {
      {"the same size", {3 * kMiB}, 3 * kMiB, 0, 0},
      {"smaller: cut where it lies", {8 * kMiB}, 2 * kMiB + 100, 0, 0},
      {"larger than every kept block", {2 * kMiB, 3 * kMiB}, 4 * kMiB, -1, 2},
      {"the smallest that fits", {8 * kMiB, 3 * kMiB, 5 * kMiB}, 3 * kMiB, 1, 2},
      {"below the smallest kept size: never kept", {kMiB / 2}, 4096, -1, 0},
      {"a small block is mapped fresh: the kept one stays whole", {3 * kMiB}, kMiB / 2, -1, 1},
      {"past the count: the fifth is unmapped", {kMiB, kMiB, kMiB, kMiB, 2 * kMiB}, 2 * kMiB, -1, 4},
      {"exactly 96 MiB in all: both kept", {94 * kMiB, 2 * kMiB}, 2 * kMiB, 1, 1},
      {"one byte over 96 MiB in all: the last is unmapped", {94 * kMiB, 2 * kMiB + 1}, 95 * kMiB, -1, 1},
      {"past the bytes: a block over the total is unmapped", {95 * kMiB, 2 * kMiB}, 96 * kMiB, -1, 1},
      {"one block of exactly 96 MiB: kept", {96 * kMiB}, 2 * kMiB, 0, 0},
      {"one block of 96 MiB and one byte: unmapped", {96 * kMiB + 1}, 2 * kMiB, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Keeping memory;
    std::vector<std::pair<char*, std::size_t>> blocks;
    for (const std::size_t bytes : c.given) {
      // Fresh from the system, so that no block given before serves it.
      char* block = system_memory_mapper().map(bytes);
      ASSERT_NE(block, nullptr);
      (void)fill(block, std::min(bytes, 8 * kMiB), 'x');
      blocks.emplace_back(block, bytes);
      memory.unmap(block, bytes);
    }
    // The blocks still mapped now are the kept ones; the others were unmapped when given back.
    std::vector<char*> kept;
    for (const auto& [block, bytes] : blocks) {
      if (mapped(block)) kept.push_back(block);
    }
    EXPECT_EQ(memory.kept().blocks, kept.size());
    char* taken = memory.map(c.taken);
    ASSERT_NE(taken, nullptr);
    if (c.served_by >= 0) {
      const auto [block, bytes] = blocks[static_cast<std::size_t>(c.served_by)];
      EXPECT_EQ(taken, block);
      EXPECT_LT(fill(taken, c.taken, 'y'), 16) << "a kept block's pages are in place";
      // What is not asked for goes back at once.
      const std::size_t used = (c.taken + page_size() - 1) / page_size() * page_size();
      if (used < bytes) {
        EXPECT_FALSE(mapped(block + used));
      }
    } else {
      EXPECT_EQ(std::count(kept.begin(), kept.end(), taken), 0);
    }
    EXPECT_EQ(memory.kept().blocks, c.kept_after);
    std::size_t still_kept = 0;
    for (char* block : kept) {
      if (block != taken && mapped(block)) ++still_kept;
    }
    EXPECT_EQ(still_kept, c.kept_after);
    memory.unmap(taken, c.taken);
    memory.drop_kept();
    for (char* block : kept) {
      if (block != taken) {
        EXPECT_FALSE(mapped(block));
      }
    }
  }
}

TEST(KeepingMemoryMapper, ARefusedMapLeavesTheKeptBlocksAsTheyWere) {
  test::RefusingMemoryMapper system;
  const Keeping memory(system);
  char* block = memory.map(2 * kMiB);
  ASSERT_NE(block, nullptr);
  memory.unmap(block, 2 * kMiB);
  // A size no kept block serves goes to the wrapped mapper, which refuses it.
  system.refuse(1);
  EXPECT_EQ(memory.map(3 * kMiB), nullptr);
  EXPECT_EQ(memory.kept().blocks, 1u);
  EXPECT_EQ(memory.map(2 * kMiB), block);
  memory.unmap(block, 2 * kMiB);
}

// Threads mapping and unmapping through one mapper at once never get the same block: each fills its
// block with its own byte and finds it unchanged before it gives the block back.
TEST(KeepingMemoryMapper, ServesEachKeptBlockToOneThreadAtATime) {
  const Keeping memory;
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<int> clashes(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&memory, &clashes, t] {
        const std::size_t bytes = (std::size_t{1} + static_cast<std::size_t>(t % 2)) * kMiB;
        const char mine = static_cast<char>('a' + t);
        for (int round = 0; round < kRounds; ++round) {
          char* block = memory.map(bytes);
          if (block == nullptr) {
            ++clashes[static_cast<std::size_t>(t)];
            continue;
          }
          for (std::size_t at = 0; at < bytes; at += page_size()) block[at] = mine;
          for (std::size_t at = 0; at < bytes; at += page_size()) {
            if (block[at] != mine) ++clashes[static_cast<std::size_t>(t)];
          }
          if (round % 8 == 7) memory.drop_kept();
          memory.unmap(block, bytes);
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(clashes[static_cast<std::size_t>(t)], 0) << "thread " << t;
  EXPECT_LE(memory.kept().blocks, Keeping::kKeptBlocks);
}

TEST(KeepingMemoryMapper, GivesTheKeptBlocksBackWhenItGoes) {
  char* block = nullptr;
  {
    const Keeping memory;
    block = memory.map(2 * kMiB);
    ASSERT_NE(block, nullptr);
    memory.unmap(block, 2 * kMiB);
    EXPECT_TRUE(mapped(block));
  }
  EXPECT_FALSE(mapped(block));
}

}  // namespace
}  // namespace kivra
