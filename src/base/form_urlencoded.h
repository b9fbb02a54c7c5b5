// The application/x-www-form-urlencoded serializer of the URL Standard, as used for query strings:
// ASCII letters, digits and "*", "-", ".", "_" are kept, a space becomes "+", every other byte becomes
// "%" and two upper-case hexadecimal digits. Text is taken as the UTF-8 bytes it holds (callers pass
// text read from JSON, which is valid UTF-8); no byte is dropped or replaced.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kivra {

// Appends the encoded form of one name or value to `out`.
void append_form_encoded(std::string& out, std::string_view text);

[[nodiscard]] std::string form_encode(std::string_view text);

// "name=value" pairs joined by "&", in the order given (callers that need sorted keys sort first).
// No leading "?"; no pairs give the empty string.
[[nodiscard]] std::string form_encode_pairs(std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace kivra
