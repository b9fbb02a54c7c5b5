/*
 * Builds the wire text of an HTTP/1.1 request head from an HttpRequest and the gateway origin. If
 * the target or any header value could break the framing, nothing is returned. Both checks run
 * before any text is built, so a refused request leaves no partial head. add_field writes each
 * header as name, ": ", value and CRLF, and the head ends with one empty line.
 */
#include "gateway/request_head.h"

#include <algorithm>

namespace kivra::gateway {
namespace {

// A request target of visible ASCII, beginning "/".
bool is_request_target(std::string_view target) {
  if (!target.starts_with('/')) return false;
  // Only bytes 0x21..0x7E pass. A space would end the target inside the request line, and bytes of
  // 0x80 and above fail whether char is signed or not.
  return std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// A field value without control characters (tab allowed).
bool is_field_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x80 and above pass. CR, LF and the other controls do not, so no value can end its
    // line early.
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

void add_field(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  head += value;
  head += "\r\n";
}

}  // namespace

std::optional<std::string> write_request_head(const GatewayOrigin& origin, const HttpRequest& request) {
  if (!is_request_target(request.target) || !is_field_value(request.accept) ||
      !is_field_value(request.content_type) || (request.authorization && !is_field_value(*request.authorization)) ||
      (request.origin && !is_field_value(*request.origin))) {
    return std::nullopt;
  }
  // Reserved whole, so the text holding the token is never reallocated (and left behind unwiped).
  std::string head;
  head.reserve(256 + request.target.size() + origin.host.size() + request.accept.size() +
               request.content_type.size() + (request.authorization ? request.authorization->size() : 0) +
               (request.origin ? request.origin->size() : 0));
  head += method_text(request.method);
  head += ' ';
  head += request.target;
  head += " HTTP/1.1\r\n";
  std::string host = origin.host;
  // The port is appended only when the origin carries one: host "gw.example" with port 8443 gives
  // "Host: gw.example:8443".
  if (origin.port) host += ":" + std::to_string(*origin.port);
  add_field(head, "Host", host);
  add_field(head, "Accept", request.accept);
  if (request.authorization) add_field(head, "Authorization", *request.authorization);
  if (request.origin) add_field(head, "Origin", *request.origin);
  if (request.body) {
    // A body of zero bytes still sends "Content-Length: 0". An empty content_type sends no
    // Content-Type line.
    if (!request.content_type.empty()) add_field(head, "Content-Type", request.content_type);
    add_field(head, "Content-Length", std::to_string(request.body->size()));
  } else if (request.method == HttpMethod::post || request.method == HttpMethod::put ||
             request.method == HttpMethod::patch) {
    add_field(head, "Content-Length", "0");
  }
  head += "\r\n";
  return head;
}

}  // namespace kivra::gateway
