// The HTTPS exchange with the gateway: carries one request to the configured origin and turns whatever
// comes back into a `GatewayReply` or an error code. Nothing else in the program talks HTTP to the
// gateway.
//
// Promises:
// - At most `kGatewayRequestSlots` exchanges run at once in the process; a caller waits at most 3 seconds
//   for a slot ("gateway_busy", nothing sent). The slot is held until the reply is mapped, or until the
//   caller abandons the exchange (cancels the awaiting coroutine), which closes the connection and gives
//   the slot back.
// - HTTPS only, TLS 1.2 or newer, the peer's chain and its host name or IP address verified (SNI for host
//   names); no proxy (proxy variables of the environment are never read), no redirect followed (a 3xx
//   status is "gateway_redirect_denied" and its body is not read), no retry, no Referer, no cookies.
// - Time limits, started once the slot is held: 3 seconds to connect (name resolution, TCP to every
//   address of the host, TLS; "gateway_unreachable"), 8 seconds from the start until the reply head, and
//   then between pieces of the body, 20 seconds for the whole exchange ("gateway_unavailable"). Interim
//   replies (1xx other than 101) are skipped on the way to the final reply head, within its time limit.
//   The whole-exchange limit covers the work on the body too (checking, writing, encoding): a body still
//   worked on when it runs out fails like one still arriving, and its slot is given back then, whatever
//   work the helpers still have under way. The work on the lane is linear in the body's size and the
//   limit is looked at after each piece's work and after what follows the last piece, so an exchange
//   outlives it by one such step at most.
// - Reply bodies are capped by kind and status (`reply_body_cap`): a declared length over the cap is
//   refused before any of the body is read, and the bytes are counted again while they arrive, chunked
//   or not ("response_too_large"). Memory per exchange is bounded by the cap.
// - A status outside 200..299 is a reply, not a failure: its body becomes a `GatewayErrorBody`.
// - Connections are kept for reuse (at most one idle connection per slot) only after a reply was read
//   completely under keep-alive; before reuse the client checks that the peer has not closed it. A
//   request is never sent twice.
//
// The exchange is split by job: connecting (connector.h), the kept connections (connection_pool.h), the
// request head (request_head.h), the body buffers (reply_body.h) and what a reply means (reply_mapping.h);
// this file runs one exchange through them. Every function here is asynchronous and must run in a task
// of the runtime (on its lane): the time limits end the connection's operations from the task's own
// executor. References passed to them must stay valid until the returned awaitable has completed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "base/mapped_memory.h"
#include "base/result.h"
#include "gateway/configuration.h"
#include "gateway/http_client.h"
#include "gateway/operation.h"
#include "gateway/prepare.h"
#include "gateway/reply_mapping.h"
#include "gateway/request_head.h"

namespace kivra::gateway {

// One reply of the gateway, or of an operation answered locally (status 200).
struct GatewayReply {
  std::uint16_t status = 200;
  boost::json::value body;
  // A success read as text (`PreparedRequest::body_as_text`): a json body checked and written with
  // every object's keys in ascending order, or a binary body's `BinaryPayload`; `body` is null then. Shared, so that replies stay copyable.
  std::shared_ptr<JsonText> body_text;
};

// {"status": ..., "body": ...}, keys in this order: the reply of gateway_request.
[[nodiscard]] boost::json::value write_gateway_reply(GatewayReply reply);

// The same as compact text. A text body is placed as it is, without being parsed again or copied
// when the reply holds the only reference to it.
[[nodiscard]] JsonText write_gateway_reply_text(GatewayReply reply);

// The token endpoints the session layer calls.
enum class AuthEndpoint : std::uint8_t {
  refresh,  // POST /v1/auth/refresh
  logout,   // POST /v1/auth/logout
};

// Sends a prepared request: refuses a URL that is not on the configured origin ("gateway_origin_denied",
// nothing sent), adds "Authorization: Bearer <token>" when a token is given, the Origin header for
// recovery_start and recovery_complete, register's own Accept value ("*/*" for every other operation),
// and the prepared Content-Type with the body. The reply kind follows from the operation.
[[nodiscard]] boost::asio::awaitable<Result<GatewayReply>> send_gateway_request(
    const GatewayConfiguration& configuration, const PreparedRequest& prepared,
    std::optional<std::string> access_token);

// POSTs {"refresh_token": token} as JSON to the endpoint on the configured origin, without
// Authorization or Origin; the reply is read as JSON. Waits for a slot like every other exchange.
[[nodiscard]] boost::asio::awaitable<Result<GatewayReply>> call_auth_endpoint(const GatewayConfiguration& configuration,
                                                                             AuthEndpoint endpoint,
                                                                             std::string refresh_token);

// The exchange shared by the two above: slot, connection, request, reply head, body, mapping.
// Errors: "gateway_busy", "gateway_unreachable", "gateway_unavailable", "gateway_redirect_denied",
// "response_too_large", "invalid_gateway_response"; "internal_error" for a configuration without a
// client or a request whose head would not be valid HTTP (nothing is sent then). With `body_as_text`,
// a json success body is written as text without those keys, and a binary success as the text of its
// `BinaryPayload`, encoded on `helpers` while it arrives (see `PreparedRequest::body_as_text`), in memory
// mapped through `memory` (which must outlive the reply's text); memory the system refuses for it
// fails the exchange with "gateway_unavailable".
[[nodiscard]] boost::asio::awaitable<Result<GatewayReply>> exchange_gateway_request(
    const GatewayConfiguration& configuration, HttpRequest request, ResponseKind kind,
    std::optional<std::span<const std::string_view>> body_as_text = std::nullopt,
    boost::asio::any_io_executor helpers = {}, const MemoryMapper& memory = system_memory_mapper());

}  // namespace kivra::gateway
