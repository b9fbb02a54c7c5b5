/*
 * Checks that each Code from 0 through internal_error has a nonempty text that code_from_text maps
 * back to it, and that name lookup is case-sensitive.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kivra {
namespace {

TEST(ErrorCodes, TextRoundTripsForEveryCode) {
  for (int i = 0; i <= static_cast<int>(Code::internal_error); ++i) {
    const auto code = static_cast<Code>(i);
    const auto text = code_text(code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(code_from_text(text), code) << text;
  }
  EXPECT_EQ(code_text(Code::local_window_required), "local_window_required");
  EXPECT_EQ(code_from_text("Local_window_required"), std::nullopt);
}

}  // namespace
}  // namespace kivra
