#include "base/mapped_memory.h"

#include <sys/mman.h>

#include <unistd.h>

#include <cstdint>
#include <utility>

namespace kivra {
namespace {

std::size_t round_to_pages(std::size_t bytes) noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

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

KeepingMemoryMapper::~KeepingMemoryMapper() { drop_kept(); }

char* KeepingMemoryMapper::map(std::size_t bytes) const noexcept {
  const std::size_t wanted = round_to_pages(bytes);
  // A small block (the first mapping of a text that grows) would cut a large kept block down to itself
  // and give the rest of its warm pages back; it is mapped fresh.
  if (wanted < kKeptFrom) return wrapped_.map(bytes);
  Block served;
  {
    const std::lock_guard hold(lock_);
    std::size_t best = count_;  // the smallest kept block that is large enough
    for (std::size_t i = 0; i < count_; ++i) {
      if (kept_[i].bytes >= wanted && (best == count_ || kept_[i].bytes < kept_[best].bytes)) best = i;
    }
    if (best < count_) {
      served = kept_[best];
      kept_[best] = kept_[--count_];
      bytes_ -= served.bytes;
    }
  }
  if (served.block == nullptr) return wrapped_.map(bytes);
  // The pages beyond what is asked for go back now; those used stay where they are, already in place.
  if (served.bytes > wanted) wrapped_.unmap(served.block + wanted, served.bytes - wanted);
  return served.block;
}

char* KeepingMemoryMapper::remap(char* block, std::size_t bytes, std::size_t new_bytes) const noexcept {
  return wrapped_.remap(block, bytes, new_bytes);
}

void KeepingMemoryMapper::unmap(char* block, std::size_t bytes) const noexcept {
  if (block == nullptr) return;
  const std::size_t whole = round_to_pages(bytes);
  if (whole >= kKeptFrom) {
    const std::lock_guard hold(lock_);
    if (count_ < kKeptBlocks && bytes_ + whole <= kKeptBytes) {
      kept_[count_++] = {block, whole};
      bytes_ += whole;
      return;
    }
  }
  wrapped_.unmap(block, whole);
}

void KeepingMemoryMapper::drop_kept() const noexcept {
  std::array<Block, kKeptBlocks> dropped{};
  std::size_t count = 0;
  {
    const std::lock_guard hold(lock_);
    count = std::exchange(count_, 0);
    dropped = kept_;
    bytes_ = 0;
  }
  for (std::size_t i = 0; i < count; ++i) wrapped_.unmap(dropped[i].block, dropped[i].bytes);
}

KeepingMemoryMapper::Kept KeepingMemoryMapper::kept() const noexcept {
  const std::lock_guard hold(lock_);
  return {count_, bytes_};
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
