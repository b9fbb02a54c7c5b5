// Private anonymous mappings for large buffers: memory of this process alone that goes back to the system
// the moment it is unmapped, never kept in an allocator's arena. The program's large buffers (big JSON
// texts, the pieces of a binary body) are mapped here, so a refusal by the system is reported the same way
// everywhere and tests can bring one about.
#pragma once

#include <cstddef>
#include <memory>

namespace kivra {

// `bytes` of zeroed, readable and writable memory; nullptr when the system refuses (out of memory or of
// address space).
[[nodiscard]] char* map_memory(std::size_t bytes) noexcept;
// Resizes a mapping made by map_memory, moving it when it cannot grow in place; nullptr when the system
// refuses, the old mapping then left as it was.
[[nodiscard]] char* remap_memory(char* block, std::size_t bytes, std::size_t new_bytes) noexcept;
void unmap_memory(char* block, std::size_t bytes) noexcept;

// Asks the system to back the whole 2 MiB pages of a block of `bytes` at `block` with huge pages, where
// it grants them on request. A fresh block written from start to end otherwise takes one page fault per
// 4 KiB page on first touch, each a trap, costly above all in a virtual machine (25 MiB: 200-300 ms
// against some 12 ms with huge pages on a loaded test machine). Only a hint: refused or ignored, nothing
// changes but the speed. Blocks under 8 MiB are left as they are.
void prefer_huge_pages(char* block, std::size_t bytes) noexcept;

// A mapping of map_memory, unmapped when it goes.
struct Unmap {
  std::size_t bytes = 0;
  void operator()(char* block) const noexcept { unmap_memory(block, bytes); }
};
using MappedBlock = std::unique_ptr<char[], Unmap>;

// `bytes` (at least 1) of zeroed memory that is about to be written whole, with the huge-page hint; null
// when the system refuses, as for map_memory.
[[nodiscard]] MappedBlock map_block_to_fill(std::size_t bytes) noexcept;

// For tests: the `nth` next call of map_memory or remap_memory (1 for the very next) is refused, as by a
// system out of memory; 0 refuses none. The countdown is one atomic of the process: it counts the
// mappings made on every thread.
void refuse_mapping(std::size_t nth) noexcept;

}  // namespace kivra
