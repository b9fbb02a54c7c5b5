// The HTTP/1.1 request the exchange writes: a request as the gateway client builds it, and its head as
// it goes on the wire. The program adds Host and, with a body (or for POST, PUT and PATCH), the body
// length; nothing else.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gateway/operation.h"
#include "gateway/origin.h"

namespace kivra::gateway {

// A request ready to send.
struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string target;                            // path and query, beginning "/"
  std::string_view accept = kDefaultAccept;      // Accept header
  std::optional<std::string> authorization;      // the whole Authorization value ("Bearer ...")
  std::optional<std::string> origin;             // Origin header
  std::string content_type;                      // sent only with a body
  std::optional<std::span<const std::byte>> body;  // the bytes, unchanged; must outlive the exchange
};

// The request line, Host (with the origin's port when it has one), Accept, Authorization and Origin when
// given, Content-Type and Content-Length with a body (Content-Length 0 for a POST, PUT or PATCH
// without one), and the empty line. Nothing when the target is not visible ASCII beginning "/" or a field
// value holds a control character other than tab, so no field can end early or add another.
[[nodiscard]] std::optional<std::string> write_request_head(const GatewayOrigin& origin, const HttpRequest& request);

}  // namespace kivra::gateway
