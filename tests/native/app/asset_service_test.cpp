/*
 * Checks how serve_asset resolves a request path against a path-sorted table of files. It tries an
 * exact match first, then the path with .html or /index.html added, and otherwise falls back to
 * the start page /index.html. Each result carries its content type and whether it is HTML. A table
 * without /index.html yields nothing for an unknown path, and every entry of the real embedded
 * table resolves to itself with all of its bytes.
 */
#include "app/asset_service.h"

#include <gtest/gtest.h>

#include <string>

namespace kivra::app {
namespace {

// Views a literal's characters as bytes, without the terminating null; the literal's static
// storage keeps each span valid for as long as the table exists.
std::span<const std::byte> bytes_of(const char* text) {
  return {reinterpret_cast<const std::byte*>(text), std::char_traits<char>::length(text)};
}

// A small table in the generated table's shape (sorted by path).
const AssetEntry kTable[] = {
    {"/brand.png", bytes_of("png")},
    {"/docs.html", bytes_of("docs")},
    {"/help/index.html", bytes_of("help")},
    {"/index.html", bytes_of("start")},
    {"/messenger.css", bytes_of("css")},
    {"/messenger/app.js", bytes_of("app")},
};

TEST(AssetService, ServesExactPathThenHtmlVariantsThenTheStartPage) {
  struct Case {
    const char* path;
    const char* served;
    const char* type;
    bool html;
  };
  // The uppercase path and the empty path also land on the start page, so matching is
  // case-sensitive, and no case here goes unanswered while /index.html is present.
  const Case cases[] = {
      {"/messenger/app.js", "/messenger/app.js", "text/javascript", false},
      {"/messenger.css", "/messenger.css", "text/css", false},
      {"/brand.png", "/brand.png", "image/png", false},
      {"/index.html", "/index.html", "text/html", true},
      {"/docs", "/docs.html", "text/html", true},
      {"/help", "/help/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"/missing/file.js", "/index.html", "text/html", true},
      {"/MESSENGER/APP.JS", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto served = serve_asset(kTable, c.path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, c.served);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->html, c.html);
  }
}

TEST(AssetService, NothingWithoutAStartPage) {
  const AssetEntry table[] = {{"/a.js", bytes_of("a")}};
  // /b.js misses, and with no /index.html to fall back on, the result is empty.
  EXPECT_FALSE(serve_asset(table, "/b.js").has_value());
}

TEST(AssetService, EmbeddedTableServesItsOwnFilesWithTheirBytes) {
  for (const auto& entry : embedded_assets()) {
    SCOPED_TRACE(std::string(entry.path));
    const auto served = serve_asset(embedded_assets(), entry.path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, entry.path);
    EXPECT_EQ(served->bytes.size(), entry.bytes.size());
  }
}

}  // namespace
}  // namespace kivra::app
