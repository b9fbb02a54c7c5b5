/*
 * Tests run_session_operation against a fake gateway, using a session state with empty storage.
 * The fixture parses a request text, reads it as a gateway request and runs it to completion on
 * the runtime, reporting a failure of the runtime as internal_error. The tests check that token
 * keys are removed from public replies and that no Authorization header is sent. They also check
 * that refused requests never open a connection, that the registration offer is answered locally,
 * where a large reply read for the page is written, and that redact_gateway_response matches token
 * keys exactly.
 */
#include "session/runner.h"

#include <gtest/gtest.h>

#include <string>

#include "base/async/runtime.h"
#include "base/json_parse.h"
#include "base/json_write.h"
#include "support/peers/fake_gateway.h"

namespace kivra::session {
namespace {

using gateway::GatewayReply;
using kivra::test::FakeGateway;
using kivra::test::ScriptedReply;

class RunnerTest : public ::testing::Test {
 protected:
  // Stopping the runtime before any member is destroyed keeps running tasks from touching state_
  // or gateway_ after they are gone.
  ~RunnerTest() override { runtime_.stop(); }

  Result<GatewayReply> run(std::string_view request_json, ReplyReader reader = ReplyReader::native) {
    auto value = parse_json(request_json);
    // EXPECT rather than ASSERT, because this helper returns a value.
    EXPECT_TRUE(value.has_value()) << request_json;
    auto request = gateway::read_gateway_request(*value);
    EXPECT_TRUE(request.has_value()) << request_json;
    auto result = runtime_.block_on(run_session_operation(*state_, std::move(*request), reader));
    if (!result) return fail(Code::internal_error);
    return std::move(*result);
  }

  FakeGateway gateway_;
  std::shared_ptr<SessionState> state_ = std::make_shared<SessionState>(
      test::make_gateway_configuration(gateway_.origin(), test::shared_test_pki().ca), "origin-test", SessionStorage{});
  async::Runtime runtime_{2, 1};
};

TEST_F(RunnerTest, PublicRepliesComeBackWithoutTokenKeys) {
  struct Case {
    std::string_view name;
    std::string_view request;
    std::string method;
    std::string path;
    ScriptedReply reply;
    unsigned status;
    std::string_view body;
  };
  // Only keys named exactly access_token, refresh_token and binary_upload_url go, at any depth and
  // whatever their value. Objects emptied this way stay as {}, and "Access_Token" survives because
  // matching is case-sensitive.
  const Case cases[] = {
      {"2xx body with token keys at every depth",
       R"({"operation":"register","body":{"email":"a@b"}})",
       "POST",
       "/v1/auth/register",
       ScriptedReply::json(201, R"({"access_token":"a","user":{"refresh_token":"r","items":[{"binary_upload_url":"u",)"
                                R"("Access_Token":"kept","n":1}]},"list":[[{"access_token":{"deep":1}}]]})"),
       201,
       R"({"list":[[{}]],"user":{"items":[{"Access_Token":"kept","n":1}]}})"},
      {"error reply", R"({"operation":"recovery_complete","body":{"token":"t","password":"p"}})", "POST",
       "/v1/auth/password-recovery/confirm", ScriptedReply::json(400, R"({"error":"token_invalid","access_token":"a"})"),
       400, R"({"error":"token_invalid"})"},
      {"401 is a reply for public operations", R"({"operation":"registration_resend","body":{"email":"a@b"}})", "POST",
       "/v1/auth/register/resend", ScriptedReply::json(401, R"({"error":"unauthorized"})"), 401,
       R"({"error":"unauthorized"})"},
      {"health", R"({"operation":"health"})", "GET", "/healthz", ScriptedReply::bytes(200, "text/plain", "ok"), 200,
       R"({"status":"ok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.route(c.method, c.path, c.reply);
    const auto reply = run(c.request);
    ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(serialize_compact(reply->body), c.body);
    // Public operations must send no Authorization header, checked on the last request the gateway
    // received.
    EXPECT_EQ(gateway_.requests().back().header_count("Authorization"), 0u);
  }
}

// A large reply read for the page is written in memory of the session state's reply mapper, which keeps
// the block for the next reply once the text is gone; a reply read natively never touches it.
TEST_F(RunnerTest, PageRepliesAreWrittenInTheStatesKeptMemory) {
  std::string list = R"({"items":[)";
  // The body is built by hand so the reply text can be compared with it byte for byte.
  for (int i = 0; i < 80000; ++i) list += (i > 0 ? R"(,{"id":"c)" : R"({"id":"c)") + std::to_string(i) + R"(","n":1})";
  list += "]}";
  gateway_.route("POST", "/v1/auth/register", ScriptedReply::json(201, list));
  const std::string_view request = R"({"operation":"register","body":{"email":"a@b"}})";
  struct Case {
    std::string_view name;
    ReplyReader reader;
    // The expected count is 0 when the reply is read natively and 1 when it is read for the page.
    std::size_t kept;  // blocks the state's mapper keeps once the reply is gone
  };
  const Case cases[] = {{"read natively", ReplyReader::native, 0}, {"read for the page", ReplyReader::page, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping kept blocks first makes the count reflect only this case's reply.
    state_->reply_memory().drop_kept();
    {
      const auto reply = run(request, c.reader);
      ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
      EXPECT_EQ(reply->status, 201u);
      // body_text is compared only when the reply carries one.
      if (reply->body_text != nullptr) {
        EXPECT_TRUE(reply->body_text->view() == list);
      }
    }
    // The count is read after the reply's scope has ended, so any block still kept belongs to the
    // mapper and not to the reply.
    EXPECT_EQ(state_->reply_memory().kept().blocks, c.kept);
  }
}

TEST_F(RunnerTest, RefusedRequestsNeverReachTheGateway) {
  struct Case {
    std::string_view request;
    Code code;
  };
  // Each request is refused before a connection is opened. The rows are a remember flag, a body
  // where the operation takes none, an extra body field, a chat id with the "sch_" prefix, an
  // avatar of four base64 characters, and an offer with an object body.
  const Case cases[] = {
      {R"({"operation":"health","remember":true})", Code::invalid_request},
      {R"({"operation":"health","body":{"x":1}})", Code::invalid_request},
      {R"({"operation":"register","body":{"email":"a@b","admin":true}})", Code::invalid_request},
      {R"({"operation":"message_send","params":{"chat_id":"sch_1"},"body":{"x":1}})", Code::secret_chat_unavailable},
      {R"({"operation":"profile_avatar_update","body":{"bytes_base64":"AAAA","content_type":"image/png"}})",
       Code::invalid_avatar},
      {R"({"operation":"registration_offer","body":{}})", Code::invalid_request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto reply = run(c.request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.code);
  }
  EXPECT_EQ(gateway_.connections_accepted(), 0u);
}

TEST_F(RunnerTest, RegistrationOfferIsAnsweredWithoutTraffic) {
  // A null body and a null remember are accepted here, whereas the object body in the previous
  // test is refused.
  const auto reply = run(R"({"operation":"registration_offer","body":null,"remember":null})");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.at("version").as_string(), "registration-liability-rf-2026-05-04-v1");
  EXPECT_EQ(gateway_.connections_accepted(), 0u);
}

// Only object keys are matched, exactly and case-sensitively. Strings equal to a key name, whether
// alone or inside arrays, stay, and the status passes through unchanged.
TEST(RedactSecrets, RemovesTokenKeysAtAnyDepthAndNothingElse) {
  struct Case {
    std::string_view input;
    std::string_view output;
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","binary_upload_url":"u","x":1})", R"({"x":1})"},
      {R"([{"a":[{"access_token":"a"}]},{"refresh_token":{"access_token":"nested"}}])", R"([{"a":[{}]},{}])"},
      {R"({"Access_Token":"a","access_token ":"b","token":"c"})", R"({"Access_Token":"a","access_token ":"b","token":"c"})"},
      {R"("access_token")", R"("access_token")"},
      {R"(["refresh_token",null,1])", R"(["refresh_token",null,1])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto value = parse_json(c.input);
    ASSERT_TRUE(value.has_value());
    auto reply = redact_gateway_response(GatewayReply{418, std::move(*value)});
    EXPECT_EQ(reply.status, 418);
    EXPECT_EQ(serialize_compact(reply.body), c.output);
  }
}

}  // namespace
}  // namespace kivra::session
