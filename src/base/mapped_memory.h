// Private anonymous mappings for large buffers: memory of this process alone that goes back to the system
// the moment it is unmapped, never kept in an allocator's arena. The program's large buffers (big JSON
// texts, the pieces of a binary body) are mapped through a `MemoryMapper` their owner is given, so a
// refusal by the system is reported the same way everywhere and a test can bring one about by handing in
// a mapper of its own.
#pragma once

#include <cstddef>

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

}  // namespace kivra
