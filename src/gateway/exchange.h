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
// - Time limits, started once the slot is held: 3 seconds to connect (TCP and TLS; "gateway_unreachable"),
//   8 seconds from the start until the reply head, and then between pieces of the body, 20 seconds for
//   the whole exchange ("gateway_unavailable").
// - Reply bodies are capped by kind and status (`reply_body_cap`): a declared length over the cap is
//   refused before any of the body is read, and the bytes are counted again while they arrive, chunked
//   or not ("response_too_large"). Memory per exchange is bounded by the cap.
// - A status outside 200..299 is a reply, not a failure: its body becomes a `GatewayErrorBody`.
// - Connections are kept for reuse (at most one idle connection per slot) only after a reply was read
//   completely under keep-alive; before reuse the client checks that the peer has not closed it. A
//   request is never sent twice.
//
// Every function here is asynchronous and must run in a task of the runtime (on a strand): the time
// limits cancel the connection's operations from the task's own strand. References passed to them must
// stay valid until the returned awaitable has completed.
#pragma once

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

#include "base/result.h"
#include "gateway/configuration.h"
#include "gateway/operation.h"
#include "gateway/prepare.h"

namespace kivra::gateway {

// The longest wait for a request slot.
inline constexpr std::chrono::seconds kSlotWait{3};

// One reply of the gateway, or of an operation answered locally (status 200).
struct GatewayReply {
  std::uint16_t status = 200;
  boost::json::value body;
};

// {"status": ..., "body": ...}, keys in this order: the reply of gateway_request.
[[nodiscard]] boost::json::value write_gateway_reply(GatewayReply reply);

// The time limits of the HTTP client. The defaults are the program's policy; tests shorten them.
struct ExchangeTimings {
  std::chrono::steady_clock::duration slot_wait = kSlotWait;
  std::chrono::steady_clock::duration connect = kConnectTimeout;  // TCP and TLS established
  std::chrono::steady_clock::duration read = kReadTimeout;        // until the head; between body pieces
  std::chrono::steady_clock::duration total = kTotalTimeout;      // connecting until the body is read
  // How long an idle connection is kept for reuse.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
};

// The HTTP client of a gateway configuration: its time limits and the idle connections it keeps.
// Shared by every exchange of the configuration; safe for concurrent use. Idle connections are closed
// when the client goes away, or when the runtime they were made on shuts down, whichever comes first.
class HttpClient {
 public:
  struct Pool;

  explicit HttpClient(ExchangeTimings timings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] const ExchangeTimings& timings() const noexcept { return timings_; }
  // Idle connections held right now (a snapshot).
  [[nodiscard]] std::size_t idle_connections() const;
  [[nodiscard]] const std::shared_ptr<Pool>& pool() const noexcept { return pool_; }

 private:
  ExchangeTimings timings_;
  std::shared_ptr<Pool> pool_;  // shared with the shutdown hook of each runtime it holds connections of
};

// A request ready to send. The program adds Host and, with a body (or for POST, PUT and PATCH), the
// body length; nothing else.
struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string target;                            // path and query, beginning "/"
  std::string_view accept = kDefaultAccept;      // Accept header
  std::optional<std::string> authorization;      // the whole Authorization value ("Bearer ...")
  std::optional<std::string> origin;             // Origin header
  std::string content_type;                      // sent only with a body
  std::optional<std::span<const std::byte>> body;  // the bytes, unchanged; must outlive the exchange
};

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
// client or a request whose head would not be valid HTTP (nothing is sent then).
[[nodiscard]] boost::asio::awaitable<Result<GatewayReply>> exchange_gateway_request(
    const GatewayConfiguration& configuration, HttpRequest request, ResponseKind kind);

// The body of a reply whose status is outside 200..299: {"error": code} and, when `retry_after` is given,
// "retry_after": seconds. The code is the gateway's own `error` member when the bytes are a JSON object
// whose `error` is a string of 1 to 80 bytes of [a-z0-9_]; "gateway_request_failed" otherwise. Every
// other member of the gateway's body is dropped.
[[nodiscard]] boost::json::value map_gateway_error_body(std::string_view bytes, std::optional<std::uint32_t> retry_after);

// {"status": "ok"} for a health reply that says the service is up: status exactly 200 and either media
// type "application/json" with a JSON object whose `status` is the string "ok", or "text/plain" with
// exactly "ok" or "ok\n". Anything else is "invalid_gateway_response".
[[nodiscard]] Result<boost::json::value> map_health_reply(unsigned status, std::string_view media_type,
                                                          std::string_view bytes);

// The seconds of a Retry-After header value worth passing on: visible ASCII only, an unsigned decimal
// integer (one leading "+" allowed) that fits 32 bits, at most 3600. Nothing for anything else (dates,
// signs, spaces, larger values).
[[nodiscard]] std::optional<std::uint32_t> usable_retry_after(std::string_view value);

// The media type of a reply from its first Content-Type header (nothing when it has none):
// "application/json" (any letter case), else a canonical upload type, else "application/octet-stream".
// Parameters after ";" and surrounding spaces and tabs are ignored; a value with a byte outside visible
// ASCII and tab counts as "application/octet-stream".
[[nodiscard]] std::string_view reply_media_type(std::optional<std::string_view> content_type);

}  // namespace kivra::gateway
