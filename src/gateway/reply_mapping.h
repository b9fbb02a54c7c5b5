// What a gateway reply means, decided from its parts without any I/O: the verdict on a reply head
// (redirects refused, the body cap of the reply's kind and status, a declared length over that cap), the
// Retry-After and media-type rules, and the body the caller receives (JSON, a `BinaryPayload`, the health
// reply, or a `GatewayErrorBody` for any status outside 200..299).
#pragma once

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "gateway/operation.h"

namespace kivra::gateway {

// What the exchange needs to know of a reply head before reading its body.
struct ReplyHead {
  unsigned status = 0;
  std::optional<std::uint64_t> declared_length;     // Content-Length, when the reply has one
  std::optional<std::string_view> retry_after;      // the first Retry-After value
  std::optional<std::string_view> content_type;     // the first Content-Type value
};

// How to read the body of a reply whose head passed `check_reply_head`.
struct BodyPlan {
  std::size_t cap = 0;                          // the most body bytes accepted (a body of exactly this is fine)
  std::string_view media_type;                  // `reply_media_type` of the head
  std::optional<std::uint32_t> retry_after;     // `usable_retry_after` of the head
  bool encode_as_binary = false;                // a binary success: the body becomes base64 text as it arrives
};

// The verdict on the final reply head: "gateway_unavailable" for a status below 200 (the exchange skips
// interim replies, so only 101 Switching Protocols, never asked for, gets here), "gateway_redirect_denied" for 300..399, "response_too_large" when the declared length exceeds the
// cap of `kind` and the status; otherwise how to read the body.
[[nodiscard]] Result<BodyPlan> check_reply_head(ResponseKind kind, const ReplyHead& head);

// The reply body built from the whole body bytes, for every reply but a binary success (whose bytes are
// encoded while they arrive, see `binary_payload_value`): a status outside 200..299 gives the error body;
// a json success gives null for no bytes, else the bytes as one JSON text with the keys of every object
// in ascending order ("invalid_gateway_response" when they are no JSON text); a health success gives
// `map_health_reply`.
[[nodiscard]] Result<boost::json::value> build_reply_body(ResponseKind kind, const BodyPlan& plan, unsigned status,
                                                          std::string_view bytes);

// The BinaryPayload {bytes_base64, content_type} around the base64 text of a binary success; the type is
// the canonical upload type of the media type, else "application/octet-stream".
[[nodiscard]] boost::json::value binary_payload_value(boost::json::string text, std::string_view media_type);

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
