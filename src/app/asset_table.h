// The embedded asset table: every file of ui/dist, generated into the program at build time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kivra::app {

struct AssetEntry {
  std::string_view path;             // from "/", e.g. "/messenger/app.js"
  std::span<const std::byte> bytes;  // stored uncompressed
};

// Every packaged asset, sorted by path.
[[nodiscard]] std::span<const AssetEntry> embedded_assets();

}  // namespace kivra::app
