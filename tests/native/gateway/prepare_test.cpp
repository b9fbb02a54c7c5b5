#include "gateway/prepare.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "base/json_parse.h"

namespace kivra::gateway {
namespace {

const GatewayOrigin kOrigin{"https", "gateway.example", std::nullopt};

Result<PreparedRequest> prepare_json(const boost::json::value& value, const GatewayOrigin& origin = kOrigin) {
  auto request = read_gateway_request(value);
  if (!request) {
    ADD_FAILURE() << "reader refused: " << request.error();
    return fail(Code::internal_error);
  }
  return prepare_gateway_request(*request, origin);
}

Result<PreparedRequest> prepare_text(std::string_view text, const GatewayOrigin& origin = kOrigin) {
  auto value = parse_json(text);
  if (!value) {
    ADD_FAILURE() << "not JSON: " << text;
    return fail(Code::internal_error);
  }
  return prepare_json(*value, origin);
}

std::optional<std::string> body_text(const PreparedRequest& prepared) {
  if (!prepared.body) return std::nullopt;
  return std::string(text_view(*prepared.body));
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string code_name(const Result<PreparedRequest>& result) {
  return result ? std::string("accepted") : std::string(code_text(result.error()));
}

struct Prepared {
  std::string_view request;
  std::string_view url;
  HttpMethod method;
  std::optional<std::string_view> body;  // nullopt: no body
  std::string_view content_type;
  AuthMode auth;
  bool remember = false;
};

TEST(PrepareGatewayRequest, BuildsRequestsForEveryFamily) {
  using enum HttpMethod;
  constexpr std::string_view kJsonType = "application/json";
  const Prepared cases[] = {
      {R"({"operation":"health"})", "https://gateway.example/healthz", get, std::nullopt, kJsonType, AuthMode::public_},
      {R"({"operation":"login","body":{"password":"p","identifier":"a@b"},"remember":true})",
       "https://gateway.example/v1/auth/login", post, R"({"identifier":"a@b","password":"p"})", kJsonType,
       AuthMode::sign_in, true},
      {R"({"operation":"login","body":{},"remember":false})", "https://gateway.example/v1/auth/login", post, "{}",
       kJsonType, AuthMode::sign_in, false},
      {R"({"operation":"registration_confirm","body":{"code":"1"},"remember":null})",
       "https://gateway.example/v1/auth/register/confirm", post, R"({"code":"1"})", kJsonType, AuthMode::sign_in},
      {R"({"operation":"logout"})", "https://gateway.example/v1/auth/logout", post, std::nullopt, kJsonType,
       AuthMode::sign_out},
      {R"({"operation":"register","body":{"registration_disclaimer_accepted":true,"email":"e"}})",
       "https://gateway.example/v1/auth/register", post, R"({"email":"e","registration_disclaimer_accepted":true})",
       kJsonType, AuthMode::public_},
      {R"({"operation":"profile_get","body":{},"remember":null})", "https://gateway.example/v1/profile", get,
       std::nullopt, kJsonType, AuthMode::bearer},
      {R"({"operation":"profile_update","body":{}})", "https://gateway.example/v1/profile", patch, "{}", kJsonType,
       AuthMode::bearer},
      // Placeholders, including secret chats where the operation does not refuse them.
      {R"({"operation":"message_list","params":{"chat_id":"sch_c1"}})", "https://gateway.example/v1/chats/sch_c1/messages",
       get, std::nullopt, kJsonType, AuthMode::bearer},
      {R"({"operation":"message_delete","params":{"message_id":"m-1","chat_id":"sch_"}})",
       "https://gateway.example/v1/chats/sch_/messages/m-1", delete_, std::nullopt, kJsonType, AuthMode::bearer},
      {R"({"operation":"channel_comment","params":{"channel_id":"Ch-1","message_id":"M_2"},"body":{"body":"hi"}})",
       "https://gateway.example/v1/channels/Ch-1/posts/M_2/comments", post, R"({"body":"hi"})", kJsonType,
       AuthMode::bearer},
      // Query strings: ascending key order, form encoding, integers in decimal.
      {R"({"operation":"conversations_list","query":{"limit":40,"before_conversation_id":"c 1"}})",
       "https://gateway.example/v1/chats?before_conversation_id=c+1&limit=40", get, std::nullopt, kJsonType,
       AuthMode::bearer},
      {R"({"operation":"message_context","params":{"chat_id":"c"},"query":{"before":0,"around_sequence":-3,"after":18446744073709551615}})",
       "https://gateway.example/v1/chats/c/messages/context?after=18446744073709551615&around_sequence=-3&before=0",
       get, std::nullopt, kJsonType, AuthMode::bearer},
      {R"({"operation":"conversations_search","query":{"q":""}})",
       "https://gateway.example/v1/discovery/conversations?q=", get, std::nullopt, kJsonType, AuthMode::bearer},
      {R"({"operation":"conversations_search","query":{"q":"é\u00a0*-._~+&=\u2028"}})",
       "https://gateway.example/v1/discovery/conversations?q=%C3%A9%C2%A0*-._%7E%2B%26%3D%E2%80%A8", get,
       std::nullopt, kJsonType, AuthMode::bearer},
      {R"({"operation":"message_search","query":{"chat_id":5,"q":"x"}})",
       "https://gateway.example/v1/search/messages?chat_id=5&q=x", get, std::nullopt, kJsonType, AuthMode::bearer},
      {R"({"operation":"media_fetch","params":{"asset_id":"a1"},"query":{"purpose":"view","conversation_id":"c1"}})",
       "https://gateway.example/v1/media/assets/a1/binary?conversation_id=c1&purpose=view", get, std::nullopt,
       kJsonType, AuthMode::bearer},
      // JSON bodies: compact, keys sorted at every depth, only the required characters escaped.
      {R"({"operation":"message_send","params":{"chat_id":"c1"},"body":{"idempotency_key":"k","body":"при\u0001вет\"\\/","attachments":[{"z":1,"a":[{"y":null,"b":1.5}]}]}})",
       "https://gateway.example/v1/chats/c1/messages", post,
       R"({"attachments":[{"a":[{"b":1.5,"y":null}],"z":1}],"body":"при\u0001вет\"\\/","idempotency_key":"k"})",
       kJsonType, AuthMode::bearer},
      {R"({"operation":"group_member_add","params":{"group_id":"g"},"body":{"user_id":"u_1"}})",
       "https://gateway.example/v1/chats/groups/g/members", post, R"({"user_id":"u_1"})", kJsonType,
       AuthMode::bearer},
      // Binary bodies.
      {R"({"operation":"media_upload","params":{"upload_id":"u1"},"body":{"bytes_base64":"aGk=","content_type":"IMAGE/PNG; charset=x"}})",
       "https://gateway.example/v1/uploads/u1/binary", put, "hi", "image/png", AuthMode::bearer},
      {R"({"operation":"media_upload","params":{"upload_id":"u1"},"body":{"bytes_base64":"aGk="}})",
       "https://gateway.example/v1/uploads/u1/binary", put, "hi", "application/octet-stream", AuthMode::bearer},
  };
  for (const Prepared& c : cases) {
    SCOPED_TRACE(c.request);
    const auto prepared = prepare_text(c.request);
    ASSERT_TRUE(prepared.has_value()) << code_name(prepared);
    EXPECT_EQ(prepared->url, c.url);
    EXPECT_EQ(prepared->method, c.method);
    EXPECT_EQ(body_text(*prepared), c.body);
    EXPECT_EQ(prepared->content_type, c.content_type);
    EXPECT_EQ(prepared->auth, c.auth);
    EXPECT_EQ(prepared->remember, c.remember);
    EXPECT_EQ(prepared->operation, read_gateway_request(*parse_json(c.request))->operation);
  }
}

TEST(PrepareGatewayRequest, WritesTheOriginAsSerialised) {
  const GatewayOrigin with_port{"https", "gateway.example", 8443};
  const GatewayOrigin ipv6{"https", "[::1]", 9000};
  EXPECT_EQ(prepare_text(R"({"operation":"health"})", with_port)->url, "https://gateway.example:8443/healthz");
  EXPECT_EQ(prepare_text(R"({"operation":"profile_public","params":{"user_id":"u"}})", ipv6)->url,
            "https://[::1]:9000/v1/profiles/u");
}

TEST(PrepareGatewayRequest, SendsTheAvatarAsAMultipartForm) {
  const auto prepared = prepare_text(
      R"({"operation":"profile_avatar_update","body":{"bytes_base64":"iVBORw0KGgoAAAANSUhEUg==","content_type":"image/png"}})");
  ASSERT_TRUE(prepared.has_value()) << code_name(prepared);
  EXPECT_EQ(prepared->url, "https://gateway.example/v1/profile");
  EXPECT_EQ(prepared->method, HttpMethod::patch);
  EXPECT_EQ(prepared->content_type,
            "multipart/form-data; boundary=TovinAvatar-AqPimPFTP2JVjFjkxw7cq5r1pQ1i2SX9U5CUICD7D7g");
  ASSERT_TRUE(prepared->body.has_value());
  EXPECT_TRUE(body_text(*prepared)->starts_with("--TovinAvatar-AqPimPFTP2JVjFjkxw7cq5r1pQ1i2SX9U5CUICD7D7g\r\n"));
}

// The outcome of each request: a refusal code, or "accepted" for near misses that must pass.
struct Outcome {
  std::string_view request;
  std::string_view expected;
};

TEST(PrepareGatewayRequest, RefusesWithTheFirstFailingStepsCode) {
  constexpr std::string_view invalid_request = "invalid_request";
  constexpr std::string_view secret_chat_unavailable = "secret_chat_unavailable";
  constexpr std::string_view invalid_avatar = "invalid_avatar";
  constexpr std::string_view accepted = "accepted";
  const Outcome cases[] = {
      // No HTTP form.
      {R"({"operation":"registration_offer"})", invalid_request},
      // remember, before everything else.
      {R"({"operation":"profile_get","remember":false})", invalid_request},
      {R"({"operation":"profile_get","remember":true})", invalid_request},
      {R"({"operation":"logout","remember":true})", invalid_request},
      {R"({"operation":"message_send","params":{"chat_id":"sch_1"},"body":{"bad":1},"remember":true})",
       invalid_request},
      // Secret chats, before path, query and body.
      {R"({"operation":"message_send","params":{"chat_id":"sch_1"},"body":{"bad":1}})", secret_chat_unavailable},
      {R"({"operation":"message_send","params":{"chat_id":"sch_","extra":"x"}})", secret_chat_unavailable},
      {R"({"operation":"message_edit","params":{"chat_id":"sch_1","message_id":"m"},"body":{"body":"x"}})",
       secret_chat_unavailable},
      {R"({"operation":"message_search","query":{"chat_id":"sch_a"}})", secret_chat_unavailable},
      {R"({"operation":"media_metadata","params":{"asset_id":"a"},"query":{"conversation_id":"sch_a"}})",
       secret_chat_unavailable},
      {R"({"operation":"media_preview","params":{"asset_id":"a"},"query":{"conversation_id":"sch_a"}})",
       secret_chat_unavailable},
      // Only the first present place counts: query.chat_id even where it is not a permitted key...
      {R"({"operation":"media_fetch","params":{"asset_id":"a"},"query":{"chat_id":"sch_1"}})",
       secret_chat_unavailable},
      // ...and a first place that does not name a secret chat lets a later one pass.
      {R"({"operation":"media_fetch","params":{"asset_id":"a"},"query":{"chat_id":"c1","conversation_id":"sch_1"}})",
       invalid_request},
      {R"({"operation":"message_send","params":{"chat_id":"c1"},"query":{"conversation_id":"sch_1"},"body":{}})",
       invalid_request},
      {R"({"operation":"message_search","query":{"chat_id":5,"conversation_id":"sch_1"}})", invalid_request},
      {R"({"operation":"message_send","params":{"chat_id":"SCH_1"},"body":{}})", accepted},
      // Path.
      {R"({"operation":"profile_public"})", invalid_request},
      {R"({"operation":"profile_public","params":{}})", invalid_request},
      {R"({"operation":"profile_public","params":{"user_id":"u","extra":"x"}})", invalid_request},
      {R"({"operation":"profile_public","params":{"user_id":5}})", invalid_request},
      {R"({"operation":"profile_public","params":{"user_id":null}})", invalid_request},
      {R"({"operation":"profile_public","params":{"user_id":""}})", invalid_request},
      {R"({"operation":"profile_public","params":{"user_id":"a.b"}})", invalid_request},
      {R"({"operation":"profile_public","params":{"user_id":".."}})", invalid_request},
      {R"({"operation":"profile_public","params":{"user_id":"a/b"}})", invalid_request},
      {R"({"operation":"profile_public","params":{"user_id":"a%2Fb"}})", invalid_request},
      {R"({"operation":"profile_public","params":{"user_id":"é"}})", invalid_request},
      {R"({"operation":"profile_public","params":{"User_id":"u"}})", invalid_request},
      {R"({"operation":"health","params":{"x":"y"}})", invalid_request},
      {R"({"operation":"message_delete","params":{"chat_id":"c"}})", invalid_request},
      // Query.
      {R"({"operation":"health","query":{"a":1}})", invalid_request},
      {R"({"operation":"conversations_list","query":{"Limit":1}})", invalid_request},
      {R"({"operation":"conversations_list","query":{"limit":1.5}})", invalid_request},
      {R"({"operation":"conversations_list","query":{"limit":1.0}})", invalid_request},
      {R"({"operation":"conversations_list","query":{"limit":1e3}})", invalid_request},
      {R"({"operation":"conversations_list","query":{"limit":18446744073709551616}})", invalid_request},
      {R"({"operation":"conversations_list","query":{"limit":true}})", invalid_request},
      {R"({"operation":"conversations_list","query":{"limit":null}})", invalid_request},
      {R"({"operation":"conversations_list","query":{"limit":[1]}})", invalid_request},
      {R"({"operation":"conversations_list","query":{"limit":{}}})", invalid_request},
      {R"({"operation":"conversations_search","query":{"q":"a\u0000"}})", invalid_request},
      {R"({"operation":"conversations_search","query":{"q":"\t"}})", invalid_request},
      {R"({"operation":"conversations_search","query":{"q":"a\u007f"}})", invalid_request},
      {R"({"operation":"conversations_search","query":{"q":"a\u0085"}})", invalid_request},
      {R"({"operation":"conversations_search","query":{"q":"\u009f"}})", invalid_request},
      {R"({"operation":"conversations_list","body":{}, "query":{"limit":1}})", accepted},
      // Body.
      {R"({"operation":"profile_get","body":{"a":1}})", invalid_request},
      {R"({"operation":"profile_update"})", invalid_request},
      {R"({"operation":"profile_update","body":null})", invalid_request},
      {R"({"operation":"profile_update","body":{"display_name":"x","email":"e"}})", invalid_request},
      {R"({"operation":"group_member_add","params":{"group_id":"g"},"body":{}})", invalid_request},
      {R"({"operation":"group_member_add","params":{"group_id":"g"},"body":{"user_id":5}})", invalid_request},
      {R"({"operation":"group_member_add","params":{"group_id":"g"},"body":{"user_id":"a.b"}})", invalid_request},
      {R"({"operation":"media_upload","params":{"upload_id":"u"},"body":{}})", invalid_request},
      {R"({"operation":"media_upload","params":{"upload_id":"u"},"body":{"bytes_base64":"aGk"}})", invalid_request},
      {R"({"operation":"media_upload","params":{"upload_id":"u"},"body":{"bytes_base64":"aGk=","content_type":"image/svg+xml"}})",
       invalid_request},
      {R"({"operation":"media_upload","params":{"upload_id":"u"},"body":{"bytes_base64":"aGk=","name":"x"}})",
       invalid_request},
      {R"({"operation":"profile_avatar_update","body":{"bytes_base64":"R0lGODlh","content_type":"image/gif"}})",
       invalid_avatar},
      {R"({"operation":"profile_avatar_update","body":{"bytes_base64":"/9j/","content_type":"image/png"}})",
       invalid_avatar},
      // The query step comes before the avatar's own checks.
      {R"({"operation":"profile_avatar_update","query":{"a":1},"body":{"bytes_base64":"R0lGODlh","content_type":"image/gif"}})",
       invalid_request},
  };
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(code_name(prepare_text(c.request)), c.expected);
  }
}


TEST(PrepareGatewayRequest, HoldsLimitsAtTheirExactBoundaries) {
  namespace json = boost::json;
  const auto with_user_id = [](std::string id) {
    return json::value{{"operation", "profile_public"}, {"params", {{"user_id", id}}}};
  };
  const auto with_query = [](std::string q) {
    return json::value{{"operation", "conversations_search"}, {"query", {{"q", q}}}};
  };
  // {"display_name":"..."} around a text of n bytes.
  constexpr std::size_t kBodyOverhead = std::string_view(R"({"display_name":""})").size();
  const auto with_body_of = [&](std::size_t total, std::string_view operation, json::object params) {
    return json::value{{"operation", operation},
                       {"params", std::move(params)},
                       {"body", {{"display_name", std::string(total - kBodyOverhead, 'x')}}}};
  };

  struct Case {
    std::string name;
    json::value request;
    std::string_view expected;
  };
  const Case cases[] = {
      {"id of 128 bytes", with_user_id(std::string(64, 'a') + std::string(32, 'Z') + std::string(30, '9') + "-_"),
       "accepted"},
      {"id of 129 bytes", with_user_id(std::string(129, 'a')), "invalid_request"},
      {"query value of 2048 bytes", with_query(std::string(2048, 'q')), "accepted"},
      {"query value of 2048 bytes, non-ASCII", with_query(repeat("\u00e9", 1024)), "accepted"},
      {"query value of 2049 bytes, non-ASCII", with_query(repeat("\u00e9", 1024) + "q"), "invalid_request"},
      {"query value of 2049 bytes", with_query(std::string(2049, 'q')), "invalid_request"},
      {"JSON body of 26214400 bytes", with_body_of(26214400, "profile_update", {}), "accepted"},
      {"JSON body of 26214401 bytes", with_body_of(26214401, "profile_update", {}), "request_too_large"},
      // The path is checked before the body's size.
      {"oversized body, missing placeholder", with_body_of(26214401, "channel_update", {}), "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prepared = prepare_json(c.request);
    EXPECT_EQ(code_name(prepared), c.expected);
    if (prepared && prepared->body) {
      EXPECT_EQ(prepared->body->size(), kJsonBodyLimit);
    }
  }
}

}  // namespace
}  // namespace kivra::gateway
