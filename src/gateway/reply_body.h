// The buffers a reply body is read into. Each offers room for the next piece and takes what was read
// into it; neither ever offers room for more than one byte over the cap it was made with, which is how a
// body over the cap is noticed without reading further. Memory per body is bounded by the cap.
#pragma once

#include <boost/json/string.hpp>

#include "base/json_text.h"
#include "base/result.h"

#include <array>
#include <cstddef>
#include <memory>
#include <span>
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
  JsonTextBody(std::size_t cap, std::span<const std::string_view> removed_keys);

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

}  // namespace kivra::gateway
