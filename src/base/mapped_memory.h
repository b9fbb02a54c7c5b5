// Private anonymous mappings for large buffers: memory of this process alone that goes back to the system
// the moment it is unmapped, never kept in an allocator's arena. The program's large buffers (big JSON
// texts, the pieces of a binary body) are mapped through a `MemoryMapper` their owner is given, so a
// refusal by the system is reported the same way everywhere and a test can bring one about by handing in
// a mapper of its own.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

namespace kivra {

// The mapping calls, one method per call; the system's mapper (`system_memory_mapper()`) makes them.
// A test derives from it to refuse a chosen call and lets the others through. The system's mapper is
// stateless and may be used from any thread at once, as may every mapper derived from it. A buffer keeps
// the mapper it was given for as long as it holds memory from it (to grow and to unmap), so the mapper
// must outlive it.
class MemoryMapper {
 public:
  virtual ~MemoryMapper() = default;
  // `bytes` of readable and writable memory; nullptr when the system refuses (out of memory or of
  // address space). The system's mapper gives it zeroed; a KeepingMemoryMapper may give a block that
  // held other bytes before, so a buffer mapped through it writes every byte before it reads it.
  [[nodiscard]] virtual char* map(std::size_t bytes) const noexcept;
  // Resizes a mapping made by `map`, moving it when it cannot grow in place; nullptr when the system
  // refuses, the old mapping then left as it was.
  [[nodiscard]] virtual char* remap(char* block, std::size_t bytes, std::size_t new_bytes) const noexcept;
  virtual void unmap(char* block, std::size_t bytes) const noexcept;
};

// The real calls.
[[nodiscard]] const MemoryMapper& system_memory_mapper() noexcept;

// A mapper that keeps large blocks unmapped through it for the next `map`, for buffers that come and go
// one after another (a reply's text, the pieces a binary body is read into). The first write to each
// page of a fresh mapping costs a page fault, and on a virtual machine one that is dear (a 33 MiB text
// took 300 to 500 ms to fill fresh against a few ms warm on our build machines); a kept block, whose
// pages are in place, is filled at memory speed.
//
// `unmap` of a block of kKeptFrom bytes or more keeps it while at most kKeptBlocks blocks of at most
// kKeptBytes bytes in all are kept; any other block goes back to the wrapped mapper at once. `map` of
// kKeptFrom bytes or more serves the smallest kept block that is large enough, giving the pages beyond
// what is asked for back to the wrapped mapper at once; a smaller `map` (which would cut a large warm
// block down to itself), or one no kept block serves, maps fresh through the wrapped mapper. `remap` is
// the wrapped mapper's.
// A served block is NOT cleared: it holds the bytes of its last user. Only buffers that write every
// byte before they read it are given such a mapper: JsonText (its text is read only up to what was
// written) and Base64TextBody (its pieces are read only as far as they were filled, and its text only up
// to the encoded length). Kept blocks outlive their use only until `drop_kept()`, which the host calls
// once input has paused, or the mapper's end.
//
// Each `map` asks the wrapped mapper for nothing when a kept block serves it; a refusal of the wrapped
// mapper's `map` still answers nullptr, the kept blocks left as they were.
//
// Lock: `lock_` guards `kept_`, `count_` and `bytes_`; it is held only to pick, add or take out a block,
// never across a call of the wrapped mapper (no system call under it). Any thread may call any method.
class KeepingMemoryMapper final : public MemoryMapper {
 public:
  static constexpr std::size_t kKeptFrom = std::size_t{1} << 20;
  static constexpr std::size_t kKeptBlocks = 4;
  static constexpr std::size_t kKeptBytes = std::size_t{96} << 20;

  // `wrapped` makes the real calls and must outlive this mapper.
  explicit KeepingMemoryMapper(const MemoryMapper& wrapped = system_memory_mapper()) noexcept : wrapped_(wrapped) {}
  KeepingMemoryMapper(const KeepingMemoryMapper&) = delete;
  KeepingMemoryMapper& operator=(const KeepingMemoryMapper&) = delete;
  // Unmaps every kept block. Every buffer mapped through this mapper is gone by then.
  ~KeepingMemoryMapper() override;

  [[nodiscard]] char* map(std::size_t bytes) const noexcept override;
  [[nodiscard]] char* remap(char* block, std::size_t bytes, std::size_t new_bytes) const noexcept override;
  void unmap(char* block, std::size_t bytes) const noexcept override;

  // Unmaps every kept block through the wrapped mapper.
  void drop_kept() const noexcept;

  // How many blocks are kept, and their bytes (tests and benchmarks).
  struct Kept {
    std::size_t blocks = 0;
    std::size_t bytes = 0;
  };
  [[nodiscard]] Kept kept() const noexcept;

 private:
  struct Block {
    char* block = nullptr;
    std::size_t bytes = 0;  // whole pages
  };

  const MemoryMapper& wrapped_;
  mutable std::mutex lock_;
  mutable std::array<Block, kKeptBlocks> kept_{};  // kept_[0, count_) are kept; guarded by lock_
  mutable std::size_t count_ = 0;                  // guarded by lock_
  mutable std::size_t bytes_ = 0;                  // guarded by lock_
};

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

// `bytes` (at least 1) of memory from `mapper` (zeroed when it is the system's) that is about to be
// written whole, with the huge-page hint; null when the system refuses. Its users (an attachment's
// decoded bytes, the read of a saved file) read only what they wrote.
[[nodiscard]] MappedBlock map_block_to_fill(std::size_t bytes, const MemoryMapper& mapper = system_memory_mapper()) noexcept;

}  // namespace kivra
