#include "gateway/reply_body.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/base64.h"

namespace kivra::gateway {
namespace {

// The first allocation for a body of undeclared length.
constexpr std::size_t kInitialBodyCapacity = 16 * 1024;

// Large reply texts are written from start to end right after they are reserved, and a fresh block of
// that size comes straight from the system, one page fault per 4 KiB page on first touch. Asking for huge
// pages where the system grants them on request cuts a 33 MiB text from some 8600 faults (each a trap,
// costly above all in a virtual machine) to a few dozen; the write itself then runs at memory speed.
// Only a hint: refused or ignored, nothing changes but the speed.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
void prefer_huge_pages(char* data, std::size_t size) {
  if (size < 4 * kHugePage) return;
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (first + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (first + size) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void BodyBuffer::reserve(std::size_t bytes) {
  if (bytes > capacity_) grow(std::min(bytes, limit_));
}

std::span<char> BodyBuffer::room() {
  if (size_ == capacity_) grow(std::min(std::max(capacity_ * 2, kInitialBodyCapacity), limit_));
  return {data_.get() + size_, capacity_ - size_};
}

void BodyBuffer::grow(std::size_t capacity) {
  std::unique_ptr<char[]> bigger(new char[capacity]);
  if (size_ > 0) std::copy_n(data_.get(), size_, bigger.get());
  data_ = std::move(bigger);
  capacity_ = capacity;
}

JsonTextBody::JsonTextBody(std::size_t cap, std::span<const std::string_view> removed_keys)
    : limit_(cap + 1), chunk_(new char[kChunk]), writer_(removed_keys) {}

void JsonTextBody::commit(std::size_t bytes) {
  size_ += bytes;
  (void)writer_.write(std::string_view(chunk_.get(), bytes));  // a refusal is reported by finish()
}

Result<JsonText> JsonTextBody::finish() {
  if (size_ == 0) return JsonText("null");
  auto text = writer_.finish();
  if (!text) return fail(Code::invalid_gateway_response);
  return std::move(*text);
}

Base64Body::Base64Body(std::size_t cap) : limit_(cap + 1), chunk_(new char[kChunk]) {}

void Base64Body::reserve(std::size_t bytes) {
  text_.reserve(base64_standard_length(bytes));
  prefer_huge_pages(text_.data(), text_.capacity());
}

void Base64Body::commit(std::size_t bytes) {
  const std::span<const std::byte> in = byte_view(std::string_view(chunk_.get(), bytes));
  size_ += bytes;
  std::size_t used = 0;
  if (carried_ > 0) {
    while (carried_ < 3 && used < bytes) carry_[carried_++] = in[used++];
    if (carried_ < 3) return;
    append(carry_);
    carried_ = 0;
  }
  const std::size_t whole = (bytes - used) / 3 * 3;
  append(in.subspan(used, whole));
  used += whole;
  while (used < bytes) carry_[carried_++] = in[used++];
}

boost::json::string Base64Body::finish() {
  append(std::span<const std::byte>(carry_).first(carried_));
  carried_ = 0;
  return std::move(text_);
}

void Base64Body::append(std::span<const std::byte> bytes) {
  const std::size_t characters = base64_standard_length(bytes.size());
  if (characters == 0) return;
  if (text_.capacity() - text_.size() < characters) {
    text_.reserve(std::max(text_.size() + characters, text_.capacity() * 2));
    prefer_huge_pages(text_.data() + text_.size(), text_.capacity() - text_.size());
  }
  encode_base64_standard_into(bytes, text_.data() + text_.size());
  text_.grow(characters);
}

}  // namespace kivra::gateway
