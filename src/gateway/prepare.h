// Request preparation: the one gate between what a caller asks for and what goes on the wire. A
// `GatewayRequest` is held against its catalogue entry and turned into a `PreparedRequest` (absolute URL
// on the gateway origin, method, body bytes and content type, authentication mode), or refused with a
// code; a refused request is never sent.
//
// The checks run in this order and the first refusal decides the code:
//  1. `remember` given (true or false) for an operation other than login and registration_confirm:
//     "invalid_request";
//  2. the first present of params.chat_id, query.chat_id, query.conversation_id is a string beginning
//     "sch_" and the operation refuses secret chats: "secret_chat_unavailable";
//  3. path: every placeholder needs a string param that is a safe identifier, and params holds no other
//     key: "invalid_request";
//  4. query: keys permitted by the entry; values integers or strings of at most 2048 bytes without
//     C0/C1 control characters; written form-encoded in ascending byte order of the keys:
//     "invalid_request";
//  5. body: none allowed (absent, null or {}) or an object of permitted keys; JSON bodies are written
//     compact with sorted keys, at most 26214400 bytes ("request_too_large"); uploads and the avatar
//     form keep the codes of binary_body.h.
// registration_offer, which has no HTTP form, is refused with "invalid_request".
//
// Pure: reads the request and the origin, touches nothing else, does no I/O.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "base/mapped_memory.h"
#include "base/result.h"
#include "gateway/operation.h"
#include "gateway/origin.h"
#include "gateway/request.h"

namespace kivra::gateway {

// Largest compact JSON body sent, in bytes (a body of exactly this size is sent).
inline constexpr std::size_t kJsonBodyLimit = 26214400;

// Longest query string value, in bytes.
inline constexpr std::size_t kQueryValueMaxBytes = 2048;

// Content-Type of JSON bodies; also held when there is no body (where it is not sent).
inline constexpr std::string_view kJsonContentType = "application/json";

// One request ready to send. Owned by the caller that prepared it; a resend after a token refresh
// sends the same value again.
struct PreparedRequest {
  std::string url;                           // origin, path and, when any query value was given, "?" and pairs
  std::optional<std::vector<std::byte>> body;  // the exact bytes to send; absent: no body
  std::string content_type;                  // Content-Type header value when a body is sent
  HttpMethod method = HttpMethod::get;
  bool remember = false;                     // the request's `remember`; absent or null is false
  AuthMode auth = AuthMode::public_;
  Operation operation = Operation::health;
  // Set by a caller whose reply only passes through to the page: a json success body is then written
  // as checked text while it arrives (`GatewayReply::body_text`), without the members of these keys at
  // any depth, and a binary success as the text of its `BinaryPayload`. Unset: every body is a value. The viewed keys must outlive the exchange.
  std::optional<std::span<const std::string_view>> body_as_text;
  // With `body_as_text`: where a binary success's encoding runs beside the reading (the blocking pool);
  // empty, on the exchange's own lane.
  boost::asio::any_io_executor text_helpers;
  // With `body_as_text`: what maps the reply's text and a binary body's pieces; it must outlive the
  // reply's text. Null: the system's mapper.
  const MemoryMapper* text_memory = nullptr;
};

// Holds `request` against its catalogue entry and builds the request for the gateway at `origin`, or
// answers "invalid_request", "secret_chat_unavailable", "request_too_large" or "invalid_avatar".
[[nodiscard]] Result<PreparedRequest> prepare_gateway_request(const GatewayRequest& request,
                                                              const GatewayOrigin& origin);

}  // namespace kivra::gateway
