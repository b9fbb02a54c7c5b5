/*
 * Parses an absolute URL of a scheme with an authority (http, https, ws, wss, ftp) by the URL
 * Standard's rules without a base URL, and fills a ParsedUrl with the serialised parts.
 * parse_absolute_url trims the text, reads the scheme and skips the slashes, then hands the
 * authority to parse_authority and the rest to parse_path_query_fragment. The host goes through
 * parse_host: bracketed text goes to the IPv6 parser and serialiser. Anything else is
 * percent-decoded, mapped by domain_to_ascii through libidn2 and checked for forbidden code
 * points. When it ends in a number it is read as IPv4. url_host_kind later classifies a host this
 * parser produced.
 */
#include "gateway/url.h"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace kivra::gateway {
namespace {

// ---- characters --------------------------------------------------------------------------------

constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition: c is a hex digit. Every caller tests is_ascii_hex_digit first, so the last line
// only sees 'A'..'F'.
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Always yields at least one part. An empty text gives one empty part, and a trailing separator
// gives a final empty part, as in "1.2." giving "1", "2", "", which the IPv4 code relies on.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// ---- percent-encoding ------------------------------------------------------------------------------

enum class EncodeSet { fragment, special_query, path, userinfo };

// Membership of an ASCII byte in a percent-encode set; bytes of non-ASCII code points are always encoded.
bool in_encode_set(unsigned char b, EncodeSet set) {
  // Bytes 0x00..0x1F and 0x7F and above are encoded in every set, so each byte of a multi-byte
  // UTF-8 sequence becomes its own %XX.
  if (b <= 0x1F || b > 0x7E) return true;  // the C0 control percent-encode set
  switch (set) {
    case EncodeSet::fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::special_query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
    case EncodeSet::path:
    case EncodeSet::userinfo: {
      const bool in_path = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '^' ||
                           b == '`' || b == '{' || b == '}';
      if (set == EncodeSet::path) return in_path;
      // The userinfo set is the path set plus / : ; = @ | and the range '['..']', which covers the
      // two brackets and the backslash.
      return in_path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= ']') ||
             b == '|';
    }
  }
  return true;
}

void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_encode_set(b, set)) {
    out.push_back(static_cast<char>(b));
    return;
  }
  // Hex is upper case, so a space in a path becomes "%20" and the byte 0xC3 becomes "%C3".
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}

std::string encode_all(std::string_view bytes, EncodeSet set) {
  std::string out;
  for (const char c : bytes) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A "%" without two hex digits after it is copied as is: "%41b%zz" decodes to "Ab%zz". The
    // output may hold any byte, NUL included, which parse_host checks afterwards.
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex_digit(bytes[i + 1]) &&
        is_ascii_hex_digit(bytes[i + 2])) {
      out.push_back(static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(bytes[i]);
  }
  return out;
}

// ---- IPv4 --------------------------------------------------------------------------------------

// Numbers beyond any valid address are held at this value, so arbitrarily long digit runs cannot
// overflow and still compare as too large.
constexpr std::uint64_t kNumberCeiling = std::uint64_t{1} << 40;

// The standard's IPv4 number parser: decimal, "0x"/"0X" hexadecimal, leading-"0" octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part, as between the dots of "1..2", is no number.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit = 0;
    if (radix == 16) {
      if (!is_ascii_hex_digit(c)) return std::nullopt;
      digit = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_ascii_digit(c) || static_cast<unsigned>(c - '0') >= radix) return std::nullopt;
      digit = static_cast<unsigned>(c - '0');
    }
    value = value * radix + digit;
    if (value > kNumberCeiling) value = kNumberCeiling;
  }
  return value;
}

// Whether a domain must be read as an IPv4 address: its last label (a final empty label ignored) is all
// digits or is a number in any form the IPv4 number parser takes.
bool ends_in_a_number(std::string_view domain) {
  // "a.1." drops its final empty label and finds "1". "." leaves one empty label, which is no
  // number. "a.0x1f" qualifies through the number parser, "a.0xg" does not.
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // At most four parts remain once one trailing empty part is dropped.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part may fill all the bytes left: 256 to the power (5 minus the part count), so 2^32
  // for one part and 256 for four. "127.1" gives (127 << 24) + 1, that is 127.0.0.1. Clamped
  // numbers always land at or over the limit.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// ---- IPv6 --------------------------------------------------------------------------------------

using Ipv6Address = std::array<std::uint16_t, 8>;

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  // piece is the index of the next of the eight 16-bit pieces to fill; compress is the piece index
  // where "::" stood, if any.
  Ipv6Address address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };

  // A leading ":" must begin "::", so ":1::" is refused.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    // A ":" here follows one already consumed after a piece (or the leading pair), so it completes
    // "::". A second "::" is refused.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!v4_piece) {
            v4_piece = number;
          } else if (*v4_piece == 0) {
            return std::nullopt;
          } else {
            v4_piece = *v4_piece * 10 + number;
          }
          if (*v4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A ":" right before the end, as in "1:", is refused.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      // Any other byte, a fifth hex digit included, is refused.
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // The pieces written after "::" move to the end, and the zeros they leave fill the gap: "1::2"
    // ends as 1, 0, 0, 0, 0, 0, 0, 2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialise_ipv6(const Ipv6Address& address) {
  std::optional<std::size_t> compress;
  // Starting at 1 means only a run of two or more zero pieces is compressed. The strict > keeps
  // the first of equally long runs.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // At the start, "::" is written whole; elsewhere the piece before has already written one
      // ":". So 1:0:0:0:0:0:0:2 serialises as "1::2" and 0:0:0:0:0:0:0:1 as "::1".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      // Leading zero nibbles are dropped but the last is always written, so a zero piece outside
      // the run prints "0".
      if (leading && nibble == 0 && shift != 0) continue;
      leading = false;
      out.push_back(kHex[nibble]);
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

// ---- domains -----------------------------------------------------------------------------------

bool is_forbidden_domain_code_point(unsigned char c) {
  // Checked on the result of domain to ASCII. NUL and the other C0 controls fall to the default
  // branch, and "%" left over after decoding is refused here.
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|': case 0x7F:
      return true;
    default:
      return c <= 0x1F;
  }
}

struct IdnFree {
  void operator()(char* p) const noexcept { idn2_free(p); }
};

// UTS #46 ToASCII with the URL Standard's non-strict options, through libidn2. `text` holds no NUL.
std::optional<std::string> idn_to_ascii(const std::string& text) {
  char* raw = nullptr;
  // Non-transitional processing with NFC applied to the input. Any return code other than IDN2_OK,
  // or no output, counts as failure.
  const int rc = idn2_to_ascii_8z(text.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  const std::unique_ptr<char, IdnFree> out(raw);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(out.get());
}

// The URL Standard's domain to ASCII (not strict). An all-ASCII domain is its ASCII lower case, which
// is what UTS #46 processing yields for it, provided every "xn--" label is a valid A-label: libidn2
// decodes such a label, checks the Unicode label it stands for and re-encodes it, so a label that does
// not come back as itself is refused. Only domains with non-ASCII characters are mapped by libidn2.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  if (domain.find('\0') != std::string::npos) return std::nullopt;  // a forbidden code point either way
  bool ascii = true;
  for (const char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;

  std::string result;
  if (ascii) {
    result.reserve(domain.size());
    for (const char c : domain) result.push_back(ascii_lower(c));
    // Each "xn--" label must come back from libidn2 unchanged. A label that libidn2 refuses or
    // rewrites refuses the whole domain.
    for (const auto label : split(result, '.')) {
      if (!label.starts_with("xn--")) continue;
      const auto reencoded = idn_to_ascii(std::string(label));
      if (!reencoded || *reencoded != label) return std::nullopt;
    }
  } else {
    auto mapped = idn_to_ascii(domain);
    if (!mapped) return std::nullopt;
    result = std::move(*mapped);
  }
  // An empty ASCII result names no host and is refused.
  if (result.empty()) return std::nullopt;
  return result;
}

// The host parser for URLs with a special scheme; returns the serialised host.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    // Text starting "[" must end with "]". The brackets are kept around the serialised IPv6
    // address.
    if (input.size() < 2 || !input.ends_with(']')) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialise_ipv6(*address) + "]";
  }
  // Percent escapes are decoded before mapping, so "EX%41MPLE.com" becomes "example.com", and an
  // escaped "." splits labels like a plain one.
  const std::string domain = percent_decode(input);
  // Invalid UTF-8 would decode to U+FFFD, which domain to ASCII refuses.
  if (!is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialise_ipv4(*address);
  }
  return ascii;
}

// ---- the URL parser ----------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // These are the five schemes with an authority; parse_absolute_url refuses every other scheme.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

// Dot segments also match their percent-encoded forms in any letter case, such as "%2E" and
// ".%2e".
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
         equals_ignoring_ascii_case(s, "%2e%2e");
}

// The part of the URL after its scheme and slashes: user information, host and port.
bool parse_authority(std::string_view authority, std::string_view scheme, ParsedUrl& url) {
  std::string_view host_and_port = authority;
  // The last "@" ends the user information, so in "a@b@host" the username is "a%40b". An empty
  // host after it is refused.
  if (const auto at_sign = authority.rfind('@'); at_sign != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at_sign);
    host_and_port = authority.substr(at_sign + 1);
    if (host_and_port.empty()) return false;
    // The first ":" splits name from password: "u:p:q" gives the password "p%3Aq".
    const auto colon = userinfo.find(':');
    url.username = encode_all(userinfo.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) url.password = encode_all(userinfo.substr(colon + 1), EncodeSet::userinfo);
  }

  // The host ends at the first ":" outside brackets.
  std::size_t host_end = host_and_port.size();
  bool inside_brackets = false;
  // Brackets hide the colons of an IPv6 literal.
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    const char c = host_and_port[i];
    if (c == ':' && !inside_brackets) {
      host_end = i;
      break;
    }
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  const auto host_text = host_and_port.substr(0, host_end);
  if (host_text.empty()) return false;
  auto host = parse_host(host_text);
  if (!host) return false;
  url.host = std::move(*host);

  if (host_end == host_and_port.size()) return true;
  const auto port_text = host_and_port.substr(host_end + 1);
  if (port_text.empty()) return true;  // "host:" names no port
  // Only digits are taken, checked against 65535 at every step, so "0080" is 80 and "65536" fails.
  std::uint64_t port = 0;
  for (const char c : port_text) {
    if (!is_ascii_digit(c)) return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return false;
  }
  if (port != default_port(scheme)) url.port = static_cast<std::uint16_t>(port);
  return true;
}

// Path, query and fragment of a special URL, from just after the authority.
void parse_path_query_fragment(std::string_view rest, ParsedUrl& url) {
  std::size_t p = 0;
  // Only the one slash that began the rest is skipped. "\" counts as "/" throughout, as for these
  // schemes.
  if (p < rest.size() && (rest[p] == '/' || rest[p] == '\\')) ++p;

  std::vector<std::string> segments;
  std::string buffer;
  while (true) {
    const int c = p < rest.size() ? static_cast<unsigned char>(rest[p]) : kEof;
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      const bool slash = c == '/' || c == '\\';
      // ".." drops the previous segment. When it or "." ends the path, an empty segment keeps the
      // trailing slash, so "/a/.." gives "/" and "/a/./" gives "/a/".
      if (is_double_dot_segment(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot_segment(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      ++p;
      if (slash) continue;
      break;
    }
    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
    ++p;
  }
  // An empty rest still yields one empty segment, so the path is never empty: at least "/".
  for (const auto& segment : segments) url.path += "/" + segment;

  // p passes the end only when the path ran to the end of the text, leaving no query and no
  // fragment.
  if (p == 0 || p > rest.size()) return;
  const char ended_by = rest[p - 1];
  auto remaining = rest.substr(p);
  // The query runs to the first "#". The fragment takes everything after it, further "#" included.
  if (ended_by == '?') {
    const auto hash = remaining.find('#');
    url.query = encode_all(remaining.substr(0, hash), EncodeSet::special_query);
    if (hash == std::string_view::npos) return;
    remaining = remaining.substr(hash + 1);
  } else if (ended_by != '#') {
    return;
  }
  url.fragment = encode_all(remaining, EncodeSet::fragment);
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  // Invalid UTF-8 is refused before anything else. Then leading and trailing controls and spaces
  // are trimmed, and every tab, LF and CR is removed.
  if (!is_valid_utf8(text)) return std::nullopt;
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  // Scheme: an ASCII letter, then letters, digits, "+", "-" or ".", then ":". Without a base URL
  // anything else is a failure.
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  ParsedUrl url;
  std::size_t p = 0;
  // Scheme letters are lower-cased, so "HTTPS:" reads as "https".
  while (p < input.size() && (is_ascii_alphanumeric(input[p]) || input[p] == '+' || input[p] == '-' || input[p] == '.')) {
    url.scheme.push_back(ascii_lower(input[p]));
    ++p;
  }
  if (p == input.size() || input[p] != ':') return std::nullopt;
  if (!default_port(url.scheme)) return std::nullopt;  // only the schemes with an authority
  ++p;

  // Any run of "/" and "\" introduces the authority of a special URL.
  while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;
  const std::string_view after_slashes = std::string_view(input).substr(p);
  // Worked example: "https:\\Example.COM:443/a/./b?q#f" gives scheme "https", host "example.com",
  // no port, path "/a/b", query "q" and fragment "f".
  const auto authority_end = after_slashes.find_first_of("/\\?#");
  const auto authority = after_slashes.substr(0, authority_end);
  if (!parse_authority(authority, url.scheme, url)) return std::nullopt;

  parse_path_query_fragment(
      authority_end == std::string_view::npos ? std::string_view{} : after_slashes.substr(authority_end), url);
  return url;
}

HostKind url_host_kind(std::string_view host) {
  if (host.starts_with('[')) return HostKind::ipv6;
  // A serialised domain never ends in a number: such hosts are read as IPv4 or refused.
  if (!host.empty() && ends_in_a_number(host)) return HostKind::ipv4;
  return HostKind::domain;
}

}  // namespace kivra::gateway
