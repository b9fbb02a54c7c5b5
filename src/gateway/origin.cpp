/*
 * Reads, serialises and compares the gateway origin. parse_gateway_origin screens the raw text
 * code point by code point and by a fixed textual shape before the URL parser reads it, then keeps
 * only scheme, host and port. The comparison functions parse request URLs with the same parser and
 * compare them with the stored origin, filling in port 443 where either side names none.
 */
#include "gateway/origin.h"

#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"

namespace kivra::gateway {
namespace {

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Unicode White_Space (PropList.txt).
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_https_gateway_url(const ParsedUrl& url) {
  return url.scheme == "https" && url.host.has_value() && url.port != std::uint16_t{0} && url.username.empty() &&
         url.password.empty();
}

Result<GatewayOrigin> parse_gateway_origin(std::string_view text) {
  constexpr auto refused = Code::gateway_configuration_invalid;
  // next_code_point advances i; a malformed UTF-8 sequence yields nothing and the whole text is
  // refused.
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = next_code_point(text, i);
    if (!cp || is_control(*cp) || is_white_space(*cp)) return fail(refused);
  }

  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return fail(refused);
  if (!equals_ignoring_ascii_case(text.substr(0, separator), "https")) return fail(refused);

  auto authority = text.substr(separator + 3);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.empty() || authority.find_first_of("#/?\\@") != std::string_view::npos) return fail(refused);

  auto url = parse_absolute_url(text);
  if (!url || !is_https_gateway_url(*url) || url->path != "/") return fail(refused);
  return GatewayOrigin{std::move(url->scheme), std::move(*url->host), url->port};
}

std::string gateway_origin_header(const GatewayOrigin& origin) {
  std::string out = origin.scheme + "://" + origin.host;
  if (origin.port) out += ":" + std::to_string(*origin.port);
  return out;
}

bool same_gateway_origin(const GatewayOrigin& configured, std::string_view url) {
  const auto parsed = parse_absolute_url(url);
  return parsed && same_gateway_origin(configured, *parsed);
}

bool same_gateway_origin(const GatewayOrigin& configured, const ParsedUrl& url) {
  if (!is_https_gateway_url(url)) return false;
  // Both sides default to 443, so an origin stored without a port equals a URL that names none.
  return url.scheme == configured.scheme && *url.host == configured.host &&
         url.port.value_or(kHttpsDefaultPort) == effective_port(configured);
}

std::uint16_t effective_port(const GatewayOrigin& origin) { return origin.port.value_or(kHttpsDefaultPort); }

HostKind host_kind(const GatewayOrigin& origin) { return url_host_kind(origin.host); }

std::string_view bare_host(const GatewayOrigin& origin) {
  std::string_view host = origin.host;
  // "[::1]" becomes "::1"; the size check keeps a lone "[" from being read as a pair.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace kivra::gateway
