/*
 * Checks is_safe_id against a table: only non-empty texts of at most 128 bytes made of ASCII
 * letters, digits, hyphens and underscores pass, and any other byte fails.
 */
#include "base/safe_id.h"

#include <gtest/gtest.h>

#include <string>

namespace kivra {
namespace {

TEST(SafeId, AcceptsOneTo128LettersDigitsHyphensAndUnderscores) {
  struct Case {
    std::string name;
    std::string text;
    bool safe;
  };
  // The length limit is checked from both sides, 128 passing and 129 failing, and the NUL case
  // gives its length so the NUL stays inside the string.
  const Case cases[] = {
      {"one letter", "c", true},
      {"mixed", "Chat_01-aZ9", true},
      {"only separators", "-_", true},
      {"128 bytes", std::string(128, 'x'), true},
      {"129 bytes", std::string(129, 'x'), false},
      {"empty", "", false},
      {"dot", "a.b", false},
      {"dot dot", "..", false},
      {"slash", "a/b", false},
      {"space", "a b", false},
      {"exclamation mark", "a!", false},
      {"percent", "a%20", false},
      {"plus", "a+b", false},
      {"NUL", std::string("a\0b", 3), false},
      {"non-ASCII letter", "\xC3\xA9", false},
      {"Cyrillic", "\xD1\x87\xD0\xB0\xD1\x82", false},
      {"line feed", "a\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_safe_id(c.text), c.safe);
  }
}

}  // namespace
}  // namespace kivra
