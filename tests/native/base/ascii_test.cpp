#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kivra {
namespace {

TEST(Ascii, ChangesTheCaseOfTheTwentySixLettersAndOfNoOtherByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    const bool capital = b >= 'A' && b <= 'Z';
    const bool small = b >= 'a' && b <= 'z';
    EXPECT_EQ(ascii_lower(c), capital ? static_cast<char>(b + 32) : c);
    EXPECT_EQ(ascii_upper(c), small ? static_cast<char>(b - 32) : c);
  }
}

TEST(Ascii, ComparesLettersWithoutCaseAndEveryOtherByteExactly) {
  struct Case {
    std::string_view name;
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  constexpr Case kCases[] = {
      {"both empty", "", "", true},
      {"mixed case", "HtTpS", "https", true},
      {"media type", "Application/JSON", "application/json", true},
      {"a prefix is not equal", "https", "http", false},
      {"one letter differs", "pdf", "pdg", false},
      // Bytes one case bit apart that are not letters: folding by setting bit 0x20 would match these.
      {"@ and `", "@", "`", false},
      {"[ and {", "[", "{", false},
      {"^ and ~", "^", "~", false},
      {"digit and control", "0", "\x10", false},
      // Latin-1 and UTF-8 letters have no ASCII case: a locale-aware fold would match these.
      {"Latin-1 capital and small A umlaut", "\xC4", "\xE4", false},
      {"UTF-8 capital and small A umlaut", "\xC3\x84", "\xC3\xA4", false},
      {"same UTF-8 bytes", "caf\xC3\xA9", "CAF\xC3\xA9", true},
      {"embedded NUL", std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal);
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace kivra
