#include "base/mapped_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace kivra {

char* MemoryMapper::map(std::size_t bytes) const noexcept {
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapping == MAP_FAILED ? nullptr : static_cast<char*>(mapping);
}

char* MemoryMapper::remap(char* block, std::size_t bytes, std::size_t new_bytes) const noexcept {
  // The kernel moves the pages if it cannot grow the mapping where it is; nothing is copied.
  void* moved = ::mremap(block, bytes, new_bytes, MREMAP_MAYMOVE);
  return moved == MAP_FAILED ? nullptr : static_cast<char*>(moved);
}

void MemoryMapper::unmap(char* block, std::size_t bytes) const noexcept { ::munmap(block, bytes); }

const MemoryMapper& system_memory_mapper() noexcept {
  static const MemoryMapper mapper;
  return mapper;
}

void prefer_huge_pages(char* block, std::size_t bytes) noexcept {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes < 4 * kHugePage) return;
  const auto first = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t begin = (first + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (first + bytes) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

MappedBlock map_block_to_fill(std::size_t bytes, const MemoryMapper& mapper) noexcept {
  MappedBlock block(mapper.map(bytes), Unmap{&mapper, bytes});
  if (block) prefer_huge_pages(block.get(), bytes);
  return block;
}

}  // namespace kivra
