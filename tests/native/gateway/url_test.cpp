/*
 * Checks that parse_absolute_url splits and normalises absolute URLs as the URL standard does. The
 * cases cover dot-segment removal, the set of bytes percent-encoded in each of path, query,
 * fragment and user information, and the refusal of inputs with an empty host or no authority.
 */
#include "gateway/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kivra::gateway {
namespace {

TEST(UrlParser, SerialisesPathQueryAndFragmentAsTheStandardDoes) {
  struct Case {
    std::string_view input;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
  };
  // An empty query or fragment is kept as an empty string, distinct from none. Dot segments are
  // resolved, including percent-encoded ones, and never climb above the root. Backslashes count as
  // slashes, non-ASCII bytes are percent-encoded, and a malformed escape like %zz is left as
  // written. Only the first ? and # split the parts.
  const Case cases[] = {
      {"https://h", "/", std::nullopt, std::nullopt},
      {"https://h?", "/", "", std::nullopt},
      {"https://h#", "/", std::nullopt, ""},
      {"https://h/a/./b/../c", "/a/c", std::nullopt, std::nullopt},
      {"https://h/a/%2e%2E/b/.%2E", "/", std::nullopt, std::nullopt},
      {"https://h/a/..", "/", std::nullopt, std::nullopt},
      {"https://h/a\\b/", "/a/b/", std::nullopt, std::nullopt},
      {"https://h/a b\"<>`{}?x y'\"#f g`", "/a%20b%22%3C%3E%60%7B%7D", "x%20y%27%22", "f%20g%60"},
      {"https://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "/%C3%A9", "%C3%A9", "%C3%A9"},
      {"https://h/%zz?a=%2F", "/%zz", "a=%2F", std::nullopt},
      {"https://h/v1/chats?q=1?2#a#b", "/v1/chats", "q=1?2", "a#b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_absolute_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(UrlParser, KeepsUserInformationPercentEncoded) {
  // The last @ ends the user information and its first colon splits the name from the password, so
  // the earlier @ and the later colon are percent-encoded.
  const auto url = parse_absolute_url("https://a@b:c:d@h/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->username, "a%40b");
  EXPECT_EQ(url->password, "c%3Ad");
  EXPECT_EQ(url->host, "h");
  // User information followed by an empty host is refused, and so is a scheme without an
  // authority.
  EXPECT_FALSE(parse_absolute_url("https://user@/").has_value());
  EXPECT_FALSE(parse_absolute_url("mailto:someone@example.com").has_value());
}

}  // namespace
}  // namespace kivra::gateway
