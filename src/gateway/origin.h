// The gateway origin: the one HTTPS origin (scheme, host, port) the program talks to, and the URL parser
// that reads it. URLs are parsed by the WHATWG URL Standard's basic URL parser (not RFC 3986), so a host
// comes out in the standard's normal form: ASCII lower case, internationalised names in their ASCII
// ("xn--") form, IPv4 addresses in dotted decimal whatever form they were written in (hex, octal,
// shorthand), IPv6 addresses compressed in lower case, and a port equal to the scheme's default dropped.
//
// Limits of this parser, all on the refusing side:
// - Only the schemes with an authority (http, https, ws, wss, ftp) are parsed; any other URL is refused.
// - Input must be valid UTF-8; a percent-encoded host must decode to valid UTF-8.
// - A host with non-ASCII characters is mapped and checked by libidn2, which adds DNS rules (labels of at
//   most 63 and names of at most 255 octets, no leading, trailing or doubled "--" hyphens) and IDNA2008's
//   refusal of symbols such as emoji; all-ASCII hosts are only lower-cased and checked, except that each
//   "xn--" label must decode and re-encode to itself through libidn2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kivra::gateway {

// The port of "https" when a URL names none.
inline constexpr std::uint16_t kHttpsDefaultPort = 443;

// A gateway origin as parsed: scheme "https", a serialised host and the port when it is not 443.
struct GatewayOrigin {
  std::string scheme;                 // always "https"
  std::string host;                   // serialised: a domain in ASCII, dotted IPv4, or "[" IPv6 "]"
  std::optional<std::uint16_t> port;  // absent when the URL named none or named the default

  friend bool operator==(const GatewayOrigin&, const GatewayOrigin&) = default;
};

// A URL as the URL Standard's parser leaves it, each part serialised (percent-encoded as the standard
// prescribes). `host` is present for every URL this parser accepts.
struct ParsedUrl {
  std::string scheme;                 // lower case
  std::string username;               // empty when none
  std::string password;               // empty when none
  std::optional<std::string> host;    // serialised host
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path;                   // "/" followed by the segments joined with "/"
  std::optional<std::string> query;   // without the "?"
  std::optional<std::string> fragment;  // without the "#"
};

enum class HostKind { domain, ipv4, ipv6 };

// Parses `text` as an absolute URL by the URL Standard (no base URL). Leading and trailing C0 controls
// and spaces are removed and tabs and line breaks dropped first, as the standard does. Refuses whatever
// the standard refuses, and everything outside the limits in this file's header.
[[nodiscard]] std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// True when `url` can be a gateway URL: scheme "https", a host, no explicit port 0, no user name and no
// password.
[[nodiscard]] bool is_https_gateway_url(const ParsedUrl& url);

// Reads a configured gateway origin. On top of the URL parse it holds the text to a narrow shape:
//  - the text before the first "://" is exactly "https" in any letter case;
//  - after "://", less one trailing "/", the text is not empty and holds no "#", "/", "?", "\" or "@";
//  - no control character (U+0000..U+001F, U+007F..U+009F) and no Unicode White_Space anywhere;
//  - the URL passes `is_https_gateway_url` and its path is exactly "/".
// Anything else is gateway_configuration_invalid.
[[nodiscard]] Result<GatewayOrigin> parse_gateway_origin(std::string_view text);

// The origin's ASCII serialisation: "https://" host, then ":" port only when the port is not 443.
// No trailing "/". This is the Origin header value and the input of the realm.
[[nodiscard]] std::string gateway_origin_header(const GatewayOrigin& origin);

// True when `url` (any absolute URL text, path and query included) parses, passes
// `is_https_gateway_url`, and has the configured origin's scheme, host and port (443 when unnamed).
[[nodiscard]] bool same_gateway_origin(const GatewayOrigin& configured, std::string_view url);

// The port to connect to: the explicit port, else 443.
[[nodiscard]] std::uint16_t effective_port(const GatewayOrigin& origin);

// What the serialised host is: a domain name, an IPv4 address or a bracketed IPv6 address.
[[nodiscard]] HostKind host_kind(const GatewayOrigin& origin);

// The host as a resolver or a certificate check wants it: an IPv6 address without its brackets,
// anything else unchanged.
[[nodiscard]] std::string_view bare_host(const GatewayOrigin& origin);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}  // namespace kivra::gateway
