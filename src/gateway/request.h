// One gateway call as a caller asks for it: the operation, the values of its path placeholders, its
// query values, its body and, for the two sign-in operations, whether the session is to be remembered.
// The page sends it as the `request` argument of gateway_request; native code builds the same JSON and
// reads it back through the same reader, so one set of rules covers every request.
//
// The reader is strict. Object form: keys among "operation", "params", "query", "body", "remember"
// (any other key refuses the whole request); "operation" required; "params" and "query", when present,
// objects (null refused); "body" an object or null; "remember" a boolean or null. Array form: exactly
// five elements in that order with the same types ("params" and "query" objects). The operation is
// its name as a string or an object {name: null}. A refusal is a human-readable message, not a gateway
// error code: the command surface reports it as its own "invalid args" text, native callers map it to
// their own failure.
//
// Values inside the three objects are kept as the JSON reader made them (an integer stays an integer,
// 1.0 stays a floating-point number). Keys keep the order they were written in; preparation visits
// query keys and writes body keys in ascending byte order.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/operation.h"

namespace kivra::gateway {

struct GatewayRequest {
  Operation operation = Operation::health;
  boost::json::object params;               // absent reads as empty
  boost::json::object query;                // absent reads as empty
  std::optional<boost::json::object> body;  // absent or null: no body
  std::optional<bool> remember;             // absent or null: not given
};

// The field names in their fixed order (also the expected list of an "unknown field" refusal).
inline constexpr std::string_view kGatewayRequestFields[] = {"operation", "params", "query", "body", "remember"};

// Reads a request by the rules above. The first overload copies the values it keeps; the second moves
// them out of `value` (large upload bodies pass through without a copy) and leaves `value` in an
// unspecified state.
[[nodiscard]] std::expected<GatewayRequest, std::string> read_gateway_request(const boost::json::value& value);
[[nodiscard]] std::expected<GatewayRequest, std::string> read_gateway_request(boost::json::value&& value);

// The operation written as its name: a string, or an object with exactly one key, the name, whose value
// is null. An unknown name is refused as "unknown variant" with the 52 names as the expected list.
[[nodiscard]] std::expected<Operation, std::string> read_operation(const boost::json::value& value);

// The operation named exactly `name`, else the "unknown variant" refusal.
[[nodiscard]] std::expected<Operation, std::string> match_operation_name(std::string_view name);

}  // namespace kivra::gateway
