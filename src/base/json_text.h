// Compact JSON text written straight from the parser's events, for values that only pass through the
// program (a large reply on its way to the page): no value tree is built, and the text is held in memory
// that goes back to the system as soon as it is released.
//
// `JsonTextWriter` takes a JSON text piece by piece as it arrives and accepts exactly what `parse_json`
// (base/json_parse.h) accepts, with the same nesting limit; what it writes is byte for byte the text
// `serialize_compact` writes for the parsed value after `sort_keys_deep` and `remove_keys_deep` with the
// same keys: every object's keys in ascending byte order at every depth, of a repeated key the last
// value, the removed keys gone with their values, numbers and string escapes in the writers' forms.
//
// Work: linear in the size of the text. An object whose keys arrive out of order or repeated is put in
// order by copying its text aside and writing its members back in order; objects out of order inside
// one another are put in order together where copying them one by one would copy the inner ones again
// at every level, so that no byte is copied aside more than 9 times in all, however deep the nesting
// (`reordered_bytes` counts them).
//
// Memory: the text itself (never more than the input, plus the escapes a control character needs),
// the keys of the objects still open, the places of the members of objects left to be put in order
// with the one around them, and while an object is put in order, a copy of its text.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/mapped_memory.h"

namespace kivra {

// A growing text buffer that keeps a little room in front of its text, so that a short prefix (an
// envelope around the text) is added without moving it. Up to kMappedFrom bytes it lives on the heap;
// beyond, in a private mapping of its own that grows in place where it can and is unmapped when the
// buffer goes, so a large text never stays behind in an allocator's arena. The mappings are made
// through the mapper the text is given (the system's unless told), which must outlive the text; a moved
// text takes its mapper along. Move-only. When the system refuses the memory, `reserve_more` and `extend`
// say so and leave the text as it was; the writing calls throw std::bad_alloc, as a std::string would.
class JsonText {
 public:
  static constexpr std::size_t kFrontRoom = 64;
  static constexpr std::size_t kMappedFrom = std::size_t{256} << 10;

  JsonText() = default;
  explicit JsonText(const MemoryMapper& memory) : memory_(&memory) {}
  explicit JsonText(std::string_view text, const MemoryMapper& memory = system_memory_mapper());
  JsonText(JsonText&& other) noexcept;
  JsonText& operator=(JsonText&& other) noexcept;
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;
  ~JsonText();

  [[nodiscard]] std::string_view view() const noexcept { return {block_ + front_, size_}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  void append(std::string_view text);
  void append(char c);
  // Writes `text` in front of the current text.
  void prepend(std::string_view text);
  // Keeps the first `size` bytes (at most size()).
  void truncate(std::size_t size) noexcept;
  // Makes room for `bytes` more at the end without writing them; false when the memory cannot be had.
  [[nodiscard]] bool reserve_more(std::size_t bytes);
  // Counts the next `bytes` bytes after the text as text, unwritten, and answers where they start: the
  // caller writes them itself, from other threads too, as long as nothing grows or moves the text
  // meanwhile. Pages of a large text that nobody writes cost no memory when fresh from the system; a
  // block its mapper kept (KeepingMemoryMapper) is already in place and holds old bytes until written.
  // Nullptr, the text unchanged, when the memory cannot be had.
  [[nodiscard]] char* extend(std::size_t bytes);

 private:
  void release() noexcept;
  [[nodiscard]] bool grow_to(std::size_t capacity);

  char* block_ = nullptr;    // the whole block: front room, text, spare room
  std::size_t capacity_ = 0;  // bytes in the block
  std::size_t front_ = 0;     // where the text starts in the block
  std::size_t size_ = 0;      // bytes of text
  bool mapped_ = false;       // the block is a mapping of its own (else from the heap)
  const MemoryMapper* memory_ = &system_memory_mapper();  // maps, grows and unmaps the block when mapped
};

// Writes one JSON text, fed in pieces, as described at the top of this file.
class JsonTextWriter {
 public:
  // `removed_keys`: keys (exact, case-sensitive) whose members are left out of every object, at any
  // depth; the viewed strings must outlive the writer. The text is mapped through `memory`, which must
  // outlive it.
  explicit JsonTextWriter(std::span<const std::string_view> removed_keys = {},
                          const MemoryMapper& memory = system_memory_mapper());
  JsonTextWriter(JsonTextWriter&&) noexcept;
  JsonTextWriter& operator=(JsonTextWriter&&) noexcept;
  ~JsonTextWriter();

  // Makes room for `bytes` more of text without writing it (see JsonText::reserve_more); false when the
  // memory cannot be had, the text then growing as it is written.
  bool reserve(std::size_t bytes);
  // Takes the next piece. False once the text is refused; later pieces are then ignored.
  bool write(std::string_view piece);
  // The whole text, once the last piece was written; nothing when the pieces are not one JSON text
  // within the rules (an empty input included).
  [[nodiscard]] std::optional<JsonText> finish();

  // Bytes of text copied aside so far to put members in key order: at most 9 per byte of text written
  // (tests and benchmarks).
  [[nodiscard]] std::size_t reordered_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The text of `input` written by a JsonTextWriter in one piece.
[[nodiscard]] std::optional<JsonText> write_json_text(std::string_view input,
                                                      std::span<const std::string_view> removed_keys = {});

}  // namespace kivra
