// The gateway_request command: the page's one road to the gateway, and the one operation answered
// without it.
//
// gateway_request(window, runtime, request), in this order:
//  1. the calling window must be the local main window ("local_window_required");
//  2. registration_offer is answered here, before the gateway slot is consulted, so it works while no
//     gateway is configured;
//  3. a gateway slot holding an error code answers that code (before any validation);
//  4. everything else runs through the session layer's `run_session_operation`.
// A reply with a status outside 200..299 is a reply ({"status", "body"}), not a command failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

#include "app/desktop_state.h"
#include "base/result.h"
#include "gateway/exchange.h"
#include "gateway/request.h"
#include "platform/window.h"

namespace kivra::gateway {

// The version the page sends back as `registration_disclaimer_version` with register.
inline constexpr std::string_view kRegistrationOfferVersion = "registration-liability-rf-2026-05-04-v1";

// The registration consent: {"text": Russian, "text_en": English, "version": ...}, keys in ascending
// order. Each text is six paragraphs joined by CR LF CR LF, without a final line break.
[[nodiscard]] boost::json::object build_registration_offer();

// The answer of an operation answered locally: nothing for every operation that is to be sent; for
// registration_offer the reply {200, offer} when params and query are empty and body and remember are
// absent or null, else "invalid_request".
[[nodiscard]] std::optional<Result<GatewayReply>> answer_local_operation(const GatewayRequest& request);

// The command's body after the host obtained its arguments: the reply as {"status", "body"}, or a code.
// `state` and `window` must outlive the call.
[[nodiscard]] boost::asio::awaitable<Result<boost::json::value>> gateway_request(const app::DesktopState& state,
                                                                                const platform::NativeWindow& window,
                                                                                GatewayRequest request);

}  // namespace kivra::gateway
