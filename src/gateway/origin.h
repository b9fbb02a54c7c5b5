// The gateway origin: the one HTTPS origin (scheme, host, port) the program talks to, and the rules that
// hold a configured origin and every request URL to it. URLs are read by the URL Standard's parser
// (url.h), so hosts are compared in their normal form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gateway/url.h"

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
// The same for a URL already parsed (so that a caller that goes on with it parses it once).
[[nodiscard]] bool same_gateway_origin(const GatewayOrigin& configured, const ParsedUrl& url);

// The port to connect to: the explicit port, else 443.
[[nodiscard]] std::uint16_t effective_port(const GatewayOrigin& origin);

// What the serialised host is: a domain name, an IPv4 address or a bracketed IPv6 address.
[[nodiscard]] HostKind host_kind(const GatewayOrigin& origin);

// The host as a resolver or a certificate check wants it: an IPv6 address without its brackets,
// anything else unchanged.
[[nodiscard]] std::string_view bare_host(const GatewayOrigin& origin);

}  // namespace kivra::gateway
