// The session operation runner: the one road from a `GatewayRequest` to the gateway for every caller
// (the gateway_request command and the native callers alike).
// A reply read for the page (`ReplyReader::page`) keeps the json success body of a public or bearer
// operation as checked text written while it arrives, the token keys already left out, and a binary
// success as the text of its `BinaryPayload`, encoded on the blocking pool beside the reading
// (`GatewayReply::body_text`); no value is built for it. Every other body is a value.
//
// run_session_operation, in this order:
//  1. an operation answered locally (registration_offer) gets its local answer, reply or
//     "invalid_request";
//  2. the request is prepared against its catalogue entry; a refusal returns its code and nothing is
//     sent;
//  3. the prepared request runs by its authentication mode:
//     - public: sent without credentials; the session lock is not taken and the session change channel
//       is not watched;
//     - bearer, sign-in, sign-out: carried out by the session's own branches below.
// Every reply body that comes from the gateway is returned without the keys `access_token`,
// `refresh_token` and `binary_upload_url`, at any depth, so tokens never reach the page. Statuses outside
// 200..299 are replies, not failures.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "gateway/exchange.h"
#include "gateway/request.h"
#include "session/session_state.h"

namespace kivra::session {

// The keys removed from every object of every reply body returned from the gateway.
inline constexpr std::string_view kTokenKeys[] = {"access_token", "refresh_token", "binary_upload_url"};

// Who reads a reply's body: native code (a value) or the page (text where it can be).
enum class ReplyReader : std::uint8_t { native, page };

// Removes the token keys (exact, case-sensitive) with their whole values from every object inside
// `value`, arrays included, at any depth.
void redact_secrets(boost::json::value& value);

// The same reply with `redact_secrets` applied to its body; the status is kept. A text body was
// written without the token keys already.
[[nodiscard]] gateway::GatewayReply redact_gateway_response(gateway::GatewayReply reply);

[[nodiscard]] constexpr bool is_success_status(std::uint16_t status) noexcept { return status >= 200 && status <= 299; }

// Runs one gateway operation for the realm's session `state` (which must outlive the call) and answers
// its reply or an error code: the validation codes of request preparation, the exchange codes, and the
// session's own codes.
[[nodiscard]] boost::asio::awaitable<Result<gateway::GatewayReply>> run_session_operation(
    SessionState& state, gateway::GatewayRequest request, ReplyReader reader = ReplyReader::native);

}  // namespace kivra::session
