#include "gateway/origin.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kivra::gateway {
namespace {

struct Accepted {
  std::string_view input;
  std::string_view serialised;
};

TEST(OriginParse, AcceptsOriginsInTheirNormalForm) {
  const Accepted cases[] = {
      {"https://gateway.tovin.ru", "https://gateway.tovin.ru"},
      {"https://gateway.tovin.ru/", "https://gateway.tovin.ru"},
      {"HTTPS://Gateway.Tovin.RU", "https://gateway.tovin.ru"},
      {"hTtPs://example.com:443", "https://example.com"},
      {"https://example.com:0443/", "https://example.com"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"https://example.com:008443/", "https://example.com:8443"},
      {"https://example.com:65535", "https://example.com:65535"},
      {"https://example.com:", "https://example.com"},
      {"https://example.com:/", "https://example.com"},
      {"https://example.com.", "https://example.com."},
      {"https://a_b$c.example", "https://a_b$c.example"},
      // IPv4 in every form the standard reads.
      {"https://127.0.0.1", "https://127.0.0.1"},
      {"https://0x7f.1", "https://127.0.0.1"},
      {"https://2130706433", "https://127.0.0.1"},
      {"https://0177.0.0.01", "https://127.0.0.1"},
      {"https://127.1:8443", "https://127.0.0.1:8443"},
      {"https://0X7F.0.0.1.", "https://127.0.0.1"},
      {"https://0x", "https://0.0.0.0"},
      {"https://192.168.0x100", "https://192.168.1.0"},
      {"https://1.2.65535", "https://1.2.255.255"},
      // IPv6: compressed, lower case, first longest zero run, embedded IPv4 accepted.
      {"https://[::1]", "https://[::1]"},
      {"https://[0:0:0:0:0:0:0:1]:8443/", "https://[::1]:8443"},
      {"https://[2001:DB8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]"},
      {"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]"},
      {"https://[1:0:2:3:4:5:6:7]", "https://[1:0:2:3:4:5:6:7]"},
      {"https://[1:2:3:4:5:6:7::]", "https://[1:2:3:4:5:6:7:0]"},
      {"https://[::ffff:192.168.0.1]", "https://[::ffff:c0a8:1]"},
      {"https://[0000:0000:0000:0000:0000:0000:0000:0000]:443", "https://[::]"},
      // Internationalised and percent-encoded names.
      {"https://пример.рф", "https://xn--e1afmkfd.xn--p1ai"},
      {"https://ПРИМЕР.РФ/", "https://xn--e1afmkfd.xn--p1ai"},
      {"https://XN--E1AFMKFD.xn--P1AI", "https://xn--e1afmkfd.xn--p1ai"},
      {"https://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84", "https://xn--e1afmkfd.xn--p1ai"},
      {"https://%65xample.com", "https://example.com"},
      {"https://%31%32%37.0.0.1", "https://127.0.0.1"},
      {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", "https://127.0.0.1"},  // full-width "127"
      {"https://\xEF\xBC\xA5\xEF\xBC\xB8" "ample.com", "https://example.com"},  // full-width "EX"
      {"https://exam\xC2\xADple.com", "https://example.com"},                // soft hyphen is dropped
      {"https://fa\xC3\x9F.de", "https://xn--fa-hia.de"},                    // ß kept (non-transitional)
      {"https://пример\xE3\x80\x82рф", "https://xn--e1afmkfd.xn--p1ai"},     // ideographic full stop
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto origin = parse_gateway_origin(c.input);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->scheme, "https");
    EXPECT_EQ(gateway_origin_header(*origin), c.serialised);
  }
}

TEST(OriginParse, RefusesWhatIsNotABareHttpsOrigin) {
  const std::string_view cases[] = {
      "",
      "http://example.com",
      "wss://example.com",
      "https:example.com",
      "https:/example.com",
      "httpss://example.com",
      "https\xE2\x80\x8B://example.com",  // zero-width space inside the scheme
      "https://",
      "https:///",
      "https:////",
      "https://example.com//",
      "https://example.com/path",
      "https://example.com/.",
      "https://example.com?",
      "https://example.com/?q=1",
      "https://example.com#",
      "https://example.com/#top",
      "https://example.com\\",
      "https://user@example.com",
      "https://user:secret@example.com",
      "https://@example.com",
      // Ports.
      "https://example.com:0",
      "https://example.com:00",
      "https://example.com:65536",
      "https://example.com:99999999999999999999",
      "https://example.com:8a",
      "https://example.com:-1",
      "https://example.com:443:443",
      // Controls and white space anywhere.
      " https://example.com",
      "https://example.com ",
      "https://exa mple.com",
      "https://example.com\t",
      "https://example.com\n",
      "https://example.com\r",
      "https://example.com\r\n",
      std::string_view("https://example.com\0", 20),
      "https://example.com\x7F",
      "https://example.com\xC2\x85",       // U+0085
      "https://example.com\xC2\xA0",       // U+00A0
      "https://example.com\xE1\x9A\x80",   // U+1680
      "https://example.com\xE2\x80\x8A",   // U+200A
      "https://example.com\xE2\x80\xA8",   // U+2028
      "https://example.com\xE2\x80\xAF",   // U+202F
      "https://example.com\xE3\x80\x80",   // U+3000
      // Hosts.
      "https://exa%20mple.com",
      "https://exa%2Fmple.com",
      "https://exa%40mple.com",
      "https://ex%ample.com",
      "https://%2541.com",
      "https://ex<ample.com",
      "https://ex|ample.com",
      "https://ex^ample.com",
      "https://%ff.com",
      "https://\xFF.com",
      "https://%00.com",
      "https://\xC2\xAD",  // maps to nothing
      "https://0x100000000",
      "https://4294967296",
      "https://256.0.0.1",
      "https://1.2.3.256",
      "https://1.2.3.4294967295",
      "https://1.256.3",
      "https://1.2.3.4.5",
      "https://09.0.0.1",
      "https://example.09",
      "https://example.0x",
      "https://example.123",
      "https://[::1",
      "https://[::1]x",
      "https://[::1]]",
      "https://::1",
      "https://[1:2:3:4:5:6:7:8:9]",
      "https://[1::2:3:4:5:6:7:8]",
      "https://[::1::]",
      "https://[1:2]",
      "https://[::1:]",
      "https://[12345::]",
      "https://[::127.0.0.01]",
      "https://[::1.2.3]",
      "https://[1:2:3:4:5:6:7:1.2.3.4]",
      "https://[::1%25eth0]",
      "https://[example.com]",
      "https://xn--zz",
      "https://xn--",
      "https://xn--h0afmkfd.example",  // decodes to upper case, which is not a valid label
      "https://a\xE2\x80\x8C" "b.пример",  // zero-width non-joiner without a virama
  };
  for (const auto input : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(input)));
    const auto origin = parse_gateway_origin(input);
    ASSERT_FALSE(origin.has_value()) << gateway_origin_header(*origin);
    EXPECT_EQ(origin.error(), Code::gateway_configuration_invalid);
  }
}

TEST(OriginParse, TrailingSlashAndDefaultPortGiveTheSameOrigin) {
  const auto plain = parse_gateway_origin("https://example.com");
  ASSERT_TRUE(plain.has_value());
  for (const auto variant : {"https://example.com/", "https://example.com:443", "HTTPS://EXAMPLE.COM:443/"}) {
    SCOPED_TRACE(variant);
    EXPECT_EQ(parse_gateway_origin(variant), plain);
  }
  EXPECT_FALSE(plain->port.has_value());
}

TEST(OriginSameOrigin, ComparesSchemeHostAndPortOfAnyUrl) {
  const auto configured = parse_gateway_origin("https://gateway.example:8443");
  ASSERT_TRUE(configured.has_value());
  struct Case {
    std::string_view url;
    bool same;
  };
  const Case cases[] = {
      {"https://gateway.example:8443/v1/chats?limit=20#x", true},
      {"https://GATEWAY.example:08443/v1", true},
      {"  https://gateway.example:8443/healthz \n", true},
      {"https://gate\tway.example:8443/", true},
      {"https:gateway.example:8443/v1", true},
      {"https:\\\\gateway.example:8443\\v1", true},
      {"https://gateway.example/v1", false},
      {"https://gateway.example:443/v1", false},
      {"http://gateway.example:8443/v1", false},
      {"wss://gateway.example:8443/v1/ws", false},
      {"https://gateway.example.:8443/", false},
      {"https://user@gateway.example:8443/", false},
      {"https://:secret@gateway.example:8443/", false},
      {"https://gateway.example:8443@evil.example/", false},
      {"https://evil.example\\@gateway.example:8443/", false},
      {"https://gateway.example:8443:1/", false},
      {"https://gateway.example:0/", false},
      {"/v1/chats", false},
      {"gateway.example:8443", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.url)));
    EXPECT_EQ(same_gateway_origin(*configured, c.url), c.same);
  }

  const auto loopback = parse_gateway_origin("https://127.0.0.1");
  ASSERT_TRUE(loopback.has_value());
  EXPECT_TRUE(same_gateway_origin(*loopback, "https://0x7f000001:443/healthz"));
  EXPECT_FALSE(same_gateway_origin(*loopback, "https://127.0.0.1:8443/healthz"));
}

TEST(OriginGatewayUrl, TakesOnlyHttpsUrlsWithoutUserInformationOrPortZero) {
  struct Case {
    std::string_view url;
    bool gateway;
  };
  const Case cases[] = {
      {"https://h/", true},
      {"https://h:8443/v1?q#f", true},
      {"https://a@b:c:d@h/", false},
      {"https://:secret@h/", false},
      {"https://h:0/", false},
      {"http://h/", false},
      {"wss://h/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = parse_absolute_url(c.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(is_https_gateway_url(*url), c.gateway);
  }
}

TEST(OriginHost, TellsDomainsFromAddresses) {
  struct Case {
    std::string_view origin;
    HostKind kind;
    std::string_view bare;
  };
  const Case cases[] = {
      {"https://localhost", HostKind::domain, "localhost"},
      {"https://xn--e1afmkfd.xn--p1ai", HostKind::domain, "xn--e1afmkfd.xn--p1ai"},
      {"https://127.1", HostKind::ipv4, "127.0.0.1"},
      {"https://[::1]:8443", HostKind::ipv6, "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const auto origin = parse_gateway_origin(c.origin);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(host_kind(*origin), c.kind);
    EXPECT_EQ(bare_host(*origin), c.bare);
  }
}

}  // namespace
}  // namespace kivra::gateway
