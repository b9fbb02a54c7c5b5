#include "base/utf8.h"

#include <cstring>

namespace kivra {
namespace {

// Length of the sequence a lead byte starts (0 for a byte that cannot start one), and the range its
// second byte must fall in, which rules out overlong forms, surrogates and values above U+10FFFF.
struct Lead {
  std::uint8_t length;
  std::uint8_t second_min;
  std::uint8_t second_max;
};

constexpr Lead lead_of(std::uint8_t byte) noexcept {
  if (byte < 0x80) return {1, 0, 0};
  if (byte < 0xC2) return {0, 0, 0};  // continuation bytes, and C0/C1 (always overlong)
  if (byte < 0xE0) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};  // ED A0.. would be a surrogate
  if (byte < 0xF0) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte < 0xF4) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};  // F4 90.. would be above U+10FFFF
  return {0, 0, 0};
}

// The sequence length at `data[offset]`, or 0 when the bytes there are not one valid sequence.
std::size_t sequence_length(const std::uint8_t* data, std::size_t size, std::size_t offset) noexcept {
  const Lead lead = lead_of(data[offset]);
  if (lead.length <= 1) return lead.length;
  if (size - offset < lead.length) return 0;
  const std::uint8_t second = data[offset + 1];
  if (second < lead.second_min || second > lead.second_max) return 0;
  for (std::size_t i = 2; i < lead.length; ++i) {
    if ((data[offset + i] & 0xC0) != 0x80) return 0;
  }
  return lead.length;
}

bool valid(const std::uint8_t* data, std::size_t size) noexcept {
  std::size_t offset = 0;
  while (offset < size) {
    if (size - offset >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + offset, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        offset += 8;
        continue;
      }
    }
    const std::size_t length = sequence_length(data, size, offset);
    if (length == 0) return false;
    offset += length;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::span<const std::byte> bytes) noexcept {
  return valid(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool is_valid_utf8(std::string_view text) noexcept {
  return valid(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& offset) noexcept {
  if (offset >= text.size()) return std::nullopt;
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = sequence_length(data, text.size(), offset);
  if (length == 0) return std::nullopt;
  char32_t value = length == 1 ? data[offset] : data[offset] & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (data[offset + i] & 0x3F);
  offset += length;
  return value;
}

}  // namespace kivra
