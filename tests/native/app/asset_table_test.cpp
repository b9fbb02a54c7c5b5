/*
 * Checks that the generated embedded asset table is non-empty and sorted by path, and that it
 * holds a start page /index.html with at least one byte.
 */
#include "app/asset_table.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kivra::app {
namespace {

TEST(EmbeddedAssets, HoldTheStartPageSortedByPath) {
  const auto assets = embedded_assets();
  ASSERT_FALSE(assets.empty());
  EXPECT_TRUE(std::is_sorted(assets.begin(), assets.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));
  const auto it = std::find_if(assets.begin(), assets.end(), [](const AssetEntry& e) { return e.path == "/index.html"; });
  ASSERT_NE(it, assets.end());
  EXPECT_GT(it->bytes.size(), 0u);
}

}  // namespace
}  // namespace kivra::app
