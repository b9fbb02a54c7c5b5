// Private anonymous mappings for large buffers: memory of this process alone that goes back to the system
// the moment it is unmapped, never kept in an allocator's arena. The program's large buffers (big JSON
// texts, the pieces of a binary body) are mapped here, so a refusal by the system is reported the same way
// everywhere and tests can bring one about.
#pragma once

#include <cstddef>

namespace kivra {

// `bytes` of zeroed, readable and writable memory; nullptr when the system refuses (out of memory or of
// address space).
[[nodiscard]] char* map_memory(std::size_t bytes) noexcept;
// Resizes a mapping made by map_memory, moving it when it cannot grow in place; nullptr when the system
// refuses, the old mapping then left as it was.
[[nodiscard]] char* remap_memory(char* block, std::size_t bytes, std::size_t new_bytes) noexcept;
void unmap_memory(char* block, std::size_t bytes) noexcept;

// For tests: the `nth` next call of map_memory or remap_memory (1 for the very next) is refused, as by a
// system out of memory; 0 refuses none. The countdown is one atomic of the process: it counts the
// mappings made on every thread.
void refuse_mapping(std::size_t nth) noexcept;

}  // namespace kivra
