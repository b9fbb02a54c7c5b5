// ASCII letter case, as protocols use it (URL schemes and hosts, media types, header names, file
// extensions): only the 26 letters A-Z and a-z change or match across case. Every other byte, including
// each byte of a UTF-8 sequence, stays itself and matches only itself. No locale is consulted.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivra {

// `c` in lower case when it is an ASCII capital letter, else `c` unchanged.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `c` in upper case when it is an ASCII small letter, else `c` unchanged.
[[nodiscard]] constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether `a` and `b` have the same length and the same bytes once ASCII letters are lower-cased.
[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace kivra
