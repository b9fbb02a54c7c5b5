// Private anonymous mappings for large buffers: memory of this process alone that goes back to the system
// the moment it is unmapped, never kept in an allocator's arena. The program's large buffers (big JSON
// texts, the pieces of a binary body) are mapped through a `MemoryMapper` their owner is given, so a
// refusal by the system is reported the same way everywhere and a test can bring one about by handing in
// a mapper of its own.
#pragma once

#include <cstddef>
#include <memory>

namespace kivra {

// The mapping calls, one method per call; the system's mapper (`system_memory_mapper()`) makes them.
// A test derives from it to refuse a chosen call and lets the others through. Stateless: the system's
// mapper may be used from any thread at once. A buffer keeps the mapper it was given for as long as it
// holds memory from it (to grow and to unmap), so the mapper must outlive it.
class MemoryMapper {
 public:
  virtual ~MemoryMapper() = default;
  // `bytes` of zeroed, readable and writable memory; nullptr when the system refuses (out of memory or
  // of address space).
  [[nodiscard]] virtual char* map(std::size_t bytes) const noexcept;
  // Resizes a mapping made by `map`, moving it when it cannot grow in place; nullptr when the system
  // refuses, the old mapping then left as it was.
  [[nodiscard]] virtual char* remap(char* block, std::size_t bytes, std::size_t new_bytes) const noexcept;
  virtual void unmap(char* block, std::size_t bytes) const noexcept;
};

// The real calls.
[[nodiscard]] const MemoryMapper& system_memory_mapper() noexcept;

// Asks the system to back the whole 2 MiB pages of a block of `bytes` at `block` with huge pages, where
// it grants them on request. A fresh block written from start to end otherwise takes one page fault per
// 4 KiB page on first touch, each a trap, costly above all in a virtual machine (25 MiB: 200-300 ms
// against some 12 ms with huge pages on a loaded test machine). Only a hint: refused or ignored, nothing
// changes but the speed. Blocks under 8 MiB are left as they are.
void prefer_huge_pages(char* block, std::size_t bytes) noexcept;

// A mapping of a mapper, unmapped by that mapper when it goes.
struct Unmap {
  const MemoryMapper* mapper = nullptr;
  std::size_t bytes = 0;
  void operator()(char* block) const noexcept { mapper->unmap(block, bytes); }
};
using MappedBlock = std::unique_ptr<char[], Unmap>;

// `bytes` (at least 1) of zeroed memory from `mapper` that is about to be written whole, with the
// huge-page hint; null when the system refuses.
[[nodiscard]] MappedBlock map_block_to_fill(std::size_t bytes, const MemoryMapper& mapper = system_memory_mapper()) noexcept;

}  // namespace kivra
