// Base64 in the two forms the program uses (RFC 4648):
//   standard: alphabet A-Z a-z 0-9 "+" "/", "=" padding to a multiple of 4 characters (binary replies,
//             uploads, voice clips);
//   base64url: alphabet A-Z a-z 0-9 "-" "_", no padding (token payloads, the avatar boundary).
// Decoding is strict in both forms: only the form's alphabet, no whitespace or line breaks, padding
// exactly as the form demands, and the unused low bits of a final partial group must be zero, so every
// byte string has exactly one accepted text. Encoding and decoding are linear, with one allocation of
// the exact output size (media of tens of MiB pass through).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivra {

// Views of the same bytes as bytes or as text, for handing decoded bytes to a text reader (a decoded
// token payload to the JSON parser) and text to these codecs.
[[nodiscard]] inline std::span<const std::byte> byte_view(std::string_view text) noexcept {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}
[[nodiscard]] inline std::string_view text_view(std::span<const std::byte> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Length of the standard (padded) text of `byte_count` bytes: 4 * ceil(byte_count / 3).
[[nodiscard]] constexpr std::size_t base64_standard_length(std::size_t byte_count) noexcept {
  return (byte_count + 2) / 3 * 4;
}

[[nodiscard]] std::string encode_base64_standard(std::span<const std::byte> bytes);
[[nodiscard]] std::string encode_base64_standard(std::string_view bytes);
// Writes the standard text of `bytes` at `out`, which must have room for
// base64_standard_length(bytes.size()) characters. A text written in pieces is the text of the whole
// when every piece but the last is a multiple of 3 bytes long.
void encode_base64_standard_into(std::span<const std::byte> bytes, char* out) noexcept;

// The bytes of a standard base64 text, or nothing when the text breaks any rule: a length that is not a
// multiple of 4, a character outside the alphabet, "=" anywhere but as the one or two last characters,
// or non-zero unused bits ("QR==" is refused, "QQ==" gives "A"). The empty text gives no bytes.
[[nodiscard]] std::optional<std::vector<std::byte>> decode_base64_standard(std::string_view text);

// The number of bytes the standard text `text` decodes to when its length is a multiple of 4 (its
// characters are not examined); nothing otherwise.
[[nodiscard]] std::optional<std::size_t> base64_standard_decoded_size(std::string_view text) noexcept;

// `decode_base64_standard` into `out`, which must have room for base64_standard_decoded_size(text)
// bytes; false when the text breaks any rule (`out` then holds some of the bytes). For decoding a long
// text in pieces (on several threads): pieces split at multiples of 4 characters decode to consecutive
// runs of bytes, and every piece but the last must not end with "=".
[[nodiscard]] bool decode_base64_standard_into(std::string_view text, std::byte* out) noexcept;

[[nodiscard]] std::string encode_base64url(std::span<const std::byte> bytes);
[[nodiscard]] std::string encode_base64url(std::string_view bytes);

// The bytes of an unpadded base64url text, or nothing when the text has a character outside the
// alphabet ("=" included), a length of 1 modulo 4, or non-zero unused bits in its last character.
[[nodiscard]] std::optional<std::vector<std::byte>> decode_base64url(std::string_view text);

}  // namespace kivra
