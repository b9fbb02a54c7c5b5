// Absolute URLs read by the WHATWG URL Standard's basic URL parser (not RFC 3986), so a host comes out
// in the standard's normal form: ASCII lower case, internationalised names in their ASCII ("xn--") form,
// IPv4 addresses in dotted decimal whatever form they were written in (hex, octal, shorthand), IPv6
// addresses compressed in lower case, and a port equal to the scheme's default dropped. The parser knows
// nothing of the gateway; the policy that decides which URLs the program talks to is in origin.h.
//
// Limits of this parser, all on the refusing side:
// - Only the schemes with an authority (http, https, ws, wss, ftp) are parsed; any other URL is refused.
// - There is no base URL: relative references are refused.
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

namespace kivra::gateway {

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

// What a host serialised by this parser is: a domain name, an IPv4 address in dotted decimal or an IPv6
// address in brackets.
[[nodiscard]] HostKind url_host_kind(std::string_view host);

}  // namespace kivra::gateway
