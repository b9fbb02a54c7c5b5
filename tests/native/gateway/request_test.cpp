/*
 * Tests read_gateway_request, which turns a parsed JSON value into a record of an operation,
 * params, query, an optional body and an optional remember flag. It accepts either an object with
 * named fields or a five-element array in the order operation, params, query, body, remember.
 * Refusals are text that names the offending field, variant or length, and the tests match a
 * fragment of it. A last test checks that numbers in the body keep their JSON kinds and that the
 * operation name lookup is exact.
 */
#include "gateway/request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json_parse.h"

namespace kivra::gateway {
namespace {

// Records a failure for unparsable test text but still returns a null value, so the case goes on
// to fail at the reader instead of dereferencing an empty result.
boost::json::value json_of(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : boost::json::value();
}

// One accepted input and what the read record must hold: the counts of params and query entries,
// whether a body is present, and the remember flag.
struct Accepted {
  std::string_view input;
  Operation operation;
  std::size_t params;
  std::size_t query;
  bool has_body;
  // nullopt both when remember is missing and when it is null.
  std::optional<bool> remember;
};

TEST(GatewayRequestReader, ReadsObjectAndArrayForms) {
  // The operation may be a bare name or an object with exactly one known key whose value is null.
  // A null body or remember counts as absent, while an empty object body counts as present. The
  // reader counts params and query entries without looking at their values.
  const Accepted cases[] = {
      {R"({"operation":"health"})", Operation::health, 0, 0, false, std::nullopt},
      {R"({"operation":{"health":null}})", Operation::health, 0, 0, false, std::nullopt},
      {R"({"remember":null,"body":null,"operation":"login"})", Operation::login, 0, 0, false, std::nullopt},
      {R"({"operation":"login","body":{},"remember":false})", Operation::login, 0, 0, true, false},
      {R"({"operation":"login","remember":true})", Operation::login, 0, 0, false, true},
      {R"({"operation":"register"})", Operation::register_, 0, 0, false, std::nullopt},
      {R"({"operation":"message_list","params":{"chat_id":"c1"},"query":{"limit":40,"before_sequence":"x"}})",
       Operation::message_list, 1, 2, false, std::nullopt},
      // Values are not inspected by the reader.
      {R"({"operation":"health","params":{"a":[1,{"b":null}]},"query":{"q":1.5}})", Operation::health, 1, 1, false,
       std::nullopt},
      {R"(["health",{},{},null,null])", Operation::health, 0, 0, false, std::nullopt},
      {R"([{"profile_avatar_update":null},{},{},{"bytes_base64":"QQ=="},true])", Operation::profile_avatar_update,
       0, 0, true, true},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.input);
    const auto read = read_gateway_request(json_of(c.input));
    // Prints the refusal text if a valid input is refused.
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->operation, c.operation);
    EXPECT_EQ(read->params.size(), c.params);
    EXPECT_EQ(read->query.size(), c.query);
    EXPECT_EQ(read->body.has_value(), c.has_body);
    EXPECT_EQ(read->remember, c.remember);
  }
}

// An input the reader must refuse, and text that must occur in its refusal.
struct Refused {
  std::string_view input;
  std::string_view message_part;  // a piece of the refusal text
};

TEST(GatewayRequestReader, RefusesWhatDoesNotFitTheRecord) {
  // params and query must be objects and are refused when null. body must be an object or null,
  // and remember a boolean or null. Field and variant names are case-sensitive. The operation
  // object needs exactly one known key with a null value. The array form needs exactly five
  // elements, and any other top-level value is refused with a message naming GatewayRequest.
  const Refused cases[] = {
      // Unknown fields, whatever their value.
      {R"({"operation":"health","extra":null})", "unknown field `extra`, expected one of `operation`, `params`"},
      {R"({"operation":"health","Params":{}})", "unknown field `Params`"},
      {R"({})", "missing field `operation`"},
      {R"({"params":{}})", "missing field `operation`"},
      // Field types.
      {R"({"operation":"health","params":null})", "params"},
      {R"({"operation":"health","query":null})", "query"},
      {R"({"operation":"health","params":[]})", "params"},
      {R"({"operation":"health","query":"a=1"})", "query"},
      {R"({"operation":"health","body":[]})", "body"},
      {R"({"operation":"health","body":"{}"})", "body"},
      {R"({"operation":"login","remember":"true"})", "remember"},
      {R"({"operation":"login","remember":1})", "remember"},
      // The operation's forms.
      {R"({"operation":"Health"})", "unknown variant `Health`, expected one of `health`, `registration_offer`"},
      {R"({"operation":"teleport"})", "`profile_avatar_update`"},
      {R"({"operation":{}})", "operation"},
      {R"({"operation":{"health":null,"login":null}})", "operation"},
      {R"({"operation":{"health":{}}})", "operation"},
      {R"({"operation":{"nope":null}})", "unknown variant `nope`"},
      {R"({"operation":null})", "operation"},
      {R"({"operation":0})", "operation"},
      // Array form.
      {R"(["health"])", "invalid length 1, expected struct GatewayRequest with 5 elements"},
      {R"(["health",{},{},null])", "invalid length 4, expected struct GatewayRequest with 5 elements"},
      {R"(["health",{},{},null,null,null])", "invalid length 6"},
      {R"(["health",null,{},null,null])", "params"},
      {R"(["health",{},null,null,null])", "query"},
      {R"(["health",{},{},[],null])", "body"},
      {R"(["Health",{},{},null,null])", "unknown variant"},
      // Other values.
      {R"("health")", "GatewayRequest"},
      {R"(null)", "GatewayRequest"},
      {R"(5)", "GatewayRequest"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.input);
    const auto read = read_gateway_request(json_of(c.input));
    ASSERT_FALSE(read.has_value());
    // Prints the full refusal text when the fragment is missing.
    EXPECT_NE(read.error().find(c.message_part), std::string::npos) << read.error();
  }
}

TEST(GatewayRequestReader, KeepsNumberKindsAndMovesLargeBodies) {
  // 18446744073709551615 is the largest unsigned 64-bit value, so it cannot be held as int64.
  boost::json::value value = json_of(R"({"operation":"media_upload","body":{"n":1.0,"m":-3,"u":18446744073709551615}})");
  // Reading from an lvalue leaves value intact for the second read below.
  const auto copied = read_gateway_request(value);
  ASSERT_TRUE(copied.has_value());
  // The reader keeps each number's JSON kind: 1.0 stays a double rather than becoming an integer,
  // and -3 stays int64.
  EXPECT_TRUE(copied->body->at("n").is_double());
  EXPECT_TRUE(copied->body->at("m").is_int64());
  EXPECT_TRUE(copied->body->at("u").is_uint64());

  // Reading from an rvalue must give a body equal to the one read from the lvalue; value is not
  // read after this.
  const auto moved = read_gateway_request(std::move(value));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved->body, *copied->body);
}

TEST(GatewayRequestReader, MatchesOperationNamesExactly) {
  // The lookup is exact: the upper-case spelling is refused with the same unknown-variant text the
  // reader gives.
  EXPECT_EQ(match_operation_name("media_fetch"), Operation::media_fetch);
  const auto unknown = match_operation_name("MEDIA_FETCH");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().find("unknown variant `MEDIA_FETCH`"), std::string::npos) << unknown.error();
  // read_operation accepts a bare JSON string as the operation.
  EXPECT_EQ(read_operation(boost::json::value("logout")), Operation::logout);
}

}  // namespace
}  // namespace kivra::gateway
