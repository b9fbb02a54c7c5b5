// UTF-8 as RFC 3629 defines it: one to four bytes per code point, no overlong forms, no surrogates
// (U+D800 to U+DFFF), nothing above U+10FFFF. Anything else is invalid; nothing is replaced or skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kivra {

// Whether all of `bytes` is valid UTF-8. Linear; long ASCII runs are checked eight bytes at a time.
[[nodiscard]] bool is_valid_utf8(std::span<const std::byte> bytes) noexcept;
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Decodes the code point that starts at `text[offset]` and moves `offset` past it; nothing (and
// `offset` unchanged) when the bytes there are not one valid UTF-8 sequence or `offset` is at the end.
[[nodiscard]] std::optional<char32_t> next_code_point(std::string_view text, std::size_t& offset) noexcept;

}  // namespace kivra
