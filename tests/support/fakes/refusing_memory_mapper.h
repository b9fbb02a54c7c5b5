// A memory mapper for tests that refuses one chosen mapping, as a system out of memory would: `refuse(n)`
// makes the n-th next call of map or remap (1 for the very next) answer nullptr; every other call, and
// every unmap, is the system's. The count belongs to this mapper alone, so tests running at once on
// other mappers are not touched by it. Safe to use from several threads.
#pragma once

#include <atomic>
#include <cstddef>

#include "base/mapped_memory.h"

namespace kivra::test {

class RefusingMemoryMapper final : public MemoryMapper {
 public:
  // The `nth` next map or remap is refused; 0 refuses none.
  void refuse(std::size_t nth) noexcept { countdown_.store(nth); }

  char* map(std::size_t bytes) const noexcept override {
    if (refused()) return nullptr;
    return MemoryMapper::map(bytes);
  }
  char* remap(char* block, std::size_t bytes, std::size_t new_bytes) const noexcept override {
    if (refused()) return nullptr;
    return MemoryMapper::remap(block, bytes, new_bytes);
  }

 private:
  // Counts one call; true when it is the one to refuse.
  bool refused() const noexcept {
    std::size_t due = countdown_.load();
    while (due > 0) {
      if (countdown_.compare_exchange_weak(due, due - 1)) return due == 1;
    }
    return false;
  }

  mutable std::atomic<std::size_t> countdown_{0};  // calls until the refused one, itself included; 0: none
};

}  // namespace kivra::test
