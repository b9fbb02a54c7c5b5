// The buffers a reply body is read into. Each offers room for the next piece and takes what was read
// into it; neither ever offers room for more than one byte over the cap it was made with, which is how a
// body over the cap is noticed without reading further. Memory per body is bounded by the cap.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/string.hpp>

#include "base/json_text.h"
#include "base/mapped_memory.h"
#include "base/result.h"

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kivra::gateway {

// One growing buffer holding the body bytes as they arrived.
class BodyBuffer {
 public:
  explicit BodyBuffer(std::size_t cap) : limit_(cap + 1) {}

  // Makes room for `bytes` at once (a declared length), never beyond one byte over the cap.
  void reserve(std::size_t bytes);
  // Room for the next piece: at least one byte.
  std::span<char> room();
  void commit(std::size_t bytes) { size_ += bytes; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }

 private:
  void grow(std::size_t capacity);

  std::size_t limit_;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A json success body on its way to the page, checked and written as text while it arrives (see
// base/json_text.h): the bytes are never held whole and no value is built. Counts the bytes against the
// cap like BodyBuffer; a text found invalid is still read to its end, so that a body over the cap or a
// broken read is told apart exactly as for a body read whole.
class JsonTextBody {
 public:
  // The text is mapped through `memory`, which must outlive it.
  JsonTextBody(std::size_t cap, std::span<const std::string_view> removed_keys,
               const MemoryMapper& memory = system_memory_mapper());

  // Makes room for the text of a body of `bytes` (a declared length, the text never longer but for
  // escapes) at once, so a large text is mapped once, in a block its mapper may have kept warm, instead
  // of growing. Memory refused now is asked for again as the text grows.
  void reserve(std::size_t bytes) { writer_.reserve(std::min(bytes, limit_ - 1)); }
  std::span<char> room() { return {chunk_.get(), std::min(kChunk, limit_ - size_)}; }
  // Checks and writes the first `bytes` of the room.
  void commit(std::size_t bytes);
  [[nodiscard]] std::size_t size() const { return size_; }
  // The written text; "null" for an empty body; "invalid_gateway_response" when the bytes are not
  // one JSON text.
  Result<JsonText> finish();

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  std::size_t limit_;
  std::unique_ptr<char[]> chunk_;
  JsonTextWriter writer_;
  std::size_t size_ = 0;
};

// A binary body, written as standard base64 while it arrives, straight into the JSON string of the
// reply: the raw bytes are never held whole, and the text is written once. Counts the raw bytes against
// the cap like BodyBuffer.
class Base64Body {
 public:
  explicit Base64Body(std::size_t cap);

  // Makes room for the text of `bytes` raw bytes at once (a declared length).
  void reserve(std::size_t bytes);
  std::span<char> room() { return {chunk_.get(), std::min(kChunk, limit_ - size_)}; }
  // Encodes the first `bytes` of the room; up to two bytes wait for the next piece.
  void commit(std::size_t bytes);
  [[nodiscard]] std::size_t size() const { return size_; }
  // The whole text, padded.
  boost::json::string finish();

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  // Appends the text of `bytes`: whole groups, or the final (padded) piece.
  void append(std::span<const std::byte> bytes);

  std::size_t limit_;
  std::unique_ptr<char[]> chunk_;
  boost::json::string text_;
  std::size_t size_ = 0;
  std::array<std::byte, 3> carry_{};
  std::size_t carried_ = 0;
};

// A binary success on its way to the page, written while it arrives as the JSON text of its
// `BinaryPayload`, {"bytes_base64":"<text>","content_type":"<type>"}, in memory that goes back to the
// system when the text is released. The raw bytes are read into a few pieces of 768 KiB (256 Ki groups
// of 3 bytes, so each encodes to exactly 1 MiB of text at a place known in advance); a full piece is
// encoded on `helpers` (the blocking pool) straight to its place in the text while the next one is read,
// or on the reading lane when no piece is free or no helpers are given. The text is sized for the most
// bytes the body can hold when the body starts, and never moves while helpers write into it; pages it
// does not need are never touched. Counts the raw bytes against the cap like BodyBuffer.
// Owner: the exchange's frame, on its lane; the pieces and the text are shared with the helpers' jobs
// (`Shared`), which a job keeps alive until it ends, so an abandoned exchange leaves nothing behind.
class Base64TextBody {
 public:
  // `most`: the most raw bytes the body may hold (its declared length, else the cap); `content_type`:
  // one of the canonical types, written as it is; `memory`: maps the pieces and the text, and must
  // outlive the body, its text and every job it hands to the helpers.
  Base64TextBody(std::size_t cap, std::size_t most, std::string_view content_type,
                 boost::asio::any_io_executor helpers, const MemoryMapper& memory = system_memory_mapper());
  ~Base64TextBody();
  Base64TextBody(const Base64TextBody&) = delete;
  Base64TextBody& operator=(const Base64TextBody&) = delete;

  // False when the system refused the memory for the pieces or the text: the body cannot be held, and
  // none of the calls below may be made.
  [[nodiscard]] bool held() const { return shared_ != nullptr; }

  std::span<char> room();
  // Takes the first `bytes` of the room; a full piece goes to be encoded.
  void commit(std::size_t bytes);
  [[nodiscard]] std::size_t size() const { return size_; }
  // Encodes the last piece with its padding, waits for the helpers' pieces and answers the whole text;
  // "gateway_unavailable" when the body held more than `most` bytes.
  [[nodiscard]] boost::asio::awaitable<Result<JsonText>> finish();

  // Raw bytes per piece, and pieces per body at most.
  static constexpr std::size_t kPiece = std::size_t{3} << 18;
  static constexpr std::size_t kPieces = 4;

 private:
  struct Shared;

  // Hands the full current piece over to be encoded and takes a free one to read into.
  void encode_full_piece();

  std::size_t limit_;
  std::size_t most_;
  std::string tail_;                 // what follows the base64 text: its closing quote and the type
  boost::asio::any_io_executor helpers_;
  std::shared_ptr<Shared> shared_;
  char* piece_ = nullptr;            // the piece being read into
  std::size_t filled_ = 0;           // its bytes
  std::size_t handed_over_ = 0;      // raw bytes of the pieces already encoded or being encoded
  std::size_t size_ = 0;             // raw bytes read
};

}  // namespace kivra::gateway
