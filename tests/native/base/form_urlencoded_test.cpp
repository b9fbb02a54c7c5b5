/*
 * Checks form_encode, which keeps letters, digits and *-._ as they are, writes a space as + and
 * turns every other byte into %XX with uppercase hex, and form_encode_pairs, which joins key=value
 * pairs with & in the order given.
 */
#include "base/form_urlencoded.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivra {
namespace {

TEST(FormEncode, KeepsOnlyAlphanumericsAndStarHyphenDotUnderscore) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
  };
  // Multibyte UTF-8 is encoded byte by byte, so each byte gets its own %XX; a literal + must
  // become %2B, or it would read back as a space.
  constexpr Case cases[] = {
      {"", ""},
      {"AZaz09", "AZaz09"},
      {"*-._", "*-._"},
      {"c 1", "c+1"},
      {"+", "%2B"},
      {"~", "%7E"},
      {"!'()", "%21%27%28%29"},
      {"=&?#/%", "%3D%26%3F%23%2F%25"},
      {"\n\t", "%0A%09"},
      {std::string_view("\0", 1), "%00"},
      {"\x7F", "%7F"},
      {"\xC2\xA0", "%C2%A0"},               // U+00A0
      {"\xD0\x9F\xD1\x80", "%D0%9F%D1%80"},  // "Пр"
      {"\xE2\x80\xA8", "%E2%80%A8"},         // U+2028
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(form_encode(c.text), c.encoded);
  }
}

TEST(FormEncode, JoinsPairsInTheGivenOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_encode_pairs(Pairs{}), "");
  EXPECT_EQ(form_encode_pairs(Pairs{{"before_conversation_id", "c 1"}, {"limit", "40"}}),
            "before_conversation_id=c+1&limit=40");
  // An empty value still writes its = sign, and a hyphen in a value stays as it is.
  EXPECT_EQ(form_encode_pairs(Pairs{{"q", ""}, {"offset", "-3"}}), "q=&offset=-3");
  // Keys are encoded as well as values, so an = or & inside either cannot split the pair when the
  // text is read back.
  EXPECT_EQ(form_encode_pairs(Pairs{{"a b", "x=y&z"}}), "a+b=x%3Dy%26z");
}

}  // namespace
}  // namespace kivra
