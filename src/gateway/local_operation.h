// The one gateway operation answered without the gateway: registration_offer, the consent a user must
// accept before registering. It is built into the program, so the registration form works while no
// gateway is configured. `answer_local_operation` is the one place that decides whether a request is
// answered locally; the session runner asks it first for every request, and the gateway_request command
// asks it when there is no session state to run through.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

#include "base/result.h"
#include "gateway/exchange.h"
#include "gateway/request.h"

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

}  // namespace kivra::gateway
