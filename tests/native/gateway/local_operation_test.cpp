/*
 * Checks the locally built registration offer. It must have exactly the keys text, text_en and
 * version, in that order, and a fixed version string. Each of the two texts must split on blank
 * CRLF lines into six non-empty paragraphs, with no inner line break, no space at either edge, and
 * valid UTF-8.
 */
#include "gateway/local_operation.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace kivra::gateway {
namespace {

TEST(RegistrationOffer, IsSixParagraphsInEachLanguage) {
  const auto offer = build_registration_offer();
  std::vector<std::string_view> keys;
  for (const auto& member : offer) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"text", "text_en", "version"}));
  EXPECT_EQ(offer.at("version").as_string(), "registration-liability-rf-2026-05-04-v1");
  for (const char* key : {"text", "text_en"}) {
    SCOPED_TRACE(key);
    const std::string_view text = offer.at(key).as_string();
    std::vector<std::string_view> paragraphs;
    // Splits on the four-byte CRLF pair and steps past it. The last piece runs to the end, so a
    // text ending in the separator yields an empty sixth piece, which the emptiness check rejects.
    for (std::size_t from = 0;;) {
      const auto end = text.find("\r\n\r\n", from);
      paragraphs.push_back(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
      if (end == std::string_view::npos) break;
      from = end + 4;
    }
    ASSERT_EQ(paragraphs.size(), 6u);
    for (const auto paragraph : paragraphs) {
      EXPECT_FALSE(paragraph.empty());
      EXPECT_EQ(paragraph.find_first_of("\r\n"), std::string_view::npos);  // no stray line break
      EXPECT_NE(paragraph.front(), ' ');
      EXPECT_NE(paragraph.back(), ' ');
    }
    EXPECT_TRUE(is_valid_utf8(text));
  }
}

}  // namespace
}  // namespace kivra::gateway
