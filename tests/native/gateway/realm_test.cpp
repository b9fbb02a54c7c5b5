/*
 * Checks that every accepted gateway origin yields a realm of one fixed length. Differently
 * written forms of the same origin must share one realm: a trailing slash, letter case, the
 * default port, and other ways of writing an address. The realm is therefore computed from the
 * parsed origin, not from the text it came from.
 */
#include "gateway/realm.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kivra::gateway {
namespace {

TEST(Realm, IsOriginAndTheSha256OfTheSerialisedOrigin) {
  struct Case {
    std::string_view origin;
    std::string_view realm;
  };
  const Case cases[] = {
      {"https://gateway.tovin.ru", "origin-b1f1bd1bbc5d3703ec0c64c11b1b3a9bee368f37951005441d98589b92a468ab"},
      {"https://gateway.tovin.ru/", "origin-b1f1bd1bbc5d3703ec0c64c11b1b3a9bee368f37951005441d98589b92a468ab"},
      {"HTTPS://Gateway.Tovin.RU:443/", "origin-b1f1bd1bbc5d3703ec0c64c11b1b3a9bee368f37951005441d98589b92a468ab"},
      {"https://127.0.0.1:8443", "origin-f376fb01ea06514b3c51c12cac5734e254a34900417e2b709c284a5081ffb139"},
      {"https://0x7f.1:08443/", "origin-f376fb01ea06514b3c51c12cac5734e254a34900417e2b709c284a5081ffb139"},
      {"https://[0:0::1]:443", "origin-1d4e85fd548d79e7135d4c083f5955216d715e698cf23ae8a054b5d4d3131de1"},
      {"https://пример.рф", "origin-0d8896630b4bda5a4071a6274a88a51de16761315af8e48d7f6c959d2134acdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // Every row must parse, since the realm is only defined for a parsed origin.
    const auto origin = parse_gateway_origin(c.origin);
    ASSERT_TRUE(origin.has_value());
    const auto realm = realm_for_origin(*origin);
    EXPECT_EQ(realm, c.realm);
    // The length check holds however long the origin text is.
    EXPECT_EQ(realm.size(), kRealmLength);
  }
}

}  // namespace
}  // namespace kivra::gateway
