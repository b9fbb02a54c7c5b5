#include "base/mapped_memory.h"

#include <sys/mman.h>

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

}  // namespace kivra
