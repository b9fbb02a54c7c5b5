#include "base/mapped_memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

namespace kivra {
namespace {

std::atomic<std::size_t> countdown{0};  // calls until the refused one, itself included; 0: none

// Counts one call; true when it is the one to refuse.
bool refused() noexcept {
  std::size_t due = countdown.load(std::memory_order_relaxed);
  while (due > 0) {
    if (countdown.compare_exchange_weak(due, due - 1, std::memory_order_relaxed)) return due == 1;
  }
  return false;
}

}  // namespace

char* map_memory(std::size_t bytes) noexcept {
  if (refused()) return nullptr;
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapping == MAP_FAILED ? nullptr : static_cast<char*>(mapping);
}

char* remap_memory(char* block, std::size_t bytes, std::size_t new_bytes) noexcept {
  if (refused()) return nullptr;
  // The kernel moves the pages if it cannot grow the mapping where it is; nothing is copied.
  void* moved = ::mremap(block, bytes, new_bytes, MREMAP_MAYMOVE);
  return moved == MAP_FAILED ? nullptr : static_cast<char*>(moved);
}

void unmap_memory(char* block, std::size_t bytes) noexcept { ::munmap(block, bytes); }

void prefer_huge_pages(char* block, std::size_t bytes) noexcept {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes < 4 * kHugePage) return;
  const auto first = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t begin = (first + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (first + bytes) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

MappedBlock map_block_to_fill(std::size_t bytes) noexcept {
  MappedBlock block(map_memory(bytes), Unmap{bytes});
  if (block) prefer_huge_pages(block.get(), bytes);
  return block;
}

void refuse_mapping(std::size_t nth) noexcept { countdown.store(nth, std::memory_order_relaxed); }

}  // namespace kivra
