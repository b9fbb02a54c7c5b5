// The token readers: a sign-in or refresh reply body (the token pair) and the claims in a token's
// payload. The first input byte picks the form: the rest as a whole reply body, as one token, or as the
// JSON payload of a token the harness wraps (so the claims reader is reached without the base64 layer).
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json_parse.h"
#include "base/safe_id.h"
#include "fuzz_support.h"
#include "session/tokens.h"

using namespace kivra;
using kivra::fuzz::require;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

void check_claims(const Result<session::TokenClaims>& claims, std::string_view use) {
  if (!claims) {
    require(claims.error() == Code::session_unavailable, "a token is refused as session_unavailable");
    return;
  }
  require(is_safe_id(claims->sub) && is_safe_id(claims->sid), "sub and sid are safe identifiers");
  require(!claims->iss.empty() && claims->iss.size() <= 256, "iss is 1 to 256 bytes");
  require(claims->token_use == use, "the token is of the use asked for");
  require(claims->exp > kNow, "an accepted token has not expired");
}

void read_reply_body(std::string_view text) {
  auto body = parse_json(text);
  if (!body) return;
  (void)session::read_token_pair(*body);
  auto record = session::session_from_token_pair(*body, kNow);
  if (record) {
    require(!record->persistent, "a new record is not persistent");
    require(record->access_expiry > kNow, "a new record's access token has not expired");
  }
}

void read_token(std::string_view text) {
  check_claims(session::decode_token_claims(text, "access", kNow), "access");
  check_claims(session::decode_token_claims(text, "refresh", kNow), "refresh");
}

void read_wrapped_payload(std::string_view text) {
  const std::string token = "eyJhbGciOiJub25lIn0." + encode_base64url(text) + ".c2ln";
  check_claims(session::decode_token_claims(token, "refresh", kNow), "refresh");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::run_picked_case(data, size, {read_reply_body, read_token, read_wrapped_payload});
}
