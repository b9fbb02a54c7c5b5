// What the development gateway's routes see of one HTTP request and what they answer: plain records
// without a transport, so the whole service can be driven without a network by tests and benchmarks.
// Every error answer is a JSON body {"error": <snake_case code>}, as the program expects of its gateway.
#pragma once

#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivra::dev_gateway {

struct HttpRequest {
  std::string method;
  std::string target;                                       // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;

  // The first header named `name` (ASCII case ignored), if any.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // The target up to the first "?".
  [[nodiscard]] std::string_view path() const;
  // What follows the first "?"; empty when there is none.
  [[nodiscard]] std::string_view query() const;
};

struct HttpReply {
  unsigned status = 200;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
  // Large media are shared with the store instead of copied; when set it is the body.
  std::shared_ptr<const std::string> shared_body;
  std::vector<std::pair<std::string, std::string>> headers;  // written after Content-Type

  [[nodiscard]] std::string_view body_text() const { return shared_body ? std::string_view(*shared_body) : body; }
};

// Compact JSON with the keys in the order they were inserted.
[[nodiscard]] HttpReply json_reply(unsigned status, const boost::json::value& body);
[[nodiscard]] HttpReply error_reply(unsigned status, std::string_view code);
// 204 without a body.
[[nodiscard]] HttpReply no_content();
[[nodiscard]] HttpReply bytes_reply(std::string content_type, std::shared_ptr<const std::string> bytes);

// The pairs of an application/x-www-form-urlencoded text ("+" is a space, "%XX" a byte), or nothing when
// an escape is broken, a decoded text is not valid UTF-8, or a key repeats.
[[nodiscard]] std::optional<std::map<std::string, std::string, std::less<>>> parse_query(std::string_view query);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view text);

}  // namespace kivra::dev_gateway
