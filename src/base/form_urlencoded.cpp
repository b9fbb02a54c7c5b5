/*
 * Form-encodes text byte by byte, with every non-kept byte written as "%" and two upper-case hex
 * digits. `append_form_encoded` does the work; `form_encode` and `form_encode_pairs` only build
 * the string around it.
 */
#include "base/form_urlencoded.h"

namespace kivra {
namespace {

bool is_kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_kept(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first, then low half: the byte 0x2F gives "%2F", and 0xC3 gives "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

std::string form_encode(std::string_view text) {
  std::string out;
  // The output is never shorter than the input, so the input size is a floor for the reservation.
  out.reserve(text.size());
  append_form_encoded(out, text);
  return out;
}

std::string form_encode_pairs(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A separator goes before every pair except the first. A first pair with an empty name and
    // value still writes "=", so later pairs are still separated.
    if (!out.empty()) out.push_back('&');
    append_form_encoded(out, name);
    out.push_back('=');
    append_form_encoded(out, value);
  }
  return out;
}

}  // namespace kivra
