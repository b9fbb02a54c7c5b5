// The asset service of the local origin: which packaged file answers a path, with which content type,
// and whether it is an HTML page (which is sent with the content security policy).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "app/asset_table.h"

namespace kivra::app {

struct ServedAsset {
  std::string_view path;  // the table entry that answered
  std::span<const std::byte> bytes;
  std::string_view content_type;
  bool html = false;
};

// Looks `path` up exactly, then `path` + ".html", then `path` + "/index.html", and last the start
// page "/index.html". Nothing only when the table has no start page either.
[[nodiscard]] std::optional<ServedAsset> serve_asset(std::span<const AssetEntry> assets, std::string_view path);

// The content type of a packaged file by its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

}  // namespace kivra::app
