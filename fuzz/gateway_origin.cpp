// The URL parser and the gateway origin policy on top of it. A parsed URL, written back out, must
// parse to the same URL (the URL Standard's serialisation is idempotent), and an accepted origin's
// header form must read back as the same origin.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "gateway/origin.h"
#include "gateway/url.h"

using namespace kivra;
using kivra::fuzz::require;

namespace {

// Writes the URL back in the order scheme, userinfo, host, port, path, query, fragment. The "@" is
// added only when a username or password is non-empty, and the ":" only when there is a password,
// so an empty password after a username writes nothing. The path is appended with no separator of
// its own.
std::string serialise(const gateway::ParsedUrl& url) {
  std::string text = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    text += url.username;
    if (!url.password.empty()) text += ":" + url.password;
    text += "@";
  }
  // An absent host writes nothing here; the caller has already required a host for every accepted
  // URL.
  text += url.host.value_or("");
  if (url.port) text += ":" + std::to_string(*url.port);
  text += url.path;
  if (url.query) text += "?" + *url.query;
  if (url.fragment) text += "#" + *url.fragment;
  return text;
}

// Optional members compare presence as well as content, so an empty query "?" differs from no
// query at all.
bool same_url(const gateway::ParsedUrl& a, const gateway::ParsedUrl& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  // Round trip: parse, write back, and parse again; the second parse must give every field
  // unchanged.
  if (auto url = gateway::parse_absolute_url(text)) {
    require(url->host.has_value(), "every accepted URL has a host");
    const std::string written = serialise(*url);
    auto again = gateway::parse_absolute_url(written);
    require(again.has_value(), "a serialised URL parses");
    require(same_url(*url, *again), "a serialised URL parses to itself");
  }

  // The origin policy is tried on the same raw text whether or not the URL parser accepted it.
  auto origin = gateway::parse_gateway_origin(text);
  if (!origin) {
    require(origin.error() == Code::gateway_configuration_invalid, "an origin is refused with its code");
    return 0;
  }
  require(origin->scheme == "https" && !origin->host.empty(), "an origin is https with a host");
  require(origin->port != 443 && origin->port != 0, "the default port is dropped and port 0 refused");
  const std::string header = gateway::gateway_origin_header(*origin);
  auto reread = gateway::parse_gateway_origin(header);
  require(reread && *reread == *origin, "the header form reads back as the same origin");
  require(gateway::same_gateway_origin(*origin, header + "/v1/ws?x=1"), "a URL under the origin is on it");
  for (const char c : header) require(c > ' ' && c < 0x7f, "the header form is visible ASCII");
  return 0;
}
