/*
 * Tests wipe_secret and the WipeOnExit guard: wiping zeroes every element of strings, byte
 * vectors, word arrays or spans and keeps their size, and the guard does the same to its string
 * whenever its scope ends.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kivra {
namespace {

template <typename Range>
bool all_zero(const Range& range) {
  // decltype(v){} is the zero of the element type, so one helper serves chars, std::byte and
  // integer words alike.
  return std::all_of(std::begin(range), std::end(range), [](auto v) { return v == decltype(v){}; });
}

TEST(Secret, WipesEveryByteOfContainersOfAnyElementWidth) {
  std::string text = "Bearer abc.def.ghi";
  std::vector<std::byte> bytes(33, std::byte{0xA5});
  std::array<std::uint32_t, 4> words = {0xFFFFFFFF, 0x01020304, 0x80000000, 0x7};

  wipe_secret(text);
  wipe_secret(bytes);
  wipe_secret(words);

  EXPECT_EQ(text.size(), 18u);
  EXPECT_TRUE(all_zero(text));
  EXPECT_EQ(bytes.size(), 33u);
  EXPECT_TRUE(all_zero(bytes));
  EXPECT_TRUE(all_zero(words));
}

TEST(Secret, WipesOnlyTheBytesOfASpan) {
  std::array<std::uint16_t, 6> words = {1, 2, 3, 4, 5, 6};
  // subspan(2, 2) covers elements 2 and 3, so only those become zero, and the untouched neighbours
  // show nothing outside the span is written.
  wipe_secret(std::span<std::uint16_t>(words).subspan(2, 2));
  EXPECT_EQ(words, (std::array<std::uint16_t, 6>{1, 2, 0, 0, 5, 6}));
}

TEST(Secret, GuardWipesTheTextWhenItsScopeEndsEarly) {
  std::string token = "refresh-token";
  const auto use = [&token](bool leave_early) {
    const WipeOnExit wipe(token);
    if (leave_early) return 1;
    return 2;
  };
  EXPECT_EQ(use(true), 1);
  EXPECT_EQ(token.size(), 13u);
  EXPECT_TRUE(all_zero(token));

  std::string empty;
  { const WipeOnExit wipe(empty); }
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace kivra
