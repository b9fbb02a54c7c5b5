// What the development gateway answers to requests a real service would refuse before any handler:
// unknown paths and methods, unsafe identifiers, bodies and queries that do not fit the route, missing
// or expired credentials, and bodies over the limits.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"

namespace kivra::dev_gateway {
namespace {

using namespace kivra::test;

using namespace std::chrono_literals;

// BadInput adds no members of its own; it gives these tests their own fixture name over
// SeededGateway, whose signed-in demo client, gateway and clock the tests drive.
class BadInput : public SeededGateway {};

// Each case is sent once through the signed-in demo client. Credentials are therefore never the
// reason for a refusal, so the route, identifier, body or query alone decides the status and code.
TEST_F(BadInput, IsRefusedWithTheServicesOwnStatusAndCode) {
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    // An empty string sends no body.
    const char* body;
    // An empty string sends no Content-Type header at all, which is distinct from sending an empty
    // one.
    const char* content_type;
    unsigned status;
    const char* error;
  };
  // The 129-byte identifier is the shortest one the gateway refuses in this table. The "context"
  // case shows the route with the literal segment is chosen over the one with a message-id
  // placeholder, so PATCH gets 405 rather than a handler's answer.
  const Case cases[] = {
      {"unknown path", "GET", "/v1/nothing", "", "", 404, "not_found"},
      {"trailing slash", "GET", "/v1/chats/", "", "", 404, "not_found"},
      {"doubled slash", "GET", "/v1//chats", "", "", 404, "not_found"},
      {"method of no route", "DELETE", "/v1/profile", "", "", 405, "method_not_allowed"},
      {"literal segment wins over a placeholder", "PATCH", "/v1/chats/dch_demo_maria/messages/context", "{}",
       "application/json", 405, "method_not_allowed"},
      {"dot in an identifier", "GET", "/v1/profiles/usr.demo", "", "", 400, "invalid_id"},
      {"escaped slash in an identifier", "GET", "/v1/chats/a%2Fb/messages", "", "", 400, "invalid_id"},
      {"identifier of 129 bytes", "GET", "/v1/profiles/" + std::string(129, 'a'), "", "", 400, "invalid_id"},
      {"malformed JSON", "POST", "/v1/contacts", R"({"user_id":)", "application/json", 400, "invalid_json"},
      {"JSON that is not an object", "POST", "/v1/contacts", R"(["usr_boris"])", "application/json", 400,
       "invalid_request"},
      {"unknown body key", "POST", "/v1/contacts", R"({"user_id":"usr_boris","note":1})", "application/json", 400,
       "invalid_request"},
      {"JSON under another type", "POST", "/v1/contacts", R"({"user_id":"usr_boris"})", "text/plain", 415,
       "unsupported_media_type"},
      {"body where none belongs", "GET", "/v1/profile", "{}", "application/json", 400, "unexpected_body"},
      {"unknown query key", "GET", "/v1/chats?page=2", "", "", 400, "invalid_query"},
      {"repeated query key", "GET", "/v1/chats?limit=1&limit=2", "", "", 400, "invalid_query"},
      {"broken escape in the query", "GET", "/v1/chats?limit=%4", "", "", 400, "invalid_query"},
      {"value that is not a number", "GET", "/v1/chats?limit=ten", "", "", 400, "invalid_limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    // Only the first character is tested, because the table holds plain C strings and "" marks "no
    // header".
    if (*c.content_type != '\0') headers.emplace_back("Content-Type", c.content_type);
    const Answer answer = demo_.send(c.method, c.target, c.body, headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.error(), c.error) << answer.body;
    // Every refusal, 404 and 405 included, must carry a JSON error body rather than an empty or
    // plain-text one.
    EXPECT_EQ(answer.content_type, "application/json");
  }
}

TEST_F(BadInput, MethodNotAllowedNamesTheMethodsThatAre) {
  // /v1/profile has routes for GET and PATCH only, so DELETE finds the path but no method.
  const Answer answer = demo_.send("DELETE", "/v1/profile", "");
  ASSERT_EQ(answer.status, 405u);
  EXPECT_EQ(answer.header("Allow"), "GET, PATCH");
}

TEST_F(BadInput, SignedInRoutesNeedALiveAccessTokenBeforeAnythingElse) {
  Client nobody(gateway_);
  // The body is malformed on purpose: a 401 rather than a 400 shows that credentials are checked
  // before the body is parsed.
  Answer answer = nobody.post("/v1/contacts", R"({"user_id":)");
  EXPECT_EQ(answer.status, 401u) << "credentials are checked before the body";
  EXPECT_EQ(answer.error(), "unauthorized");
  EXPECT_EQ(answer.header("WWW-Authenticate"), "Bearer");

  // This token was never issued by the service, so it is refused just as a missing one is.
  nobody.set_token("not-a-token-of-this-service");
  EXPECT_EQ(nobody.get("/v1/profile").status, 401u);

  EXPECT_EQ(demo_.get("/v1/profile").status, 200u);
  // Advancing by exactly access_lifetime seconds puts the clock on the expiry second itself. The
  // 401 that follows shows the token is already dead at that instant, not one second later.
  advance(std::chrono::seconds(gateway_.service().options().access_lifetime));
  EXPECT_EQ(demo_.get("/v1/profile").status, 401u) << "an access token is dead at its expiry second";
}

TEST_F(BadInput, BodiesOverTheRouteLimitAre413AndEndTheConnection) {
  struct Case {
    const char* name;
    std::string head;
  };
  // The demo token goes into every head, so the size limit, not missing credentials, decides each
  // refusal.
  const std::string auth = "Authorization: Bearer " + demo_.token() + "\r\n";
  // 26214401 is 25 × 1024 × 1024 + 1 and 65537 is 64 × 1024 + 1, one byte over each limit.
  const Case cases[] = {
      {"JSON body over 25 MiB",
       "POST /v1/contacts HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: 26214401\r\n\r\n"},
      {"upload over 25 MiB",
       "PUT /v1/uploads/upl_1/binary HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Type: image/png\r\nContent-Length: 26214401\r\n\r\n"},
      {"a body where none belongs, over 64 KiB",
       "GET /v1/profile HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 65537\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only "{}" follows the head, so the 413 must come from the declared Content-Length, before
    // the body is read.
    const Answer answer = raw_https(gateway_.origin(), c.head + "{}");
    EXPECT_EQ(answer.status, 413u) << answer.body;
    EXPECT_EQ(answer.error(), "payload_too_large");
    // The declared body is never read off the stream, so the connection cannot carry a further
    // request and is closed.
    EXPECT_EQ(answer.header("Connection"), "close");
  }
  // A body of exactly the limit is read and handed to its route.
  const std::string exact(26'214'400 - 2, ' ');
  const Answer answer = raw_https(gateway_.origin(), "POST /v1/contacts HTTP/1.1\r\nHost: x\r\n" + auth +
                                                         "Content-Type: application/json\r\nContent-Length: 26214400\r\n\r\n{" +
                                                         exact + "}");
  EXPECT_EQ(answer.status, 400u) << "an empty object lacks user_id: " << answer.body;
}

TEST_F(BadInput, TheRealtimeUpgradeNeedsTheRightPathAndALiveSession) {
  unsigned status = 0;
  // An empty token opens no link, and TestLink::open reports the status the upgrade was refused
  // with.
  EXPECT_EQ(TestLink::open(gateway_.origin(), "", status), nullptr);
  EXPECT_EQ(status, 401u);
  EXPECT_EQ(TestLink::open(gateway_.origin(), "forged", status), nullptr);
  EXPECT_EQ(status, 401u);
  // This is a well-formed WebSocket upgrade sent to /v1/websocket; the 404 shows that an upgrade
  // is honoured only on its own path.
  const Answer wrong_path = raw_https(gateway_.origin(),
                                      "GET /v1/websocket HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(wrong_path.status, 404u);
  // After a full access lifetime, the demo client's token is as dead for the realtime link as for
  // HTTP routes.
  advance(std::chrono::seconds(gateway_.service().options().access_lifetime));
  EXPECT_EQ(TestLink::open(gateway_.origin(), demo_.token(), status), nullptr);
  EXPECT_EQ(status, 401u) << "an expired access token opens no link";
}

}  // namespace
}  // namespace kivra::dev_gateway
