/*
 * Maps a requested path to a packaged asset: serve_asset tries the path and its fallbacks in turn,
 * finds each by binary search over the path-sorted table, and labels the hit with a type taken
 * from its extension.
 */
#include "app/asset_service.h"

#include <algorithm>
#include <string>

namespace kivra::app {
namespace {

const AssetEntry* find_exact(std::span<const AssetEntry> assets, std::string_view path) {
  // The generated table is sorted by path.
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const AssetEntry& entry, std::string_view key) { return entry.path < key; });
  // lower_bound yields the first entry not below the key, so a request for "/a" can land on "/ab";
  // the equality check rejects it.
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash lies in a directory, as in "/v1.2/app", so that path has no
  // extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  const std::string_view extension = path.substr(dot);
  if (extension == ".html") return "text/html";
  if (extension == ".js") return "text/javascript";
  if (extension == ".css") return "text/css";
  if (extension == ".png") return "image/png";
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(std::span<const AssetEntry> assets, std::string_view path) {
  const std::string candidates[] = {std::string(path), std::string(path) + ".html", std::string(path) + "/index.html",
                                    "/index.html"};
  for (const auto& candidate : candidates) {
    if (const AssetEntry* entry = find_exact(assets, candidate)) {
      const auto type = content_type_for(entry->path);
      // The HTML flag follows the entry found, so a fallback to "/index.html" is sent as a page.
      return ServedAsset{entry->path, entry->bytes, type, type == "text/html"};
    }
  }
  return std::nullopt;
}

}  // namespace kivra::app
