#include "gateway/exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/base64.h"
#include "base/json_parse.h"
#include "base/json_write.h"
#include "base/mapped_memory.h"
#include "gateway/configuration.h"
#include "gateway/prepare.h"
#include "gateway/request.h"
#include "gateway/tls.h"
#include "base/async/race.h"
#include "support/peers/fake_gateway.h"
#include "support/fakes/refusing_memory_mapper.h"
#include "support/fakes/temp_dir.h"
#include "support/peers/test_pki.h"
#include "support/peers/unreachable_peers.h"

namespace kivra::gateway {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using kivra::test::FakeGateway;
using kivra::test::Framing;
using kivra::test::Gate;
using kivra::test::RecordedRequest;
using kivra::test::ScriptedReply;
using kivra::test::SilentListener;
using kivra::test::TestIdentity;

// The time limits of a test's configuration: short ones that run out quickly, for the tests of the
// limits themselves, or roomy ones that no loaded machine runs into, for the tests that are not about
// them (a TLS handshake under sanitizers on a busy machine can take longer than a short read limit).
enum class Limits { short_ones, roomy };

ExchangeTimings timings_of(Limits limits) {
  const bool roomy = limits == Limits::roomy;
  ExchangeTimings timings;
  timings.slot_wait = roomy ? 60s : 1s;
  timings.connect = roomy ? 60s : 2s;
  timings.read = roomy ? 60s : 1s;
  timings.total = roomy ? 120s : 3s;
  return timings;
}

std::shared_ptr<const GatewayConfiguration> configure(std::string_view origin, const TestIdentity& anchor,
                                                      ExchangeTimings timings = timings_of(Limits::roomy),
                                                      std::shared_ptr<const NameResolver> resolver = nullptr) {
  return test::make_gateway_configuration(origin, anchor, timings, std::move(resolver));
}

// Routes the replies that outlive a limit: "/late-head" sends its head after `head_delay`, "/stalled-body"
// waits `piece_gap` between its two pieces, "/slow-body" sends `slow_pieces` spaces and then "{}",
// chunked, `slow_gap` apart.
void route_slow_replies(FakeGateway& gateway, std::chrono::milliseconds head_delay, std::chrono::milliseconds piece_gap,
                        std::size_t slow_pieces, std::chrono::milliseconds slow_gap) {
  ScriptedReply late_head = ScriptedReply::json(200, "{}");
  late_head.delay_before_head = head_delay;
  ScriptedReply stalled_body = ScriptedReply::json(200, "");
  stalled_body.pieces = {"[1,", "2]"};
  stalled_body.delay_between_pieces = piece_gap;
  ScriptedReply slow_body = ScriptedReply::json(200, "");
  slow_body.framing = Framing::chunked;
  slow_body.pieces = std::vector<std::string>(slow_pieces, " ");
  slow_body.pieces.push_back("{}");
  slow_body.delay_between_pieces = slow_gap;
  gateway.route("GET", "/late-head", late_head);
  gateway.route("GET", "/stalled-body", stalled_body);
  gateway.route("GET", "/slow-body", slow_body);
}

std::string body_text(const GatewayReply& reply) { return serialize_compact(reply.body); }

HttpRequest get(std::string target) {
  HttpRequest request;
  request.target = std::move(target);
  return request;
}

// One prepared request, read from the JSON the page would send.
PreparedRequest prepare(std::string_view request_json, const GatewayConfiguration& configuration) {
  auto value = parse_json(request_json);
  EXPECT_TRUE(value.has_value()) << request_json;
  auto request = read_gateway_request(*value);
  EXPECT_TRUE(request.has_value()) << request_json;
  auto prepared = prepare_gateway_request(*request, configuration.origin);
  EXPECT_TRUE(prepared.has_value()) << request_json;
  return std::move(*prepared);
}

class ExchangeTest : public ::testing::Test {
 protected:
  ~ExchangeTest() override { runtime_.stop(); }

  // Runs one exchange as a task of the runtime and waits for it.
  Result<GatewayReply> exchange(const GatewayConfiguration& configuration, HttpRequest request,
                                ResponseKind kind = ResponseKind::json) {
    auto result = runtime_.block_on(exchange_gateway_request(configuration, std::move(request), kind));
    if (!result) return fail(Code::internal_error);  // the task did not complete
    return std::move(*result);
  }

  Result<GatewayReply> send(const GatewayConfiguration& configuration, const PreparedRequest& prepared,
                            std::optional<std::string> token = std::nullopt) {
    auto result = runtime_.block_on(send_gateway_request(configuration, prepared, std::move(token)));
    if (!result) return fail(Code::internal_error);
    return std::move(*result);
  }

  // Runs one exchange that reads a success as text for the page, encoding on `helpers`, and waits for it.
  Result<GatewayReply> exchange_as_text(const GatewayConfiguration& configuration, HttpRequest request,
                                        ResponseKind kind, asio::any_io_executor helpers,
                                        const MemoryMapper& memory = system_memory_mapper()) {
    static constexpr std::string_view kNoKeys[] = {"access_token"};
    auto result = runtime_.block_on(exchange_gateway_request(
        configuration, std::move(request), kind, std::span<const std::string_view>(kNoKeys), helpers, memory));
    if (!result) return fail(Code::internal_error);
    return std::move(*result);
  }

  // Starts an exchange as a detached task; its result lands in `out`.
  async::TaskHandle start(const GatewayConfiguration& configuration, HttpRequest request,
                          std::shared_ptr<std::optional<Result<GatewayReply>>> out) {
    return runtime_.spawn([](const GatewayConfiguration& c, HttpRequest r,
                             std::shared_ptr<std::optional<Result<GatewayReply>>> o) -> asio::awaitable<void> {
      auto result = co_await exchange_gateway_request(c, std::move(r), ResponseKind::json);
      *o = std::move(result);
    }(configuration, std::move(request), std::move(out)));
  }

  const test::TestPki& pki_ = test::shared_test_pki();
  async::Runtime runtime_{2, 1};
};

// ---- reply mapping --------------------------------------------------------------------------------

// Interim replies may come before the final one without being asked for (100 Continue, 103 Early Hints
// with its own fields); the final reply is the answer, and the waiting for it stays within the head's
// limit (1 s here).
TEST_F(ExchangeTest, MapsTheFinalReplyByKindStatusAndMediaType) {
  FakeGateway gateway;
  const auto configuration = configure(gateway.origin(), pki_.ca, timings_of(Limits::short_ones));
  struct Case {
    std::string_view name;
    ScriptedReply reply;
    ResponseKind kind;
    std::optional<Code> error;
    unsigned status = 0;
    std::string_view body;
  };
  auto with_header = [](ScriptedReply reply, std::string name, std::string value) {
    reply.headers.emplace_back(std::move(name), std::move(value));
    return reply;
  };
  auto framed = [](ScriptedReply reply, Framing framing, std::vector<std::string> pieces) {
    reply.framing = framing;
    reply.pieces = std::move(pieces);
    return reply;
  };
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string kEarlyHints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  const std::string kProcessing = "HTTP/1.1 102 Processing\r\n\r\n";
  const std::string kSwitching = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n";
  auto after = [](std::vector<std::string> interims, ScriptedReply reply,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    reply.interim_heads = std::move(interims);
    reply.delay_before_each_interim = delay;
    return reply;
  };
  using R = ResponseKind;
  const Case cases[] = {
      {"json object, keys come back sorted", ScriptedReply::json(200, R"( {"b":1,"a":[{"d":1,"c":2}]} )"), R::json,
       std::nullopt, 200, R"({"a":[{"c":2,"d":1}],"b":1})"},
      {"empty 200 json body is null", ScriptedReply::json(200, ""), R::json, std::nullopt, 200, "null"},
      {"204 is null", ScriptedReply::bytes(204, "", ""), R::json, std::nullopt, 204, "null"},
      {"json parsed whatever the media type", ScriptedReply::bytes(201, "text/plain", "[1,2]"), R::json, std::nullopt,
       201, "[1,2]"},
      {"2xx json that is not JSON", ScriptedReply::json(200, "<html>"), R::json, Code::invalid_gateway_response},
      {"404 that is not JSON", ScriptedReply::bytes(404, "text/html", "<html>"), R::json, std::nullopt, 404,
       R"({"error":"gateway_request_failed"})"},
      {"404 keeps only the gateway's code", ScriptedReply::json(404, R"({"detail":"x","error":"chat_not_found"})"),
       R::json, std::nullopt, 404, R"({"error":"chat_not_found"})"},
      {"429 with Retry-After", with_header(ScriptedReply::json(429, R"({"error":"rate_limited"})"), "Retry-After", "30"),
       R::json, std::nullopt, 429, R"({"error":"rate_limited","retry_after":30})"},
      {"Retry-After on a 2xx is not used", with_header(ScriptedReply::json(200, "{}"), "Retry-After", "30"), R::json,
       std::nullopt, 200, "{}"},
      {"302 with a body", with_header(ScriptedReply::json(302, R"({"x":1})"), "Location", "https://elsewhere/"),
       R::json, Code::gateway_redirect_denied},
      {"399", ScriptedReply::json(399, ""), R::json, Code::gateway_redirect_denied},
      {"chunked json", framed(ScriptedReply::json(200, ""), Framing::chunked, {"{\"a\"", ":", "1}"}), R::json,
       std::nullopt, 200, R"({"a":1})"},
      {"json ended by close", framed(ScriptedReply::json(200, ""), Framing::until_close, {"{\"a\":", "2}"}), R::json,
       std::nullopt, 200, R"({"a":2})"},
      {"health text ok with LF", ScriptedReply::bytes(200, "text/plain", "ok\n"), R::health, std::nullopt, 200,
       R"({"status":"ok"})"},
      {"health text ok", ScriptedReply::bytes(200, "text/plain; charset=utf-8", "ok"), R::health, std::nullopt, 200,
       R"({"status":"ok"})"},
      {"health json in capitals with charset",
       ScriptedReply::bytes(200, "Application/JSON ; charset=utf-8", R"({"version":"1","status":"ok"})"), R::health,
       std::nullopt, 200, R"({"status":"ok"})"},
      {"health OK in capitals", ScriptedReply::bytes(200, "text/plain", "OK"), R::health,
       Code::invalid_gateway_response},
      {"health ok with CR LF", ScriptedReply::bytes(200, "text/plain", "ok\r\n"), R::health,
       Code::invalid_gateway_response},
      {"health json status not ok", ScriptedReply::json(200, R"({"status":"degraded"})"), R::health,
       Code::invalid_gateway_response},
      {"health 204", ScriptedReply::bytes(204, "text/plain", ""), R::health, Code::invalid_gateway_response},
      {"health without media type", ScriptedReply::bytes(200, "", "ok"), R::health, Code::invalid_gateway_response},
      {"health 503 is an error reply", ScriptedReply::bytes(503, "text/plain", "down"), R::health, std::nullopt, 503,
       R"({"error":"gateway_request_failed"})"},
      {"binary with a parameter", ScriptedReply::bytes(200, "image/png; q=1", "\x89PNG"), R::binary, std::nullopt, 200,
       R"({"bytes_base64":"iVBORw==","content_type":"image/png"})"},
      {"binary labelled json", ScriptedReply::bytes(200, "application/json", "{}"), R::binary, std::nullopt, 200,
       R"({"bytes_base64":"e30=","content_type":"application/octet-stream"})"},
      {"binary of unknown type", ScriptedReply::bytes(200, "image/svg+xml", "<svg/>"), R::binary, std::nullopt, 200,
       R"({"bytes_base64":"PHN2Zy8+","content_type":"application/octet-stream"})"},
      {"binary with a non-ASCII type", ScriptedReply::bytes(200, "image/png\xC3\xA9", "a"), R::binary, std::nullopt,
       200, R"({"bytes_base64":"YQ==","content_type":"application/octet-stream"})"},
      {"empty binary", ScriptedReply::bytes(200, "video/MP4", ""), R::binary, std::nullopt, 200,
       R"({"bytes_base64":"","content_type":"video/mp4"})"},
      {"binary 404", ScriptedReply::json(404, R"({"error":"asset_missing"})"), R::binary, std::nullopt, 404,
       R"({"error":"asset_missing"})"},
      // Interim replies before the final one.
      {"100 Continue", after({kContinue}, ScriptedReply::json(200, R"({"a":1})")), R::json, std::nullopt, 200,
       R"({"a":1})"},
      {"103 with fields, then an error reply",
       after({kEarlyHints}, ScriptedReply::json(404, R"({"error":"chat_not_found"})")), R::json, std::nullopt, 404,
       R"({"error":"chat_not_found"})"},
      {"several, then no content", after({kContinue, kProcessing, kEarlyHints}, ScriptedReply::bytes(204, "", "")),
       R::json, std::nullopt, 204, "null"},
      {"a switch nobody asked for", after({kSwitching}, ScriptedReply::json(200, "{}")), R::json,
       Code::gateway_unavailable},
      {"interims past the head limit", after({kContinue, kContinue, kContinue, kContinue},
                                             ScriptedReply::json(200, "{}"), std::chrono::milliseconds(400)),
       R::json, Code::gateway_unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.route("GET", "/case", c.reply);
    const auto reply = exchange(*configuration, get("/case"), c.kind);
    if (c.error) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(body_text(*reply), c.body);
  }
  // Every exchange above sent its request once.
  EXPECT_EQ(gateway.request_count(), std::size(cases));
}

// A json success read for the page is checked and written as text while it arrives, whatever the
// framing splits it into; what it says is what the value would say, without the left-out keys. Other
// replies keep a value body.
TEST_F(ExchangeTest, ReadsAJsonSuccessAsCheckedTextWhenAsked) {
  FakeGateway gateway;
  const auto configuration = configure(gateway.origin(), pki_.ca);
  static constexpr std::string_view kLeftOut[] = {"access_token", "refresh_token"};
  const std::string list =
      R"({"next":null,"items":[{"title":"Беседа","id":"c1","access_token":"t","last":{"z":1,"a":"\u0041"}}],"refresh_token":{"x":[1]}})";
  const std::string written = R"({"items":[{"id":"c1","last":{"a":"A","z":1},"title":"Беседа"}],"next":null})";
  auto framed = [](ScriptedReply reply, Framing framing, std::vector<std::string> pieces) {
    reply.framing = framing;
    reply.pieces = std::move(pieces);
    return reply;
  };
  auto cut = [&](std::size_t at) { return std::vector<std::string>{list.substr(0, at), list.substr(at)}; };
  // Bytes 23..29 are "title" with its quotes; 32 and 33 are the two bytes of its first letter.
  const std::vector<std::string> in_three = {list.substr(0, 26), list.substr(26, 7), list.substr(33)};
  struct Case {
    std::string_view name;
    ScriptedReply reply;
    std::optional<Code> error;
    unsigned status = 0;
    std::optional<std::string> text;  // the text body; nothing: a value body
    std::string value;                // the value body, when there is no text
  };
  const Case cases[] = {
      {"in one piece", ScriptedReply::json(200, list), std::nullopt, 200, written, ""},
      {"chunked inside a key and inside a Cyrillic letter", framed(ScriptedReply::json(200, ""), Framing::chunked, in_three),
       std::nullopt, 200, written, ""},
      {"ended by close", framed(ScriptedReply::json(201, ""), Framing::until_close, cut(5)), std::nullopt, 201, written,
       ""},
      {"empty body is null", ScriptedReply::json(200, ""), std::nullopt, 200, "null", ""},
      {"not JSON", ScriptedReply::json(200, R"({"a":1}{)"), Code::invalid_gateway_response},
      {"not JSON, chunked", framed(ScriptedReply::json(200, ""), Framing::chunked, {"[1,", "]"}),
       Code::invalid_gateway_response},
      {"broken off", [&] {
         auto reply = framed(ScriptedReply::json(200, ""), Framing::content_length, cut(10));
         reply.close_after_first_piece = true;
         return reply;
       }(), Code::gateway_unavailable},
      {"an error reply keeps its value body", ScriptedReply::json(404, R"({"error":"chat_not_found","access_token":1})"),
       std::nullopt, 404, std::nullopt, R"({"error":"chat_not_found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.route("GET", "/text", c.reply);
    auto result = runtime_.block_on(exchange_gateway_request(*configuration, get("/text"), ResponseKind::json,
                                                             std::span<const std::string_view>(kLeftOut)));
    ASSERT_TRUE(result.has_value());
    const Result<GatewayReply>& reply = *result;
    if (c.error) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
    EXPECT_EQ(reply->status, c.status);
    if (c.text) {
      ASSERT_NE(reply->body_text, nullptr);
      EXPECT_EQ(reply->body_text->view(), *c.text);
      EXPECT_TRUE(reply->body.is_null());
      EXPECT_EQ(std::string(write_gateway_reply_text(*reply).view()),
                R"({"status":)" + std::to_string(c.status) + R"(,"body":)" + *c.text + "}");
    } else {
      EXPECT_EQ(reply->body_text, nullptr);
      EXPECT_EQ(body_text(*reply), c.value);
    }
  }
}

// ---- what goes on the wire ------------------------------------------------------------------------

TEST_F(ExchangeTest, SendsOnlyThePolicyHeaders) {
  FakeGateway gateway;
  gateway.route("GET", "/healthz", ScriptedReply::bytes(200, "text/plain", "ok"));
  gateway.route("POST", "/v1/auth/register", ScriptedReply::json(201, "{}"));
  gateway.route("POST", "/v1/auth/password-recovery/request", ScriptedReply::json(202, "{}"));
  gateway.route("GET", "/v1/chats", ScriptedReply::json(200, "[]"));
  gateway.route("POST", "/v1/auth/refresh", ScriptedReply::json(200, "{}"));
  gateway.route("POST", "/v1/discovery/groups/g1/join", ScriptedReply::json(200, "{}"));
  const auto configuration = configure(gateway.origin(), pki_.ca);
  const std::string host = "127.0.0.1:" + std::to_string(gateway.port());

  struct Case {
    std::string_view name;
    std::string_view request;
    std::optional<std::string> token;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // exactly these, in this order
    std::string body;
  };
  const Case cases[] = {
      {"public GET", R"({"operation":"health"})", std::nullopt, "/healthz", {{"Host", host}, {"Accept", "*/*"}}, ""},
      {"register's Accept and JSON body",
       R"({"operation":"register","body":{"password":"p","email":"a@b"}})",
       std::nullopt,
       "/v1/auth/register",
       {{"Host", host},
        {"Accept", "application/json; registration-flow=1"},
        {"Content-Type", "application/json"},
        {"Content-Length", "30"}},
       R"({"email":"a@b","password":"p"})"},
      {"recovery carries the Origin",
       R"({"operation":"recovery_start","body":{"email":"a@b"}})",
       std::nullopt,
       "/v1/auth/password-recovery/request",
       {{"Host", host},
        {"Accept", "*/*"},
        {"Origin", gateway.origin()},
        {"Content-Type", "application/json"},
        {"Content-Length", "15"}},
       R"({"email":"a@b"})"},
      {"bearer token and query",
       R"({"operation":"conversations_list","query":{"limit":40,"before_conversation_id":"c 1"}})",
       "tok.en-1",
       "/v1/chats?before_conversation_id=c+1&limit=40",
       {{"Host", host}, {"Accept", "*/*"}, {"Authorization", "Bearer tok.en-1"}},
       ""},
      {"POST without a body announces length 0", R"({"operation":"group_join","params":{"group_id":"g1"}})",
       "t",
       "/v1/discovery/groups/g1/join",
       {{"Host", host}, {"Accept", "*/*"}, {"Authorization", "Bearer t"}, {"Content-Length", "0"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = gateway.request_count();
    const auto reply = send(*configuration, prepare(c.request, *configuration), c.token);
    ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
    ASSERT_EQ(gateway.request_count(), before + 1);
    const RecordedRequest seen = gateway.requests().back();
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.headers, c.headers);
    EXPECT_EQ(seen.body, c.body);
  }

  // The token endpoints: JSON {"refresh_token"} without Authorization or Origin.
  const auto refreshed = runtime_.block_on(call_auth_endpoint(*configuration, AuthEndpoint::refresh, "r.t"));
  ASSERT_TRUE(refreshed && refreshed->has_value());
  const RecordedRequest seen = gateway.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/auth/refresh");
  EXPECT_EQ(seen.body, R"({"refresh_token":"r.t"})");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header_count("Authorization") + seen.header_count("Origin"), 0u);
}

TEST_F(ExchangeTest, RefusesUrlsOffTheConfiguredOriginWithoutSending) {
  FakeGateway gateway;
  const auto configuration = configure(gateway.origin(), pki_.ca);
  const std::string port = std::to_string(gateway.port());
  for (const std::string& url : {"https://127.0.0.1:" + std::to_string(gateway.port() + 1) + "/healthz",
                                "http://127.0.0.1:" + port + "/healthz", "https://localhost:" + port + "/healthz",
                                "https://user@127.0.0.1:" + port + "/healthz", std::string("/healthz")}) {
    SCOPED_TRACE(url);
    PreparedRequest prepared;
    prepared.url = url;
    const auto reply = send(*configuration, prepared);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), Code::gateway_origin_denied);
  }
  EXPECT_EQ(gateway.connections_accepted(), 0u);
}

TEST_F(ExchangeTest, RefusesHeadsThatWouldNotBeValidHttp) {
  FakeGateway gateway;
  const auto configuration = configure(gateway.origin(), pki_.ca);
  HttpRequest split = get("/healthz");
  split.authorization = "Bearer a\r\nX-Injected: 1";
  HttpRequest spaced = get("/a b");
  for (auto* request : {&split, &spaced}) {
    const auto reply = exchange(*configuration, *request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), Code::internal_error);
  }
  EXPECT_EQ(gateway.connections_accepted(), 0u);
}

// ---- trust ------------------------------------------------------------------------------------------

TEST_F(ExchangeTest, AcceptsOnlyTheConfiguredAuthorityAndTheRightName) {
  struct Case {
    std::string_view name;
    const TestIdentity& server;
    const TestIdentity& anchor;
    std::string_view host;
    bool reaches;
  };
  const Case cases[] = {
      {"configured CA, IP origin", pki_.server, pki_.ca, "127.0.0.1", true},
      {"configured CA, host name origin", pki_.server, pki_.ca, "localhost", true},
      {"certificate for another name", pki_.wrong_name, pki_.ca, "127.0.0.1", false},
      {"certificate for another name, host name origin", pki_.wrong_name, pki_.ca, "localhost", false},
      {"another CA", pki_.other_server, pki_.ca, "127.0.0.1", false},
      {"valid chain without the configured certificate", pki_.server, pki_.intermediate, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway(FakeGateway::Options{&c.server, nullptr});
    gateway.route("GET", "/healthz", ScriptedReply::bytes(200, "text/plain", "ok"));
    const auto configuration =
        configure("https://" + std::string(c.host) + ":" + std::to_string(gateway.port()), c.anchor);
    const auto reply = exchange(*configuration, get("/healthz"), ResponseKind::health);
    if (c.reaches) {
      ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
      EXPECT_EQ(gateway.request_count(), 1u);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), Code::gateway_unreachable);
      EXPECT_EQ(gateway.request_count(), 0u);
    }
  }
}

TEST_F(ExchangeTest, WorksWithTheConfigurationStartUpBuilds) {
  FakeGateway gateway;
  gateway.route("GET", "/healthz", ScriptedReply::bytes(200, "text/plain", "ok"));
  test::TempDir folder;
  const auto anchor = folder.path() / "ca.pem";
  std::ofstream(anchor) << pki_.ca.certificate_pem;
  auto origin = parse_gateway_origin(gateway.origin());
  auto configuration = build_gateway_client(*origin, anchor);
  ASSERT_TRUE(configuration.has_value());
  ASSERT_NE((*configuration)->request_slots, nullptr);
  EXPECT_EQ((*configuration)->request_slots->available(), kGatewayRequestSlots);
  const auto reply = send(**configuration, prepare(R"({"operation":"health"})", **configuration));
  ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
  EXPECT_EQ(body_text(*reply), R"({"status":"ok"})");
}

TEST_F(ExchangeTest, IgnoresProxyVariables) {
  SilentListener trap;
  FakeGateway gateway;
  gateway.route("GET", "/healthz", ScriptedReply::bytes(200, "text/plain", "ok"));
  const std::string proxy = "http://127.0.0.1:" + std::to_string(trap.port());
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) ::setenv(name, proxy.c_str(), 1);
  const auto configuration = configure("https://localhost:" + std::to_string(gateway.port()), pki_.ca);
  const auto reply = exchange(*configuration, get("/healthz"), ResponseKind::health);
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
  EXPECT_EQ(gateway.request_count(), 1u);
  EXPECT_EQ(trap.connections(), 0u);
}

// ---- time limits -------------------------------------------------------------------------------------

TEST_F(ExchangeTest, EndsStepsThatOutliveTheirLimits) {
  FakeGateway gateway;
  const auto configuration = configure(gateway.origin(), pki_.ca, timings_of(Limits::short_ones));
  route_slow_replies(gateway, 3s, 3s, 20, 250ms);  // the slow body: each piece in time, the whole too late
  ScriptedReply dropped = ScriptedReply::json(200, "{}");
  dropped.close_before_head = true;
  ScriptedReply cut = ScriptedReply::json(200, "");
  cut.pieces = {"[1,", "2]"};
  cut.close_after_first_piece = true;
  gateway.route("GET", "/dropped", dropped);
  gateway.route("GET", "/cut", cut);

  struct Case {
    std::string_view target;
    Code code;
  };
  const Case cases[] = {
      {"/late-head", Code::gateway_unavailable},   {"/stalled-body", Code::gateway_unavailable},
      {"/slow-body", Code::gateway_unavailable},   {"/dropped", Code::gateway_unavailable},
      {"/cut", Code::gateway_unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto before = gateway.request_count();
    const auto reply = exchange(*configuration, get(std::string(c.target)));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.code);
    EXPECT_EQ(gateway.request_count(), before + 1);  // the request did reach the gateway
  }

  // A peer that accepts the connection but never completes TLS, and a port nobody listens on.
  SilentListener silent;
  const auto stalled =
      configure("https://127.0.0.1:" + std::to_string(silent.port()), pki_.ca, timings_of(Limits::short_ones));
  auto reply = exchange(*stalled, get("/healthz"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), Code::gateway_unreachable);
  const auto closed = configure("https://127.0.0.1:1", pki_.ca, timings_of(Limits::short_ones));
  reply = exchange(*closed, get("/healthz"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), Code::gateway_unreachable);
}

// The limit between pieces counts from the latest piece of the body, whatever its framing: a body whose
// pieces each come in time arrives whole though it takes longer than that limit, and a trickle that goes
// on past the total limit is ended by the total limit, not before it.
TEST_F(ExchangeTest, TimesBodiesBetweenTheirPiecesAndInAll) {
  FakeGateway gateway;
  ExchangeTimings timings = timings_of(Limits::short_ones);
  timings.read = 3s;
  timings.total = 8s;
  const auto configuration = configure(gateway.origin(), pki_.ca, timings);
  struct Case {
    std::string_view target;
    Framing framing;
    int pieces;  // 750 ms apart, together the JSON array [1,2,...]
    std::optional<Code> error;
    std::shared_ptr<std::optional<Result<GatewayReply>>> result = std::make_shared<std::optional<Result<GatewayReply>>>();
    async::TaskHandle task;
  };
  Case cases[] = {
      {"/whole-chunked", Framing::chunked, 6, std::nullopt},  // about 3.75 s
      {"/whole-until-close", Framing::until_close, 6, std::nullopt},
      {"/trickle-chunked", Framing::chunked, 16, Code::gateway_unavailable},  // about 11 s
      {"/trickle-until-close", Framing::until_close, 16, Code::gateway_unavailable},
  };
  const auto array_text = [](int count) {
    std::vector<std::string> pieces;
    for (int i = 1; i <= count; ++i) pieces.push_back((i == 1 ? "[" : ",") + std::to_string(i) + (i == count ? "]" : ""));
    return pieces;
  };
  // All at once (one slot each), so the test lasts as long as the total limit.
  const auto started = std::chrono::steady_clock::now();
  for (auto& c : cases) {
    ScriptedReply reply = ScriptedReply::json(200, "");
    reply.framing = c.framing;
    reply.pieces = array_text(c.pieces);
    reply.delay_between_pieces = 750ms;
    gateway.route("GET", std::string(c.target), reply);
    c.task = start(*configuration, get(std::string(c.target)), c.result);
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    (void)runtime_.block_on(c.task.wait());
    ASSERT_TRUE(c.result->has_value());
    const Result<GatewayReply>& reply = c.result->value();
    if (c.error) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), *c.error);
      EXPECT_GE(std::chrono::steady_clock::now() - started, timings.total) << "ended before the total limit";
      continue;
    }
    if (!reply.has_value()) {
      ADD_FAILURE() << "cut off: " << code_text(reply.error());
      continue;
    }
    EXPECT_EQ(body_text(*reply), "[1,2,3,4,5,6]");
  }
}

// A mapper whose every mapping, or every release of one, takes `stall` before the system's call is
// made: work on a body that takes that long.
class StallingMemoryMapper final : public MemoryMapper {
 public:
  enum class Stalls { map, unmap };
  StallingMemoryMapper(std::chrono::steady_clock::duration stall, Stalls stalls) : stall_(stall), stalls_(stalls) {}
  char* map(std::size_t bytes) const noexcept override {
    if (stalls_ == Stalls::map) std::this_thread::sleep_for(stall_);
    return MemoryMapper::map(bytes);
  }
  void unmap(char* block, std::size_t bytes) const noexcept override {
    if (stalls_ == Stalls::unmap) std::this_thread::sleep_for(stall_);
    MemoryMapper::unmap(block, bytes);
  }

 private:
  std::chrono::steady_clock::duration stall_;
  Stalls stalls_;
};

// The total limit holds for the work done on a body as much as for its reading: a body still being
// worked on when the limit runs out fails as a body that arrives too slowly does, and its slot is free by
// then, even when the work it waits for goes on. Work that runs past the limit after the last piece:
// a json text for the page whose last piece (numbers it writes longer, "1E4" as "10000.0") outgrows the
// room reserved for its declared length, into memory whose mapping takes the whole limit; a json text
// for the page that ends with the start of a character, which the writer holds back from the parser
// until the text finishes and is refused only then, its text going back into memory whose release takes
// the whole limit; and a binary body for the page whose encoding waits for helpers that stay busy.
TEST_F(ExchangeTest, ABodyWorkedOnPastTheTotalLimitFailsAndGivesItsSlotBack) {
  FakeGateway gateway;
  ExchangeTimings timings = timings_of(Limits::roomy);
  timings.total = 3s;
  const auto configuration = configure(gateway.origin(), pki_.ca, timings);
  ScriptedReply json = ScriptedReply::json(200, "");
  std::string numbers;
  for (int k = 0; k < 2000; ++k) numbers += "1E4,";
  json.pieces = {R"([")" + std::string(200'000, 'x') + R"(",)", numbers + "1E4]"};
  json.delay_between_pieces = 200ms;
  gateway.route("GET", "/json", json);
  // A text too long for the heap (so that it is mapped), then the first two bytes of a 3-byte character.
  gateway.route("GET", "/cut-json", ScriptedReply::json(200, R"([")" + std::string(300'000, 'x') + "\"]\xE3\x81"));
  gateway.route("GET", "/binary", ScriptedReply::bytes(200, "image/png", std::string(std::size_t{2} << 20, 'b')));

  const StallingMemoryMapper slow_memory(timings.total, StallingMemoryMapper::Stalls::map);
  const StallingMemoryMapper slow_release(timings.total, StallingMemoryMapper::Stalls::unmap);
  std::promise<void> helpers_free;
  asio::thread_pool helpers(1);
  asio::post(helpers, [busy = helpers_free.get_future()] { busy.wait(); });
  struct FreeOnExit {
    std::promise<void>& promise;
    ~FreeOnExit() { promise.set_value(); }
  } const free_helpers{helpers_free};

  struct Case {
    std::string_view name;
    std::string target;
    ResponseKind kind;
    const MemoryMapper& memory;
    asio::any_io_executor helpers;
  };
  const Case cases[] = {
      {"a json text whose last piece waits for its memory", "/json", ResponseKind::json, slow_memory, {}},
      {"a json text refused at its end, its memory slow to go back", "/cut-json", ResponseKind::json, slow_release, {}},
      {"a binary body whose encoding waits for busy helpers", "/binary", ResponseKind::binary,
       system_memory_mapper(), helpers.get_executor()},
  };
  static constexpr std::string_view kLeftOut[] = {"access_token"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The exchange must end by its own limit; the outer bound only keeps a failing test short.
    auto outcome = runtime_.block_on(async::with_deadline(
        exchange_gateway_request(*configuration, get(c.target), c.kind, std::span<const std::string_view>(kLeftOut),
                                 c.helpers, c.memory),
        timings.total + 10s));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(configuration->request_slots->available(), kGatewayRequestSlots);
    if (!outcome->has_value()) {
      ADD_FAILURE() << "the exchange outlived its limit";
      continue;
    }
    const Result<GatewayReply>& reply = **outcome;
    if (reply.has_value()) {
      ADD_FAILURE() << "answered " << reply->status << " after the limit";
      continue;
    }
    EXPECT_EQ(reply.error(), Code::gateway_unavailable) << code_text(reply.error());
  }
  // Nothing of a failed exchange is kept for the next one.
  EXPECT_EQ(configuration->client->idle_connections(), 0u);
}

// A body kept as bytes is worked on (parsed, its objects put in key order) only once it is whole, and
// that work counts against the total limit as well: the exchange never answers after the limit. The body,
// 2 MiB of small objects out of order (which a sanitized build takes far longer to parse than the time
// left), arrives but for its last byte, which the gateway holds back until 150 ms before the limit runs
// out; the parsing then ends past the limit, and the exchange fails. A build that parses it within those
// 150 ms answers, before the limit.
TEST_F(ExchangeTest, ABodyKeptAsBytesIsNeverAnsweredAfterTheTotalLimit) {
  using Clock = std::chrono::steady_clock;
  FakeGateway gateway;
  ExchangeTimings timings = timings_of(Limits::roomy);
  timings.total = 2s;
  const auto configuration = configure(gateway.origin(), pki_.ca, timings);
  // A kept connection, so that the exchange below has its request at the gateway the moment it starts.
  gateway.route("GET", "/ok", ScriptedReply::json(200, "{}"));
  ASSERT_TRUE(exchange(*configuration, get("/ok")).has_value());

  std::string objects = "[";
  while (objects.size() < (std::size_t{2} << 20)) objects += R"({"b":[1.5,"x"],"a":{"d":null,"c":true}},)";
  ScriptedReply held = ScriptedReply::json(200, "");
  held.pieces = {objects + "{}", "]"};
  held.hold_after_first_piece = std::make_shared<Gate>();
  const struct ReleaseOnExit {
    std::shared_ptr<Gate> gate;
    ~ReleaseOnExit() { gate->release(); }
  } release_on_exit{held.hold_after_first_piece};
  // When the request reached the gateway: the exchange had started by then, so its limit runs out
  // `timings.total` after this at the latest.
  const auto asked = std::make_shared<std::promise<Clock::time_point>>();
  gateway.route("GET", "/parsed-late", [asked, held](const RecordedRequest&) {
    asked->set_value(Clock::now());
    return held;
  });

  struct Outcome {
    std::optional<Result<GatewayReply>> reply;
    Clock::time_point ended;
  };
  const auto outcome = std::make_shared<Outcome>();
  async::TaskHandle task = runtime_.spawn(
      [](std::shared_ptr<const GatewayConfiguration> c, std::shared_ptr<Outcome> o) -> asio::awaitable<void> {
        o->reply = co_await exchange_gateway_request(*c, get("/parsed-late"), ResponseKind::json);
        o->ended = Clock::now();
      }(configuration, outcome));
  auto arrived = asked->get_future();
  ASSERT_EQ(arrived.wait_for(60s), std::future_status::ready) << "the request never reached the gateway";
  const Clock::time_point latest_limit = arrived.get() + timings.total;
  std::this_thread::sleep_until(latest_limit - 150ms);
  held.hold_after_first_piece->release();
  (void)runtime_.block_on(task.wait());

  ASSERT_TRUE(outcome->reply.has_value());
  const Result<GatewayReply>& reply = *outcome->reply;
  if (reply.has_value()) {
    EXPECT_LT(outcome->ended, latest_limit)
        << "answered " << std::chrono::duration_cast<std::chrono::milliseconds>(outcome->ended - latest_limit).count()
        << " ms after the limit";
  } else {
    EXPECT_EQ(reply.error(), Code::gateway_unavailable) << code_text(reply.error());
  }
  EXPECT_EQ(configuration->request_slots->available(), kGatewayRequestSlots);
}

TEST_F(ExchangeTest, OneConnectLimitCoversTheLookupAndEveryAddress) {
  FakeGateway gateway;
  gateway.route("GET", "/ok", ScriptedReply::json(200, "{}"));
  std::vector<std::unique_ptr<test::BlackholeListener>> holes;
  for (int i = 0; i < 8; ++i) holes.push_back(std::make_unique<test::BlackholeListener>());
  const auto unreachable = [&holes](std::size_t count) {
    Endpoints endpoints;
    for (std::size_t i = 0; i < count; ++i) endpoints.push_back(holes[i]->endpoint());
    return endpoints;
  };
  const auto loopback = asio::ip::address_v4::loopback();
  const asio::ip::tcp::endpoint refusing(loopback, 1);  // nobody listens: refused at once
  const asio::ip::tcp::endpoint the_gateway(loopback, gateway.port());

  using Answer = test::ScriptedResolver::Answer;
  struct Case {
    std::string_view name;
    Answer answer;
    std::optional<Code> error;  // nothing: the reply arrives
  };
  const Case cases[] = {
      {"one unreachable address", Answer{unreachable(1)}, Code::gateway_unreachable},
      {"two unreachable addresses", Answer{unreachable(2)}, Code::gateway_unreachable},
      {"eight unreachable addresses", Answer{unreachable(8)}, Code::gateway_unreachable},
      {"a silent name server", Answer{{}, true}, Code::gateway_unreachable},
      {"an answer after the limit", Answer{{the_gateway}, false, 3s}, Code::gateway_unreachable},
      {"a name without addresses", Answer{}, Code::gateway_unreachable},
      {"a refusing address, then the gateway", Answer{{refusing, the_gateway}}, std::nullopt},
  };
  auto resolver = std::make_shared<test::ScriptedResolver>();
  auto timings = timings_of(Limits::short_ones);
  timings.connect = 1s;
  const auto configuration =
      configure("https://localhost:" + std::to_string(gateway.port()), pki_.ca, timings, resolver);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver->answer("localhost", c.answer);
    // The exchange must end by its own limit; the outer bound only keeps a failing test short.
    auto outcome = runtime_.block_on(
        async::with_deadline(exchange_gateway_request(*configuration, get("/ok"), ResponseKind::json), 6s));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << "the connect outlived its limit";
    const Result<GatewayReply>& reply = **outcome;
    if (c.error) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), *c.error);
    } else {
      ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
      EXPECT_EQ(reply->status, 200);
    }
    EXPECT_EQ(configuration->request_slots->available(), kGatewayRequestSlots);
  }
  EXPECT_EQ(resolver->lookups(), std::size(cases));
  EXPECT_EQ(gateway.request_count(), 1u);
}

// ---- request slots -------------------------------------------------------------------------------------

TEST_F(ExchangeTest, FifthExchangeWaitsForASlotAndIsNeverSent) {
  FakeGateway gateway;
  auto held = std::make_shared<Gate>();
  ScriptedReply slow = ScriptedReply::json(200, R"({"ok":true})");
  slow.hold_before_head = held;
  gateway.route("GET", "/held", slow);
  gateway.route("GET", "/quick", ScriptedReply::json(200, "{}"));
  const auto configuration = configure(gateway.origin(), pki_.ca, [] {
    auto timings = timings_of(Limits::short_ones);
    timings.slot_wait = 2s;
    timings.read = 20s;  // the held replies must not time out
    timings.total = 20s;
    return timings;
  }());

  std::vector<std::shared_ptr<std::optional<Result<GatewayReply>>>> results;
  std::vector<async::TaskHandle> tasks;
  for (int i = 0; i < 4; ++i) {
    results.push_back(std::make_shared<std::optional<Result<GatewayReply>>>());
    tasks.push_back(start(*configuration, get("/held"), results.back()));
  }
  ASSERT_TRUE(gateway.wait_for_requests(4));

  const auto fifth = exchange(*configuration, get("/quick"));
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error(), Code::gateway_busy);
  EXPECT_EQ(gateway.request_count(), 4u);

  // A slot that comes back while the fifth waits lets it through.
  auto sixth = std::make_shared<std::optional<Result<GatewayReply>>>();
  auto sixth_task = runtime_.spawn([](const GatewayConfiguration& c, auto out) -> asio::awaitable<void> {
    *out = co_await exchange_gateway_request(c, get("/quick"), ResponseKind::json);
  }(*configuration, sixth));
  held->release();
  for (auto& task : tasks) (void)runtime_.block_on(task.wait());
  (void)runtime_.block_on(sixth_task.wait());
  for (const auto& result : results) {
    ASSERT_TRUE(result->has_value() && (*result)->has_value());
    EXPECT_EQ((**result)->status, 200);
  }
  ASSERT_TRUE(sixth->has_value());
  EXPECT_TRUE(sixth->value().has_value());
  EXPECT_EQ(configuration->request_slots->available(), kGatewayRequestSlots);
}

TEST_F(ExchangeTest, SlotsComeBackAfterFailuresAndAbandonedExchanges) {
  FakeGateway gateway;
  auto never = std::make_shared<Gate>();
  ScriptedReply held = ScriptedReply::json(200, "{}");
  held.hold_before_head = never;
  gateway.route("GET", "/held", held);
  const auto configuration = configure(gateway.origin(), pki_.ca, [] {
    auto timings = timings_of(Limits::short_ones);
    timings.read = 30s;
    timings.total = 30s;
    return timings;
  }());

  // Failures: four exchanges with a status the exchange refuses.
  gateway.route("GET", "/redirect", ScriptedReply::json(307, ""));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(exchange(*configuration, get("/redirect")).error(), Code::gateway_redirect_denied);
  EXPECT_EQ(configuration->request_slots->available(), kGatewayRequestSlots);

  // Abandoned: four exchanges waiting for their heads, then aborted.
  std::vector<async::TaskHandle> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(start(*configuration, get("/held"), std::make_shared<std::optional<Result<GatewayReply>>>()));
  }
  ASSERT_TRUE(gateway.wait_for_requests(8));
  EXPECT_EQ(configuration->request_slots->available(), 0u);
  for (auto& task : tasks) task.abort();
  for (auto& task : tasks) (void)runtime_.block_on(task.wait());
  EXPECT_EQ(configuration->request_slots->available(), kGatewayRequestSlots);
  // No connection was kept: once the held replies go out, the server sees every connection end.
  EXPECT_EQ(configuration->client->idle_connections(), 0u);
  never->release();
  EXPECT_EQ(gateway.connections_accepted(), 8u);
  EXPECT_TRUE(gateway.wait_for_closed_connections(8));
}

// ---- size caps ---------------------------------------------------------------------------------------

TEST_F(ExchangeTest, HoldsBodiesToTheCapOfTheirKind) {
  FakeGateway gateway;
  const auto configuration = configure(gateway.origin(), pki_.ca, [] {
    auto timings = timings_of(Limits::short_ones);
    timings.read = 10s;  // big bodies under sanitizers
    timings.total = 60s;
    return timings;
  }());
  struct Case {
    std::string_view name;
    ResponseKind kind;
    unsigned status;
    std::size_t size;
    Framing framing;
    std::optional<std::uint64_t> declared;
    std::optional<Code> error;  // nothing: the body was read whole
  };
  using R = ResponseKind;
  constexpr std::size_t kBinary = 26214400;
  constexpr std::size_t kJson = 67108864;
  const Case cases[] = {
      {"health at the cap", R::health, 200, 4096, Framing::content_length, std::nullopt, Code::invalid_gateway_response},
      {"health one over, declared", R::health, 200, 4097, Framing::content_length, std::nullopt,
       Code::response_too_large},
      {"health at the cap, chunked", R::health, 200, 4096, Framing::chunked, std::nullopt,
       Code::invalid_gateway_response},
      {"health one over, chunked", R::health, 200, 4097, Framing::chunked, std::nullopt, Code::response_too_large},
      {"health at the cap, ended by close", R::health, 200, 4096, Framing::until_close, std::nullopt,
       Code::invalid_gateway_response},
      {"health one over, ended by close", R::health, 200, 4097, Framing::until_close, std::nullopt,
       Code::response_too_large},
      {"health error reply over the cap", R::health, 503, 4097, Framing::content_length, std::nullopt,
       Code::response_too_large},
      {"declared length over the cap, short body", R::health, 200, 10, Framing::content_length, 4097,
       Code::response_too_large},
      {"json declared over 64 MiB", R::json, 200, 10, Framing::content_length, 67108865, Code::response_too_large},
      {"binary at the cap", R::binary, 200, kBinary, Framing::content_length, std::nullopt, std::nullopt},
      {"binary one over, declared", R::binary, 200, kBinary + 1, Framing::content_length, std::nullopt,
       Code::response_too_large},
      {"binary at the cap, chunked", R::binary, 200, kBinary, Framing::chunked, std::nullopt, std::nullopt},
      {"binary one over, chunked", R::binary, 200, kBinary + 1, Framing::chunked, std::nullopt,
       Code::response_too_large},
      {"binary at the cap, ended by close", R::binary, 200, kBinary, Framing::until_close, std::nullopt, std::nullopt},
      {"binary one over, ended by close", R::binary, 200, kBinary + 1, Framing::until_close, std::nullopt,
       Code::response_too_large},
      {"json error reply at the cap, ended by close", R::json, 404, kJson, Framing::until_close, std::nullopt,
       std::nullopt},
      {"binary error reply over the binary cap", R::binary, 404, kBinary + 1, Framing::content_length, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply reply = ScriptedReply::bytes(c.status, "application/octet-stream", "");
    reply.framing = c.framing;
    reply.declared_length = c.declared;
    // Pieces of 1 MiB, so chunked bodies arrive as many chunks.
    for (std::size_t sent = 0; sent < c.size; sent += 1 << 20) {
      reply.pieces.emplace_back(std::min<std::size_t>(1 << 20, c.size - sent), 'x');
    }
    if (c.declared) reply.keep_alive = false;
    gateway.route("GET", "/big", reply);
    const auto result = exchange(*configuration, get("/big"), c.kind);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << code_text(result.error());
    EXPECT_EQ(result->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(result->body.at("bytes_base64").as_string().size(), base64_standard_length(c.size));
    }
  }
}

TEST_F(ExchangeTest, EncodesBinaryBodiesWholeWhateverTheirPieces) {
  FakeGateway gateway;
  const auto configuration = configure(gateway.origin(), pki_.ca);
  for (const std::size_t size : {0, 1, 2, 3, 4, 65535, 65536, 65537, 65538, 200001}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    // Pieces of 1, 2 and 70000 bytes, then the rest: groups of three straddle every boundary.
    std::vector<std::string> pieces;
    for (std::size_t at = 0, step = 1; at < size; at += step, step = step == 1 ? 2 : 70000) {
      pieces.push_back(bytes.substr(at, step));
    }
    for (const Framing framing : {Framing::content_length, Framing::chunked, Framing::until_close}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, framing " << static_cast<int>(framing));
      ScriptedReply reply = ScriptedReply::bytes(200, "audio/ogg", "");
      reply.framing = framing;
      reply.pieces = pieces;
      gateway.route("GET", "/media", reply);
      const auto result = exchange(*configuration, get("/media"), ResponseKind::binary);
      ASSERT_TRUE(result.has_value()) << code_text(result.error());
      EXPECT_EQ(serialize_compact(result->body),
                R"({"bytes_base64":")" + encode_base64_standard(bytes) + R"(","content_type":"audio/ogg"})");
    }
  }
}

// A binary success read for the page is the text of its payload, whole and in order whatever pieces the
// body came in and however many 768 KiB runs were encoded beside the reading (with helpers, more runs
// than there are pieces to read into; without helpers, all on the lane); a body over the cap is still
// refused.
TEST_F(ExchangeTest, WritesBinaryBodiesForThePageAsPayloadText) {
  FakeGateway gateway;
  const auto configuration = configure(gateway.origin(), pki_.ca, [] {
    auto timings = timings_of(Limits::short_ones);
    timings.read = 10s;  // big bodies under sanitizers
    timings.total = 60s;
    return timings;
  }());
  asio::thread_pool helpers(2);
  constexpr std::size_t kRun = std::size_t{3} << 18;
  constexpr std::size_t kCap = 26214400;
  struct Case {
    std::size_t size;
    Framing framing;
    bool with_helpers;
    std::optional<Code> error;
  };
  const Case cases[] = {
      {0, Framing::content_length, true, std::nullopt},
      {1, Framing::chunked, true, std::nullopt},
      {kRun - 1, Framing::content_length, true, std::nullopt},
      {kRun, Framing::content_length, true, std::nullopt},
      {kRun + 1, Framing::until_close, true, std::nullopt},
      {6 * kRun + 2, Framing::chunked, true, std::nullopt},
      {6 * kRun + 2, Framing::content_length, false, std::nullopt},
      {kCap, Framing::content_length, true, std::nullopt},
      {kCap + 1, Framing::chunked, true, Code::response_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, framing " << static_cast<int>(c.framing)
                                      << (c.with_helpers ? ", helpers" : ", on the lane"));
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>((i * 7 + 3 + (i >> 11)) & 0xFF);
    ScriptedReply reply = ScriptedReply::bytes(200, "image/PNG; q=1", "");
    reply.framing = c.framing;
    // Pieces of 1, 2 and then 70000 bytes: groups of three and runs straddle every boundary.
    for (std::size_t at = 0, step = 1; at < c.size; at += step, step = step == 1 ? 2 : 70000) {
      reply.pieces.push_back(bytes.substr(at, step));
    }
    gateway.route("GET", "/media", reply);
    const auto result = exchange_as_text(*configuration, get("/media"), ResponseKind::binary,
                                         c.with_helpers ? helpers.get_executor() : asio::any_io_executor());
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << code_text(result.error());
    ASSERT_NE(result->body_text, nullptr);
    EXPECT_TRUE(result->body.is_null());
    const std::string expected = R"({"bytes_base64":")" + encode_base64_standard(bytes) + R"(","content_type":"image/png"})";
    EXPECT_TRUE(result->body_text->view() == expected) << "the text differs";
    EXPECT_EQ(std::string(write_gateway_reply_text(*result).view()), R"({"status":200,"body":)" + expected + "}");
  }
  helpers.join();
}

// A binary body for the page whose memory the system refuses (its pieces, or its text) cannot be held: the
// exchange fails as a broken read does, and the next one is served as usual.
TEST_F(ExchangeTest, ABinaryBodyWhoseMemoryIsRefusedFailsAsUnavailable) {
  FakeGateway gateway;
  const auto configuration = configure(gateway.origin(), pki_.ca);
  const std::string bytes(std::size_t{3} << 18, 'b');
  gateway.route("GET", "/media", ScriptedReply::bytes(200, "image/png", bytes));
  const std::string expected = R"({"bytes_base64":")" + encode_base64_standard(bytes) + R"(","content_type":"image/png"})";
  struct Case {
    std::string_view refused;
    std::size_t nth;  // which mapping of the body is refused: the pieces are mapped first, then the text
  };
  for (const Case c : {Case{"the pieces", 1}, Case{"the text", 2}}) {
    SCOPED_TRACE(c.refused);
    test::RefusingMemoryMapper memory;
    memory.refuse(c.nth);
    const auto refused = exchange_as_text(*configuration, get("/media"), ResponseKind::binary, {}, memory);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Code::gateway_unavailable);
    const auto served = exchange_as_text(*configuration, get("/media"), ResponseKind::binary, {}, memory);
    ASSERT_TRUE(served.has_value()) << code_text(served.error());
    ASSERT_NE(served->body_text, nullptr);
    EXPECT_TRUE(served->body_text->view() == expected);
  }
}

// Replies that pass through to the page are mapped through the mapper their request names, one after
// another in the same kept blocks: a reply served by a block that held a longer one before carries none
// of its bytes, a JSON text written where a binary text was is exact, and each reply's memory is kept for
// the next once its text goes.
TEST_F(ExchangeTest, RepliesForThePageReuseTheBlocksTheirMapperKeeps) {
  FakeGateway gateway;
  const auto configuration = configure(gateway.origin(), pki_.ca, [] {
    auto timings = timings_of(Limits::roomy);
    timings.read = 20s;  // big bodies under sanitizers
    return timings;
  }());
  asio::thread_pool helpers(2);
  const KeepingMemoryMapper memory;
  const auto binary = [](std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + seed + (i >> 9)) & 0xFF);
    return bytes;
  };
  const auto json_list = [](std::size_t items) {
    std::string list = R"({"items":[)";
    for (std::size_t i = 0; i < items; ++i) {
      if (i > 0) list += ',';
      list += R"({"id":"c)" + std::to_string(i) + R"(","title":"Беседа номер )" + std::to_string(i) + R"("})";
    }
    return list + "]}";
  };
  struct Case {
    std::string_view name;
    std::string request;  // the page's request
    ScriptedReply reply;
    std::string expected;  // the reply's text
  };
  const std::string large = binary((std::size_t{5} << 20) + 7, 1);
  const std::string smaller = binary((std::size_t{3} << 20) + 1, 2);
  const std::string list = json_list(40000);
  const auto payload = [](const std::string& bytes) {
    return R"({"bytes_base64":")" + encode_base64_standard(bytes) + R"(","content_type":"image/png"})";
  };
  const std::string media = R"({"operation":"media_fetch","params":{"asset_id":"a1"},"query":{"purpose":"view","conversation_id":"c1"}})";
  const std::string chats = R"({"operation":"conversations_list","query":{"limit":40}})";
  const Case cases[] = {
      {"a large binary body, fresh", media, ScriptedReply::bytes(200, "image/png", large), payload(large)},
      {"a smaller one where the larger was", media, ScriptedReply::bytes(200, "image/png", smaller), payload(smaller)},
      {"a large JSON list where binary text was", chats, ScriptedReply::json(200, list), list},
      {"the large binary body again", media, ScriptedReply::bytes(200, "image/png", large), payload(large)},
  };
  static constexpr std::string_view kLeftOut[] = {"access_token"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.route("GET", "/v1/media/assets/a1/binary", c.reply);
    gateway.route("GET", "/v1/chats", c.reply);
    PreparedRequest prepared = prepare(c.request, *configuration);
    prepared.body_as_text = std::span<const std::string_view>(kLeftOut);
    prepared.text_helpers = helpers.get_executor();
    prepared.text_memory = &memory;
    {
      const auto result = send(*configuration, prepared, "token");
      ASSERT_TRUE(result.has_value()) << code_text(result.error());
      ASSERT_NE(result->body_text, nullptr);
      EXPECT_TRUE(result->body_text->view() == c.expected) << "the text differs";
    }
    // The reply's text is gone: its block (and a binary body's pieces) wait for the next reply.
    EXPECT_GE(memory.kept().blocks, 1u);
  }
  helpers.join();
}

// ---- connection reuse --------------------------------------------------------------------------------

TEST_F(ExchangeTest, ReusesConnectionsOnlyAfterCompleteKeepAliveReplies) {
  FakeGateway gateway;
  const auto configuration = configure(gateway.origin(), pki_.ca);
  ScriptedReply closing = ScriptedReply::json(200, "{}");
  closing.keep_alive = false;
  ScriptedReply silently_closed = ScriptedReply::json(200, "{}");
  silently_closed.close_after_reply = true;
  ScriptedReply until_close = ScriptedReply::json(200, "{}");
  until_close.framing = Framing::until_close;
  ScriptedReply lying = ScriptedReply::json(200, "{}");
  lying.declared_length = 67108865;
  // A record past the declared body, unasked, arriving with the reply: it waits undecrypted in the TLS
  // layer, where neither the socket nor the decrypted bytes show it.
  ScriptedReply overlong = ScriptedReply::json(200, "");
  overlong.pieces = {"{}", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n\"stale\""};
  overlong.declared_length = 2;
  gateway.route("GET", "/ok", ScriptedReply::json(200, "{}"));
  gateway.route("GET", "/redirect", ScriptedReply::json(302, "moved"));
  gateway.route("GET", "/error", ScriptedReply::json(500, R"({"error":"boom"})"));
  gateway.route("GET", "/closing", closing);
  gateway.route("GET", "/silently-closed", silently_closed);
  gateway.route("GET", "/until-close", until_close);
  gateway.route("GET", "/lying", lying);
  gateway.route("GET", "/overlong", overlong);
  gateway.route("GET", "/not-json", ScriptedReply::json(200, "nope"));

  struct Case {
    std::string_view target;
    bool kept;  // whether the connection serves the next request
  };
  const Case cases[] = {
      {"/ok", true},           {"/error", true},           {"/not-json", true},
      {"/redirect", false},    {"/closing", false},        {"/until-close", false},
      {"/lying", false},       {"/silently-closed", false}, {"/overlong", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    (void)exchange(*configuration, get("/ok"));  // a kept connection to start from
    const auto accepted = gateway.connections_accepted();
    const auto requests = gateway.request_count();
    (void)exchange(*configuration, get(std::string(c.target)));
    EXPECT_EQ(gateway.connections_accepted(), accepted);  // the kept connection served it
    if (c.target == "/silently-closed") {
      // The close reaches the client after the reply; the next request must notice it, not fail.
      ASSERT_TRUE(gateway.wait_for_closed_connections(gateway.connections_accepted()));
    }
    const auto next = exchange(*configuration, get("/ok"));
    ASSERT_TRUE(next.has_value()) << code_text(next.error());
    EXPECT_EQ(body_text(*next), "{}");  // its own reply, not one that was waiting on the connection
    EXPECT_EQ(gateway.connections_accepted(), accepted + (c.kept ? 0 : 1));
    EXPECT_EQ(gateway.request_count(), requests + 2);  // nothing was sent twice
  }
  EXPECT_LE(configuration->client->idle_connections(), kGatewayRequestSlots);
}

// ---- the limits at their real values -------------------------------------------------------------------

TEST_F(ExchangeTest, RealTimeLimits) {
  FakeGateway gateway;
  auto never = std::make_shared<Gate>();
  ScriptedReply held = ScriptedReply::json(200, "{}");
  held.hold_before_head = never;
  route_slow_replies(gateway, 9s, 9s, 5, 5s);  // the slow body: 25 s in all
  ScriptedReply six_pieces = ScriptedReply::json(200, "");
  six_pieces.framing = Framing::chunked;
  six_pieces.pieces = {"[1", ",2", ",3", ",4", ",5", ",6]"};
  six_pieces.delay_between_pieces = 2s;  // 10 s in all, longer than the limit between pieces
  gateway.route("GET", "/held", held);
  gateway.route("GET", "/six-pieces", six_pieces);
  const auto busy = configure(gateway.origin(), pki_.ca, ExchangeTimings{});
  const auto limits = configure(gateway.origin(), pki_.ca, ExchangeTimings{});
  SilentListener silent;
  const auto stalled = configure("https://127.0.0.1:" + std::to_string(silent.port()), pki_.ca, ExchangeTimings{});

  // Everything at once, so the test lasts as long as the longest limit.
  struct Run {
    const GatewayConfiguration* configuration;
    std::string target;
    std::optional<Code> expected;  // nothing: still running when the test ends, unless `whole` is set
    std::string whole;             // the body of a reply read whole
    std::chrono::seconds not_before{0};  // the least time from the start before the run may end
    std::shared_ptr<std::optional<Result<GatewayReply>>> result = std::make_shared<std::optional<Result<GatewayReply>>>();
    async::TaskHandle task;
  };
  std::vector<Run> runs;
  for (int i = 0; i < 4; ++i) runs.push_back({busy.get(), "/held", std::nullopt});
  runs.push_back({busy.get(), "/held", Code::gateway_busy});
  runs.push_back({stalled.get(), "/healthz", Code::gateway_unreachable});
  runs.push_back({limits.get(), "/late-head", Code::gateway_unavailable});
  runs.push_back({limits.get(), "/stalled-body", Code::gateway_unavailable});
  runs.push_back({limits.get(), "/slow-body", Code::gateway_unavailable, "", 20s});  // the total limit ends it
  runs.push_back({limits.get(), "/six-pieces", std::nullopt, "[1,2,3,4,5,6]"});
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i == 4) {
      ASSERT_TRUE(gateway.wait_for_requests(4));  // the four holders have their slots
    }
    runs[i].task = start(*runs[i].configuration, get(runs[i].target), runs[i].result);
  }
  for (auto& run : runs) {
    if (!run.expected && run.whole.empty()) continue;
    SCOPED_TRACE(run.target);
    (void)runtime_.block_on(run.task.wait());
    EXPECT_GE(std::chrono::steady_clock::now() - started, run.not_before);
    ASSERT_TRUE(run.result->has_value());
    const Result<GatewayReply>& reply = run.result->value();
    if (!run.expected) {
      ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
      EXPECT_EQ(body_text(*reply), run.whole);
      continue;
    }
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), *run.expected);
  }
  for (auto& run : runs) run.task.abort();
  for (auto& run : runs) (void)runtime_.block_on(run.task.wait());
  never->release();
}

}  // namespace
}  // namespace kivra::gateway
