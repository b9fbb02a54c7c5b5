/*
 * Tests base64 encoding and decoding in the padded standard alphabet and the unpadded URL
 * alphabet. Each reference vector is checked both ways in both alphabets, decoding must refuse any
 * text that is not exactly what the encoder would produce, and the standard decoder can also
 * report the decoded size and write into a buffer whole or in pieces. A final test round-trips
 * every byte value at each group offset.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivra {
namespace {

// Turns decoded bytes into a std::string so results compare against the table's text, while a
// failed decode stays nullopt.
std::optional<std::string> as_string(const std::optional<std::vector<std::byte>>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string(text_view(*bytes));
}

// RFC 4648 section 10, plus bytes that use the two alphabet-specific symbols.
struct Vector {
  std::string_view bytes;
  std::string_view standard;
  std::string_view url;
};
// Each row gives the raw bytes, their padded standard text and their unpadded URL text.
constexpr Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xFB\xFF", "+/8=", "-_8"},
    {"\xFB\xEF\xBE", "++++", "----"},
    {"\xFF\xFF\xFF", "////", "____"},
    {std::string_view("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
};

TEST(Base64Standard, EncodesAndDecodesTheReferenceVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(encode_base64_standard(v.bytes), v.standard);
    EXPECT_EQ(as_string(decode_base64_standard(v.standard)), std::string(v.bytes));
  }
}

TEST(Base64Url, EncodesAndDecodesTheReferenceVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.url);
    EXPECT_EQ(encode_base64url(v.bytes), v.url);
    EXPECT_EQ(as_string(decode_base64url(v.url)), std::string(v.bytes));
  }
}

TEST(Base64Standard, RefusesEveryNonCanonicalText) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  constexpr Case cases[] = {
      {"padding missing", "Zg"},
      {"padding short", "Zg="},
      {"padding too long", "Zg==="},
      {"three padding characters", "Z==="},
      {"only padding", "===="},
      {"stray bits before two padding characters", "QR=="},
      {"stray bits before one padding character", "Zm9="},
      {"padding in the middle", "Zg==Zm9v"},
      {"padding between symbols", "Z=g="},
      {"padding first", "=Zg="},
      {"line break", "Zm9v\nYmFy"},
      {"trailing line break", "Zm9v\n"},
      {"space", "Zm9v YmFy"},
      {"leading space", " Zm9v"},
      {"url alphabet minus", "-_8="},
      {"url alphabet underscore", "__8="},
      {"non-ASCII", "Zm9\xC3\xA9"},
      {"NUL", std::string_view("Zm9\0", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_base64_standard(c.text), std::nullopt);
    std::byte out[8];
    const auto size = base64_standard_decoded_size(c.text);
    // The check passes when the size is refused, when it exceeds the 8-byte buffer, or when
    // decoding into the buffer fails; only a text that decodes into out breaks it.
    EXPECT_FALSE(size && *size <= sizeof out && decode_base64_standard_into(c.text, out));
  }
  // QQ== is the canonical form of the refused QR==, whose second symbol carries low bits that the
  // padding discards.
  EXPECT_EQ(as_string(decode_base64_standard("QQ==")), "A");
}

TEST(Base64Url, RefusesPaddingForeignSymbolsAndStrayBits) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  constexpr Case cases[] = {
      {"padding", "Zg=="},
      {"one padding character", "Zm8="},
      {"length 1 modulo 4", "Z"},
      {"length 5", "Zm9vY"},
      {"stray bits in two symbols", "Zh"},
      {"stray bits in three symbols", "Zm9"},
      {"standard plus", "+/8"},
      {"dot", "Zm9v.mFy"},
      {"space", "Zm 9v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_base64url(c.text), std::nullopt);
  }
}

TEST(Base64Standard, DecodesIntoABufferWholeOrInPieces) {
  const std::string text = encode_base64_standard("a longer text of several groups!");
  const auto size = base64_standard_decoded_size(text);
  // The text is 32 bytes long, encoding to 11 groups, or 44 characters with one padding character.
  ASSERT_EQ(size, 32u);
  std::string whole(*size, '\0');
  ASSERT_TRUE(decode_base64_standard_into(text, reinterpret_cast<std::byte*>(whole.data())));
  EXPECT_EQ(whole, "a longer text of several groups!");
  std::string pieces(*size, '\0');
  auto* out = reinterpret_cast<std::byte*>(pieces.data());
  // The first 12 characters are 3 whole groups and decode to 9 bytes, so the second piece is
  // written at out + 9; a split must fall on a 4-character group boundary.
  ASSERT_TRUE(decode_base64_standard_into(std::string_view(text).substr(0, 12), out));
  ASSERT_TRUE(decode_base64_standard_into(std::string_view(text).substr(12), out + 9));
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(base64_standard_decoded_size("Zg=="), 1u);
  EXPECT_EQ(base64_standard_decoded_size("Zm8="), 2u);
  // Three characters are not a whole padded group, so no size is given.
  EXPECT_EQ(base64_standard_decoded_size("Zm9"), std::nullopt);
}

TEST(Base64, EveryByteValueRoundTripsAtEveryGroupOffset) {
  std::vector<std::byte> bytes;
  // Since 7 is odd, (i * 7 + 3) & 0xFF runs through all 256 byte values over the first 256
  // indices, for example 3, 10, 17 for i = 0, 1, 2.
  for (int i = 0; i < 256 + 3; ++i) bytes.push_back(static_cast<std::byte>((i * 7 + 3) & 0xFF));
  // Lengths 256, 257 and 258 leave remainders 1, 2 and 0 after dividing by 3, so every way a final
  // group can end is covered.
  for (std::size_t length = 256; length < bytes.size(); ++length) {
    const std::span<const std::byte> input(bytes.data(), length);
    const std::vector<std::byte> expected(input.begin(), input.end());
    const std::string standard = encode_base64_standard(input);
    EXPECT_EQ(standard.size(), base64_standard_length(length));
    EXPECT_EQ(decode_base64_standard(standard), expected);
    EXPECT_EQ(decode_base64url(encode_base64url(input)), expected);
  }
}

}  // namespace
}  // namespace kivra
