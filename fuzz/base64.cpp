// Strict base64 in both forms: every accepted text is the one text of its bytes, and every byte string
// comes back unchanged through its text.
#include <string_view>

#include "base/base64.h"
#include "fuzz_support.h"

using namespace kivra;
using kivra::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  if (auto bytes = decode_base64_standard(text)) {
    require(encode_base64_standard(*bytes) == text, "a standard text is the only text of its bytes");
  }
  if (auto bytes = decode_base64url(text)) {
    require(encode_base64url(*bytes) == text, "a base64url text is the only text of its bytes");
  }

  const std::string standard = encode_base64_standard(text);
  require(standard.size() == base64_standard_length(size), "the standard length is as promised");
  auto back = decode_base64_standard(standard);
  require(back && text_view(*back) == text, "bytes survive the standard form");
  auto url_back = decode_base64url(encode_base64url(text));
  require(url_back && text_view(*url_back) == text, "bytes survive the base64url form");

  // Written in pieces of a multiple of 3 bytes, the text is the text of the whole.
  std::string pieces(base64_standard_length(size), '\0');
  const std::size_t first = size / 2 / 3 * 3;
  encode_base64_standard_into(byte_view(text.substr(0, first)), pieces.data());
  encode_base64_standard_into(byte_view(text.substr(first)), pieces.data() + first / 3 * 4);
  require(pieces == standard, "a text written in pieces is the text of the whole");
  return 0;
}
