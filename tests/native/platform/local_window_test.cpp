/*
 * Checks is_local_app_url against a table of URLs, each paired with its expected verdict. Only the
 * app's own scheme with the exact host counts as local, with no user or password part and no port
 * other than an empty one.
 */
#include "platform/local_window.h"

#include <gtest/gtest.h>

namespace kivra::platform {
namespace {

TEST(LocalUrl, AcceptsOnlyOurSchemeAndHostWithoutPortOrCredentials) {
  struct Case {
    const char* url;
    bool local;
  };
  // The false rows are near misses. They use another scheme, a single colon or an empty authority,
  // a suffix or prefix on the host, whitespace before the path, or no URL at all.
  const Case cases[] = {
      {"kivra://kivra.localhost/index.html", true},
      {"kivra://kivra.localhost/", true},
      {"kivra://kivra.localhost", true},
      {"kivra://kivra.localhost/messenger/app.js?x=1#top", true},
      {"KIVRA://kivra.localhost/index.html", true},  // the scheme is case-insensitive, as a URL parser reads it
      {"kivra://kivra.localhost:/index.html", true},  // an empty port is no port
      {"kivra://kivra.localhost:80/index.html", false},
      {"kivra://kivra.localhost:0/", false},
      {"kivra://Kivra.localhost/", false},  // the host is compared byte for byte
      {"kivra://kivra.localhost.evil/", false},
      {"kivra://evil.localhost/", false},
      {"kivra://user@kivra.localhost/", false},
      {"kivra://user:pw@kivra.localhost/", false},
      {"kivra://:pw@kivra.localhost/", false},
      {"kivra://evil@kivra.localhost@x/", false},
      {"https://kivra.localhost/index.html", false},
      {"http://kivra.localhost/index.html", false},
      {"kivra:kivra.localhost/index.html", false},
      {"kivra:///index.html", false},
      {"kivra://kivra.localhost /", false},
      {"kivra://kivra.localhost\t/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the URL to any failure, so a broken row can be named without stopping
    // the loop.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_local_app_url(c.url), c.local);
  }
}

}  // namespace
}  // namespace kivra::platform
