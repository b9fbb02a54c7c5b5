/*
 * Checks is_valid_utf8 against well-formed and malformed bytes, and next_code_point, which decodes
 * one code point at an offset and moves the offset past it.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kivra {
namespace {

TEST(Utf8, AcceptsWellFormedTextAndRefusesEveryMalformedSequence) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    bool valid;
  };
  // The cases sit on the validator's edges: overlong forms, surrogates, values past the largest
  // code point, bytes that never lead a sequence, and sequences cut short at the end or by an
  // ASCII byte, some after eight plain ASCII bytes.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "abcdefghijklmnopq", true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"last before the surrogates", "\xED\x9F\xBF", true},
      {"non-ASCII after eight ASCII bytes", "abcdefgh\xD0\x96", true},
      {"lone continuation byte", "\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead byte", "\xF5\x80\x80\x80", false},
      {"FF byte", "\xFF", false},
      {"lead byte alone", "\xD0", false},
      {"truncated at the end", "abcdefgh\xE2\x82", false},
      {"continuation replaced by ASCII", "\xE2\x82" "A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8, DecodesCodePointsOneByOne) {
  const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80\xFF";
  std::size_t offset = 0;
  EXPECT_EQ(next_code_point(text, offset), U'a');
  EXPECT_EQ(next_code_point(text, offset), U'\u00E9');
  EXPECT_EQ(next_code_point(text, offset), U'\U0001F600');
  // The decoded code points take 1, 2 and 4 bytes, so the offset reaches 7, where the last byte
  // sits.
  EXPECT_EQ(offset, 7u);
  EXPECT_EQ(next_code_point(text, offset), std::nullopt);
  EXPECT_EQ(offset, 7u) << "an invalid byte leaves the offset where it was";
}

}  // namespace
}  // namespace kivra
