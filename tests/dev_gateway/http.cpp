/*
 * Gives the gateway's request and reply records their helpers: header lookup and a path/query
 * split of the target, builders for JSON, empty and shared-byte replies, and a strict decoder for
 * query strings. parse_query splits the text on "&" and "=", passes each half through form_decode,
 * and form_decode percent-decodes and then checks the result with valid_utf8. A single bad pair,
 * or a repeated key, rejects the whole query.
 */
#include "dev_gateway/http.h"

#include <boost/json/object.hpp>

#include "base/ascii.h"
#include "base/json_write.h"

namespace kivra::dev_gateway {

namespace {

// Either letter case is accepted; -1 lets the caller reject a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // An escape needs two more characters. For "a%4" (size 3, i = 1), i + 2 is 3, so the text is
      // rejected; "%41" at i = 0 decodes to one byte.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  // The check runs after decoding, because escapes can produce any byte: "%C3%A9" passes as one
  // two-byte character, while "%FF" fails.
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // A linear scan, so when a name repeats the first one sent wins.
    if (equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view HttpRequest::path() const {
  const std::string_view whole = target;
  // With no "?", find gives npos and substr returns the whole target.
  return whole.substr(0, whole.find('?'));
}

std::string_view HttpRequest::query() const {
  const std::string_view whole = target;
  const auto mark = whole.find('?');
  return mark == std::string_view::npos ? std::string_view() : whole.substr(mark + 1);
}

HttpReply json_reply(unsigned status, const boost::json::value& body) {
  HttpReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = serialize_compact(body);
  return reply;
}

HttpReply error_reply(unsigned status, std::string_view code) {
  return json_reply(status, boost::json::object{{"error", code}});
}

HttpReply no_content() {
  HttpReply reply;
  reply.status = 204;
  return reply;
}

HttpReply bytes_reply(std::string content_type, std::shared_ptr<const std::string> bytes) {
  HttpReply reply;
  reply.content_type = std::move(content_type);
  reply.shared_body = std::move(bytes);
  return reply;
}

std::optional<std::map<std::string, std::string, std::less<>>> parse_query(std::string_view query) {
  std::map<std::string, std::string, std::less<>> pairs;
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    // Empty pieces, as in "a=1&&b=2" or after a trailing "&", are skipped. A piece without "="
    // becomes a key with an empty value.
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    auto key = form_decode(pair.substr(0, equals));
    auto value = form_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!key || !value) return std::nullopt;
    // A repeated key, as in "a=1&a=2", rejects the whole query rather than keeping either value.
    if (!pairs.emplace(std::move(*key), std::move(*value)).second) return std::nullopt;
  }
  return pairs;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t point = 0;
    if ((byte & 0xE0) == 0xC0) {
      length = 2;
      point = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      point = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      point = byte & 0x07;
    } else {
      return false;
    }
    // A lead byte whose sequence runs past the end of the text is invalid.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // smallest[length] is the lowest code point that needs that many bytes, so overlong forms
    // fail: the two bytes C0 80 decode to 0, which is below 0x80.
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace kivra::dev_gateway
