/*
 * Tests three groups of token helpers. decode_token_claims checks a three-part token's base64url
 * payload as JSON against an expected use and the current time. session_from_token_pair builds a
 * session record from a reply holding an access and a refresh token. stored_session_from and
 * stored_session_matches handle the persisted form. Tokens are assembled from a Claims value
 * around a fixed clock, so every expiry edge is an exact number. Every refusal in these tests is
 * expected as Code::session_unavailable, whatever check failed.
 */
#include "session/tokens.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json_parse.h"

namespace kivra::session {
namespace {

// A fixed "now" in seconds; kNow + 600 is 1700000600, the exp written literally in the payloads
// below.
constexpr std::uint64_t kNow = 1'700'000'000;
// A realm in the same shape as in the storage tests: a prefix and 64 letters.
const std::string kRealm = "origin-" + std::string(64, 'a');

// A token around a payload text; header and signature are never decoded, so any text of the alphabet
// stands in for them.
std::string token_with_payload(std::string_view payload_json, std::string_view signature = "c2ln") {
  // The default signature is non-empty because a token with an empty signature part is refused.
  return "eyJhbGciOiJFUzI1NiJ9." + encode_base64url(payload_json) + "." + std::string(signature);
}

// The defaults form a valid access token for account acc_1 and session sess-1 that expires 600
// seconds after kNow.
struct Claims {
  std::string sub = "acc_1";
  std::string sid = "sess-1";
  std::string iss = "https://id.example";
  std::string use = "access";
  std::uint64_t exp = kNow + 600;

  // Values are inserted without escaping, and the tests pass only text that needs none.
  [[nodiscard]] std::string json() const {
    return R"({"sub":")" + sub + R"(","sid":")" + sid + R"(","iss":")" + iss + R"(","token_use":")" + use +
           R"(","exp":)" + std::to_string(exp) + "}";
  }
  [[nodiscard]] std::string token() const { return token_with_payload(json()); }
};

// Same identity as the default Claims but with use "refresh" and 86400 seconds of life, so it
// outlives the access token.
Claims refresh_claims() {
  Claims claims;
  claims.use = "refresh";
  claims.exp = kNow + 86400;
  return claims;
}

boost::json::value parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  // A failed parse is recorded as a test failure and yields a null value, so the caller still
  // runs.
  return value ? *value : boost::json::value();
}

TEST(DecodeTokenClaims, ReadsTheClaimsOfObjectAndArrayPayloads) {
  // Field order is sub, sid, iss, use, exp, which is also the order an array payload must follow.
  const TokenClaims expected{"acc_1", "sess-1", "https://id.example", "access", kNow + 600};
  struct Case {
    std::string_view name;
    std::string payload;
  };
  // Both an object and a five-element array are accepted. Objects may have keys in any order,
  // unknown keys of any type, and repeats of non-claim keys, including repeats nested inside other
  // values. Escapes must decode to the expected text, and whitespace may surround the value.
  const Case cases[] = {
      {"object", Claims{}.json()},
      {"keys in another order",
       R"({"exp":1700000600,"token_use":"access","iss":"https://id.example","sid":"sess-1","sub":"acc_1"})"},
      {"array of the five claims", R"(["acc_1","sess-1","https://id.example","access",1700000600])"},
      {"other keys of any value", R"({"aud":["a",{"b":null}],"sub":"acc_1","sid":"sess-1","iss":"https://id.example",)"
                                  R"("token_use":"access","exp":1700000600,"iat":1.5})"},
      {"a repeated key that is no claim", R"({"aud":1,"aud":2,"sub":"acc_1","sid":"sess-1",)"
                                          R"("iss":"https://id.example","token_use":"access","exp":1700000600})"},
      {"claim names repeated inside another value",
       R"({"nested":{"sub":"x","sub":"y"},"sub":"acc_1","sid":"sess-1","iss":"https://id.example",)"
       R"("token_use":"access","exp":1700000600})"},
      {"escapes decoded in keys and values", R"({"s\u0075b":"acc\u005f1","sid":"sess-1","iss":"https:\/\/id.example",)"
                                             R"("token_use":"access","exp":1700000600})"},
      {"whitespace around the value", " \t\r\n" + Claims{}.json() + " \n\t\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each payload is checked as an access token at time kNow.
    const auto claims = decode_token_claims(token_with_payload(c.payload), "access", kNow);
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(*claims, expected);
  }
}

TEST(DecodeTokenClaims, AcceptsEveryLimitAtItsEdge) {
  Claims longest;
  // 128, 128 and 256 characters are the longest sub, sid and iss accepted; the refusal table uses
  // 129 and 257.
  longest.sub = std::string(128, 's');
  longest.sid = std::string(128, 'i');
  longest.iss = std::string(256, 'x');
  // 2^64 - 1, the top of the unsigned 64-bit range, is accepted; one more is refused below.
  longest.exp = 18446744073709551615u;
  EXPECT_TRUE(decode_token_claims(longest.token(), "access", kNow).has_value());

  Claims one_second_left;
  one_second_left.exp = kNow + 1;
  // One second left passes while exp == kNow is refused, so expiry must be strictly later than
  // now.
  EXPECT_TRUE(decode_token_claims(one_second_left.token(), "access", kNow).has_value());

  // A token of exactly the largest length is examined, one byte more is refused before decoding.
  const std::string base = Claims{}.token();
  // The padding extends the signature part, which is never decoded, so only the token's length
  // changes.
  const std::string longest_token = base + std::string(kTokenMaxBytes - base.size(), 'A');
  ASSERT_EQ(longest_token.size(), kTokenMaxBytes);
  EXPECT_TRUE(decode_token_claims(longest_token, "access", kNow).has_value());
  EXPECT_FALSE(decode_token_claims(longest_token + "A", "access", kNow).has_value());
}

TEST(DecodeTokenClaims, RefusesMalformedTokensAndClaims) {
  const std::string valid_payload = encode_base64url(Claims{}.json());
  // Changes one field of an otherwise valid claim set and returns its token.
  auto with_claims = [](auto change) {
    Claims claims;
    change(claims);
    return claims.token();
  };
  // Writes exp into the JSON as raw text, so it can take forms that std::to_string never produces.
  auto payload_with_exp = [](std::string_view exp) {
    return token_with_payload(
        R"({"sub":"acc_1","sid":"sess-1","iss":"https://id.example","token_use":"access","exp":)" + std::string(exp) +
        "}");
  };
  struct Case {
    std::string_view name;
    std::string token;
  };
  // The rows go from token structure (part count, empty parts, alphabet, padding, base64 length)
  // to JSON shape and then to each claim's type, range and content.
  const Case cases[] = {
      {"empty", ""},
      {"two parts", "h." + valid_payload},
      {"four parts", "h." + valid_payload + ".s.t"},
      {"empty header", "." + valid_payload + ".s"},
      {"empty signature", "h." + valid_payload + "."},
      {"empty payload", "h..s"},
      {"a space", "h." + valid_payload + ".s s"},
      {"padding", "h." + encode_base64url(std::string_view("{\"a\":1}")) + "=.s"},
      {"standard alphabet", "h.+/" + valid_payload + ".s"},
      {"payload length 1 mod 4", "h.AAAAA.s"},
      {"stray bits in the last character", "h.eyJ.s"},
      {"payload not JSON", token_with_payload("sub=acc_1")},
      {"empty JSON text", token_with_payload("")},
      {"text after the value", token_with_payload(Claims{}.json() + "x")},
      {"second value after the first", token_with_payload(Claims{}.json() + " {}")},
      {"a string", token_with_payload(R"("acc_1")")},
      {"null", token_with_payload("null")},
      {"array of four", token_with_payload(R"(["acc_1","sess-1","iss","access"])")},
      {"array of six", token_with_payload(R"(["acc_1","sess-1","iss","access",1800000000,0])")},
      {"missing claim", token_with_payload(R"({"sub":"acc_1","sid":"sess-1","iss":"i","token_use":"access"})")},
      {"repeated sub", token_with_payload(R"({"sub":"acc_1","sub":"acc_1","sid":"sess-1","iss":"i",)"
                                          R"("token_use":"access","exp":1800000000})")},
      {"repeated exp", token_with_payload(R"({"sub":"acc_1","sid":"sess-1","iss":"i","token_use":"access",)"
                                          R"("exp":1800000000,"exp":1800000000})")},
      {"text claim null", token_with_payload(R"({"sub":null,"sid":"sess-1","iss":"i","token_use":"access",)"
                                             R"("exp":1800000000})")},
      {"text claim a number", token_with_payload(R"(["acc_1",7,"i","access",1800000000])")},
      {"exp with a fraction", payload_with_exp("1800000000.0")},
      {"exp with an exponent", payload_with_exp("18e8")},
      {"exp as a string", payload_with_exp("\"1800000000\"")},
      {"exp negative", payload_with_exp("-1")},
      {"exp beyond 64 bits", payload_with_exp("18446744073709551616")},
      {"sub empty", with_claims([](Claims& c) { c.sub = ""; })},
      {"sub too long", with_claims([](Claims& c) { c.sub = std::string(129, 's'); })},
      {"sub with a dot", with_claims([](Claims& c) { c.sub = "acc.1"; })},
      {"sid with a space", with_claims([](Claims& c) { c.sid = "sess 1"; })},
      {"sid non-ASCII", with_claims([](Claims& c) { c.sid = "sess\xc3\xa9"; })},
      {"iss empty", with_claims([](Claims& c) { c.iss = ""; })},
      {"iss too long", with_claims([](Claims& c) { c.iss = std::string(257, 'x'); })},
      {"use of another kind", with_claims([](Claims& c) { c.use = "refresh"; })},
      {"use in another case", with_claims([](Claims& c) { c.use = "Access"; })},
      {"expires this second", with_claims([](Claims& c) { c.exp = kNow; })},
      {"expired", with_claims([](Claims& c) { c.exp = kNow - 1; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto claims = decode_token_claims(c.token, "access", kNow);
    ASSERT_FALSE(claims.has_value());
    // All these failures share one error code, so a caller cannot tell which check failed.
    EXPECT_EQ(claims.error(), Code::session_unavailable);
  }
}

TEST(SessionFromTokenPair, BuildsARecordFromEitherShapeOfThePair) {
  const std::string access = Claims{}.token();
  const std::string refresh = refresh_claims().token();
  // Extra keys such as user and expires_in sit beside the two tokens and must not stop the record
  // being built.
  const std::string object_body = R"({"user":{"id":"acc_1"},"access_token":")" + access + R"(","refresh_token":")" +
                                  refresh + R"(","expires_in":600})";
  // The array form lists the access token first and the refresh token second.
  const std::string array_body = R"([")" + access + R"(",")" + refresh + R"("])";
  // The reply body is read as a generic value: the last of a repeated key is the one held.
  const std::string repeated_body = R"({"access_token":"stale","refresh_token":7,"access_token":")" + access +
                                    R"(","refresh_token":")" + refresh + R"("})";

  for (const auto& body : {object_body, array_body, repeated_body}) {
    SCOPED_TRACE(body);
    const auto record = session_from_token_pair(parsed(body), kNow);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->account_id, "acc_1");
    EXPECT_EQ(record->session_id, "sess-1");
    EXPECT_EQ(record->issuer, "https://id.example");
    EXPECT_EQ(record->access_token, access);
    EXPECT_EQ(record->refresh_token, refresh);
    // access_expiry equals the access token's exp, kNow + 600.
    EXPECT_EQ(record->access_expiry, kNow + 600);
    // A record built from a reply starts out not persistent.
    EXPECT_FALSE(record->persistent);
  }
}

TEST(SessionFromTokenPair, RefusesUnusablePairs) {
  const std::string access = Claims{}.token();
  const std::string refresh = refresh_claims().token();
  // Builds an object body with the given tokens in the access and refresh positions.
  auto pair = [](const std::string& a, const std::string& r) {
    return R"({"access_token":")" + a + R"(","refresh_token":")" + r + R"("})";
  };
  auto refresh_with = [](auto change) {
    Claims claims = refresh_claims();
    change(claims);
    return claims.token();
  };
  struct Case {
    std::string_view name;
    std::string body;
  };
  // Refused here: a body that is not an object or a two-string array, a token missing or of the
  // wrong type, swapped roles, an expired refresh token, and a refresh token whose account,
  // session or issuer differs from the access token.
  const Case cases[] = {
      {"null (an empty body)", "null"},
      {"a number", "7"},
      {"a string", "\"" + access + "\""},
      {"a boolean", "true"},
      {"array of one", R"([")" + access + R"("])"},
      {"array of three", R"([")" + access + R"(",")" + refresh + R"(",")" + refresh + R"("])"},
      {"array with a non-string", R"([")" + access + R"(",null])"},
      {"refresh token missing", R"({"access_token":")" + access + R"("})"},
      {"access token not a string", R"({"access_token":1,"refresh_token":")" + refresh + R"("})"},
      {"tokens swapped", pair(refresh, access)},
      {"refresh token expired", pair(access, refresh_with([](Claims& c) { c.exp = kNow; }))},
      {"another account", pair(access, refresh_with([](Claims& c) { c.sub = "acc_2"; }))},
      {"another session", pair(access, refresh_with([](Claims& c) { c.sid = "sess-2"; }))},
      {"another issuer", pair(access, refresh_with([](Claims& c) { c.iss = "https://other.example"; }))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = session_from_token_pair(parsed(c.body), kNow);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error(), Code::session_unavailable);
  }
}

TEST(StoredSession, MatchesOnlyItsRealmWithAnUnexpiredRefreshTokenOfItsIdentity) {
  const auto record =
      session_from_token_pair(parsed(R"([")" + Claims{}.token() + R"(",")" + refresh_claims().token() + R"("])"), kNow);
  ASSERT_TRUE(record.has_value());
  const StoredSession stored = stored_session_from(*record, kRealm);
  // The stored form keeps the realm, the identity triple and the refresh token, with no access
  // token or expiry.
  EXPECT_EQ(stored, (StoredSession{kRealm, {"acc_1", "sess-1", "https://id.example"}, record->refresh_token}));
  // The record's own realm at kNow matches.
  EXPECT_TRUE(stored_session_matches(stored, kRealm, kNow));

  auto changed = [&](auto change) {
    StoredSession copy = stored;
    change(copy);
    return copy;
  };
  struct Case {
    std::string_view name;
    StoredSession stored;
    std::uint64_t now;
  };
  // The refresh token expires at kNow + 86400, so that time counts as expired. The trailing slash
  // on the issuer shows that identities are compared exactly. A stored access token fails because
  // its use is not "refresh".
  const Case cases[] = {
      {"another realm", changed([](StoredSession& s) { s.realm = "origin-" + std::string(64, 'b'); }), kNow},
      {"refresh token expired", stored, kNow + 86400},
      {"an access token stored", changed([&](StoredSession& s) { s.refresh_token = record->access_token; }), kNow},
      {"another account", changed([](StoredSession& s) { s.identity.account_id = "acc_2"; }), kNow},
      {"another session", changed([](StoredSession& s) { s.identity.session_id = "sess-2"; }), kNow},
      {"another issuer", changed([](StoredSession& s) { s.identity.issuer = "https://id.example/"; }), kNow},
      {"a malformed token", changed([](StoredSession& s) { s.refresh_token = "not a token"; }), kNow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(stored_session_matches(c.stored, kRealm, c.now));
  }
}

}  // namespace
}  // namespace kivra::session
