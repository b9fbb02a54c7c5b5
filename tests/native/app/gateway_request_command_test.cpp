/*
 * Drives the desktop gateway request command from end to end. Each test parses a JSON request,
 * reads it as a gateway request, runs the command on the async runtime against a fake gateway
 * peer, and compares the reply text or the error code. The fixture's gateway slot holds either an
 * error code or a session state built for the fake gateway's origin, so use_gateway or
 * use_gateway_error must run before call. The tests pin down the order of the checks: the window
 * first, then the slot, then the request's fields. A registration offer is answered without any
 * gateway request.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/desktop_commands.h"
#include "base/async/runtime.h"
#include "base/json_parse.h"
#include "base/json_write.h"
#include "gateway/local_operation.h"
#include "session/session_state.h"
#include "support/peers/fake_gateway.h"
#include "support/fakes/fake_window.h"

namespace kivra::app {
namespace {

using kivra::test::FakeGateway;
using kivra::test::ScriptedReply;
using kivra::test::FakeWindow;
using gateway::build_registration_offer;
using gateway::GatewayReply;
using gateway::read_gateway_request;
using gateway::write_gateway_reply;

constexpr const char* kLocal = "kivra://kivra.localhost/index.html";

class GatewayCommandTest : public ::testing::Test {
 protected:
  // Stops the runtime in the destructor body, which runs before any member is destroyed, so its
  // work ends while gateway_, state_ and main_ still exist.
  ~GatewayCommandTest() override { runtime_.stop(); }

  // Commands that need the gateway answer with this code, as the health call in
  // RegistrationOfferNeedsNoGateway shows.
  void use_gateway_error(Code code) { state_.gateway = code; }

  void use_gateway() {
    // The configuration points at the fake gateway's own origin and trusts the shared test CA, so
    // real requests reach the routes scripted in each test.
    state_.gateway = std::make_shared<session::SessionState>(
        test::make_gateway_configuration(gateway_.origin(), test::shared_test_pki().ca), "origin-test",
        session::SessionStorage{});
  }

  // The command's answer: the reply's JSON text, or "code:" and the code.
  std::string call(std::string_view request_json, const FakeWindow* window = nullptr) {
    auto value = parse_json(request_json);
    EXPECT_TRUE(value.has_value()) << request_json;
    auto request = read_gateway_request(*value);
    EXPECT_TRUE(request.has_value()) << request_json;
    // Without an explicit window the fixture's main_ is used, which passes the local-window check.
    auto result = runtime_.block_on(gateway_request_command(state_, window ? *window : main_, std::move(*request)));
    // block_on gives no value when the task never finished, and this text keeps that case apart
    // from an error code.
    if (!result) return "task did not complete";
    if (!*result) return "code:" + std::string(code_text(result->error()));
    return std::string(gateway::write_gateway_reply_text(std::move(**result)).view());
  }

  FakeGateway gateway_;
  integrations::DesktopState state_;
  // Labelled "main" on the local page, the only pairing the window check admits.
  FakeWindow main_{"main", kLocal};
  async::Runtime runtime_{2, 1};
};

// The offer is built locally and serialised compactly, so it compares as text with what call
// returns.
std::string offer_reply() {
  return serialize_compact(write_gateway_reply(GatewayReply{200, build_registration_offer()}));
}

TEST_F(GatewayCommandTest, RegistrationOfferNeedsNoGateway) {
  // The slot holds an error, yet the offer is still answered. Only operations that need the
  // gateway see the slot's code.
  use_gateway_error(Code::gateway_configuration_invalid);
  EXPECT_EQ(call(R"({"operation":"registration_offer"})"), offer_reply());
  EXPECT_EQ(call(R"({"operation":"health"})"), "code:gateway_configuration_invalid");
}

TEST_F(GatewayCommandTest, RegistrationOfferIsAnsweredLocallyWithAGatewayToo) {
  use_gateway();
  EXPECT_EQ(call(R"({"operation":"registration_offer"})"), offer_reply());
  // Any extra field is refused, even remember:false, and the count on the next line shows that
  // neither call reached the gateway.
  EXPECT_EQ(call(R"({"operation":"registration_offer","remember":false})"), "code:invalid_request");
  EXPECT_EQ(gateway_.request_count(), 0u);
}

TEST_F(GatewayCommandTest, RegistrationOfferTakesNoArguments) {
  use_gateway_error(Code::gateway_configuration_invalid);
  struct Case {
    std::string_view request;
    bool answered;
  };
  // Fields that are present but empty or null count as absent, in both the object form and the
  // positional array form. Any field with content makes the request invalid.
  const Case cases[] = {
      {R"({"operation":"registration_offer","params":{},"query":{},"body":null,"remember":null})", true},
      {R"(["registration_offer",{},{},null,null])", true},
      {R"({"operation":"registration_offer","body":{}})", false},
      {R"({"operation":"registration_offer","remember":false})", false},
      {R"({"operation":"registration_offer","remember":true})", false},
      {R"({"operation":"registration_offer","params":{"x":"y"}})", false},
      {R"({"operation":"registration_offer","query":{"lang":"en"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(call(c.request), c.answered ? offer_reply() : "code:invalid_request");
  }
}

TEST_F(GatewayCommandTest, ChecksTheWindowFirstAndTheSlotBeforeValidation) {
  use_gateway_error(Code::realm_already_open);
  const FakeWindow other("other", kLocal);
  // The label is right but the page is not local, which fails just as a wrong label does.
  const FakeWindow foreign("main", "https://example.com/");
  EXPECT_EQ(call(R"({"operation":"registration_offer"})", &other), "code:local_window_required");
  EXPECT_EQ(call(R"({"operation":"health"})", &foreign), "code:local_window_required");
  // This request is invalid because of remember:true, yet the answer is the slot's code, so the
  // slot is checked before the fields.
  EXPECT_EQ(call(R"({"operation":"health","remember":true})"), "code:realm_already_open");
}

TEST_F(GatewayCommandTest, GatewayRepliesAreAnswersWhateverTheirStatus) {
  use_gateway();
  gateway_.route("GET", "/healthz", ScriptedReply::bytes(200, "text/plain", "ok\n"));
  gateway_.route("POST", "/v1/auth/register/resend", ScriptedReply::json(404, R"({"error":"flow_not_found"})"));
  gateway_.route("POST", "/v1/auth/password-recovery/request", ScriptedReply::json(302, ""));
  // The plain-text body "ok\n" reaches the page as the object {"status":"ok"}.
  EXPECT_EQ(call(R"({"operation":"health"})"), R"({"status":200,"body":{"status":"ok"}})");
  // A 404 is passed on as an answer with its status and body, not turned into an error code.
  EXPECT_EQ(call(R"({"operation":"registration_resend","body":{"email":"a@b"}})"),
            R"({"status":404,"body":{"error":"flow_not_found"}})");
  // A 302 is not passed on. It becomes gateway_redirect_denied.
  EXPECT_EQ(call(R"({"operation":"recovery_start","body":{"email":"a@b"}})"), "code:gateway_redirect_denied");
  EXPECT_EQ(call(R"({"operation":"health","remember":false})"), "code:invalid_request");
  // The invalid request on the previous line sent nothing, so three routed calls give three
  // requests.
  EXPECT_EQ(gateway_.request_count(), 3u);
}

// The page receives a json success with every object's keys in ascending order and no token key at any
// depth, and an invalid one as "invalid_gateway_response", as a value would give them.
TEST_F(GatewayCommandTest, JsonSuccessesReachThePageSortedAndWithoutTokens) {
  use_gateway();
  struct Case {
    std::string_view name;
    std::string body;
    std::string answer;
  };
  // In the first case refresh_token, access_token and binary_upload_url are removed at every
  // depth, and "b","a" come out as "a","b". In the second case the later "a" wins and then loses
  // its access_token, leaving {"z":0}. The trailing comma in the third case makes the body
  // unparsable.
  const Case cases[] = {
      {"nested token keys and unsorted keys",
       R"({"sent":true,"flow":{"refresh_token":"r","id":"f1","steps":[{"binary_upload_url":"u","b":2,"a":1}]},"access_token":"t"})",
       R"({"status":200,"body":{"flow":{"id":"f1","steps":[{"a":1,"b":2}]},"sent":true}})"},
      {"a repeated key keeps its last value", R"({"a":1,"a":{"access_token":"t","z":0}})",
       R"({"status":200,"body":{"a":{"z":0}}})"},
      {"not JSON", R"({"a":1,})", "code:invalid_gateway_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routing the same path again for each case gives the command that case's body.
    gateway_.route("POST", "/v1/auth/register/resend", ScriptedReply::json(200, c.body));
    EXPECT_EQ(call(R"({"operation":"registration_resend","body":{"email":"a@b"}})"), c.answer);
  }
}

}  // namespace
}  // namespace kivra::app
