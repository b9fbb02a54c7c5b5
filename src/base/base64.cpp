/*
 * Encodes and decodes base64 in the padded standard form and the unpadded URL form, using tables
 * built at compile time. Encoding writes each 3-byte group with two lookups in a 4096-entry pair
 * table, then writes a final 1- or 2-byte group by hand, with optional padding. Decoding maps each
 * character through a 256-entry table in which non-alphabet bytes hold `kInvalid`, so a single
 * test of the high bit catches any bad character. The standard form strips its padding first and
 * then shares the unpadded decoder with base64url. Output sizes are computed up front, so each
 * result is allocated once.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace kivra {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view alphabet) {
  DecodeTable table{};
  // Every byte starts out invalid. Alphabet positions 0 to 63 fit in six bits and never set the
  // high bit that `kInvalid` sets.
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_decode_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_decode_table(kUrlAlphabet);

// The two characters of every 12-bit value, so that a group of 3 bytes takes two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable make_pair_table(std::string_view alphabet) {
  PairTable pairs{};
  // The high six bits of `i` pick the first character and the low six bits pick the second; for
  // example i = 65 = 1*64 + 1 gives "BB".
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {alphabet[i >> 6], alphabet[i & 0x3F]};
  return pairs;
}

constexpr PairTable kStandardPairs = make_pair_table(kStandardAlphabet);
constexpr PairTable kUrlPairs = make_pair_table(kUrlAlphabet);

constexpr std::size_t encoded_length(std::size_t byte_count, bool pad) {
  const std::size_t rest = byte_count % 3;
  // For example, 4 bytes give one full group (4 characters) plus a rest of 1: 8 characters padded,
  // 6 unpadded.
  return byte_count / 3 * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
}

// Writes the text of `bytes` at `out`, which has room for encoded_length(bytes.size(), pad) characters.
void encode_to(std::span<const std::byte> bytes, std::string_view alphabet, const PairTable& pairs, bool pad,
               char* out) noexcept {
  const std::size_t full_groups = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  char* p = out;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t g = 0; g < full_groups; ++g, in += 3, p += 4) {
    // `n` holds 24 bits. Its top 12 bits make the first two characters and its low 12 bits make
    // the last two.
    const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(p, pairs[n >> 12].data(), 2);
    std::memcpy(p + 2, pairs[n & 0xFFF].data(), 2);
  }
  if (rest == 1) {
    // One byte fills only 8 of the 12 bits in two characters, so the second character's low 4 bits
    // are zero.
    const std::uint32_t n = std::uint32_t{in[0]} << 16;
    *p++ = alphabet[(n >> 18) & 0x3F];
    *p++ = alphabet[(n >> 12) & 0x3F];
    if (pad) {
      *p++ = '=';
      *p++ = '=';
    }
  } else if (rest == 2) {
    // Two bytes fill 16 of the 18 bits in three characters, leaving the last character's low 2
    // bits zero.
    const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
    *p++ = alphabet[(n >> 18) & 0x3F];
    *p++ = alphabet[(n >> 12) & 0x3F];
    *p++ = alphabet[(n >> 6) & 0x3F];
    if (pad) *p++ = '=';
  }
}

std::string encode(std::span<const std::byte> bytes, std::string_view alphabet, const PairTable& pairs, bool pad) {
  std::string out(encoded_length(bytes.size(), pad), '\0');
  encode_to(bytes, alphabet, pairs, pad, out.data());
  return out;
}

constexpr std::size_t unpadded_decoded_size(std::size_t length) noexcept {
  // For example, 6 characters give 3 bytes for the full group plus 2 - 1 = 1 byte for the rest, 4
  // in all. A rest of 1 adds nothing and is refused elsewhere.
  return length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1);
}

// Decodes text without padding into `out` (room for unpadded_decoded_size bytes): whole groups of 4
// characters, then 2 or 3 characters for a final 1 or 2 bytes whose unused bits must be zero. A final
// group of 1 character cannot encode a byte.
bool decode_unpadded_into(std::string_view text, const DecodeTable& table, std::byte* out) noexcept {
  const std::size_t full_groups = text.size() / 4;
  const std::size_t rest = text.size() % 4;
  // Refused before anything is written to `out`.
  if (rest == 1) return false;
  auto* p = reinterpret_cast<unsigned char*>(out);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t g = 0; g < full_groups; ++g, in += 4) {
    const std::uint8_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    // A character outside the alphabet maps to `kInvalid`, whose high bit survives the OR; valid
    // values are below 64 and never set it.
    if (((a | b | c | d) & 0x80) != 0) return false;
    const std::uint32_t n = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    *p++ = static_cast<unsigned char>(n >> 16);
    *p++ = static_cast<unsigned char>(n >> 8);
    *p++ = static_cast<unsigned char>(n);
  }
  if (rest == 2) {
    const std::uint8_t a = table[in[0]], b = table[in[1]];
    // Two characters carry 12 bits and the byte takes 8, so the low 4 bits of `b` must be zero,
    // which keeps the text unique. "QQ" gives (16 << 2) | (16 >> 4) = 65; "QR" leaves a 1 in those
    // bits and is refused.
    if (((a | b) & 0x80) != 0 || (b & 0x0F) != 0) return false;
    *p++ = static_cast<unsigned char>((a << 2) | (b >> 4));
  } else if (rest == 3) {
    const std::uint8_t a = table[in[0]], b = table[in[1]], c = table[in[2]];
    // Three characters carry 18 bits and two bytes take 16, so the low 2 bits of `c` must be zero.
    if (((a | b | c) & 0x80) != 0 || (c & 0x03) != 0) return false;
    *p++ = static_cast<unsigned char>((a << 2) | (b >> 4));
    *p++ = static_cast<unsigned char>(((b & 0x0F) << 4) | (c >> 2));
  }
  return true;
}

std::optional<std::vector<std::byte>> decode_unpadded(std::string_view text, const DecodeTable& table) {
  // Checked before allocating, so a length the decoder would refuse costs no allocation.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::byte> out(unpadded_decoded_size(text.size()));
  if (!decode_unpadded_into(text, table, out.data())) return std::nullopt;
  return out;
}

// The standard text without its padding: at most two "=" at the end are stripped; the rest must be
// alphabet characters, whose count is then 0, 2 or 3 modulo 4, matching the padding exactly. Any other
// "=" fails the alphabet check. Nothing when the length is not a multiple of 4.
std::optional<std::string_view> strip_standard_padding(std::string_view text) noexcept {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // "==" is tested first, so a text ending in two "=" is not stripped of only one.
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  return text.substr(0, text.size() - padding);
}

}  // namespace

std::string encode_base64_standard(std::span<const std::byte> bytes) {
  return encode(bytes, kStandardAlphabet, kStandardPairs, true);
}

void encode_base64_standard_into(std::span<const std::byte> bytes, char* out) noexcept {
  encode_to(bytes, kStandardAlphabet, kStandardPairs, true, out);
}
// The characters' bytes are encoded as they stand.
std::string encode_base64_standard(std::string_view bytes) { return encode_base64_standard(byte_view(bytes)); }

std::optional<std::vector<std::byte>> decode_base64_standard(std::string_view text) {
  const auto unpadded = strip_standard_padding(text);
  if (!unpadded) return std::nullopt;
  return decode_unpadded(*unpadded, kStandardTable);
}

std::optional<std::size_t> base64_standard_decoded_size(std::string_view text) noexcept {
  const auto unpadded = strip_standard_padding(text);
  if (!unpadded) return std::nullopt;
  // Only the length is used. For example, "QQ==" strips to 2 characters and gives 1 byte.
  return unpadded_decoded_size(unpadded->size());
}

bool decode_base64_standard_into(std::string_view text, std::byte* out) noexcept {
  const auto unpadded = strip_standard_padding(text);
  // When the length or padding is wrong, nothing is written to `out`.
  return unpadded && decode_unpadded_into(*unpadded, kStandardTable, out);
}

std::string encode_base64url(std::span<const std::byte> bytes) { return encode(bytes, kUrlAlphabet, kUrlPairs, false); }
std::string encode_base64url(std::string_view bytes) { return encode_base64url(byte_view(bytes)); }

std::optional<std::vector<std::byte>> decode_base64url(std::string_view text) {
  // Nothing is stripped; a "=" fails the table lookup like any character outside the alphabet.
  return decode_unpadded(text, kUrlTable);
}

}  // namespace kivra
