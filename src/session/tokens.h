// Access and refresh tokens as the native side reads them. The service issues compact signed tokens
// (header "." payload "." signature); the signature is never verified here and the header is never
// decoded: the payload's claims only identify the session (account, session, issuer), tell an access
// token from a refresh token and time the access token. Everything here is a pure computation on its
// arguments (plus a reading of the system clock), keeps no state and may run on any thread.
//
// Every refusal is "session_unavailable". Functions that compare against the clock also come in a form
// taking the current time, so callers with one "now" for several checks, and tests, can pass it.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "session/session_state.h"

namespace kivra::session {

// The longest token text looked at; a longer one is refused before any decoding.
inline constexpr std::size_t kTokenMaxBytes = 8192;

// The token response of sign-in operations and of the refresh endpoint.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// The claims read from a token's payload.
struct TokenClaims {
  std::string sub;        // account id
  std::string sid;        // session id
  std::string iss;        // issuer
  std::string token_use;  // "access" or "refresh"
  std::uint64_t exp = 0;  // expiry, whole seconds since 1970-01-01 UTC

  friend bool operator==(const TokenClaims&, const TokenClaims&) = default;
};

// Who a remembered session belongs to, as the vault keeps it.
struct SessionIdentity {
  std::string account_id;
  std::string session_id;
  std::string issuer;

  friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};

// The vault's plaintext: the realm, the identity and the refresh token of a remembered session. Written
// and read by the vault (session/vault.h).
struct StoredSession {
  std::string realm;
  SessionIdentity identity;
  std::string refresh_token;

  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

// The system clock in whole seconds since 1970-01-01 UTC (fraction dropped); 0 before 1970.
[[nodiscard]] std::uint64_t unix_now_seconds() noexcept;

// Reads a token pair from a reply body that was parsed as a generic value (so of a repeated key the
// last occurrence is the one held). Accepted: an object with string `access_token` and `refresh_token`
// (other keys ignored, whatever their value), or an array of exactly two strings (access, refresh).
// Anything else is refused.
[[nodiscard]] Result<TokenPair> read_token_pair(const boost::json::value& body);

// Decodes and checks the claims of one token, refusing: a text of 0 or more than 8192 bytes; a byte
// outside A-Z a-z 0-9 "-" "_" "."; anything but three dot-separated parts with non-empty first and
// third parts; a payload that is not unpadded base64url (strict: no "=", no stray bits); a payload that
// is not exactly one JSON `TokenClaims` (an object holding each claim once, other keys skipped, or an
// array of the five claims in order), whitespace around it allowed; `sub` or `sid` not a safe id;
// `iss` empty or over 256 bytes; `token_use` other than `expected_use`; `exp` not a JSON integer in
// 0..2^64-1, or not after `now`.
[[nodiscard]] Result<TokenClaims> decode_token_claims(std::string_view token, std::string_view expected_use,
                                                      std::uint64_t now);
[[nodiscard]] Result<TokenClaims> decode_token_claims(std::string_view token, std::string_view expected_use);

// Builds the in-memory session from a sign-in or refresh reply body: reads the pair, decodes the access
// token as "access" and the refresh token as "refresh", and requires both to name the same `sub`,
// `sid` and `iss`. The record's identity and expiry come from the access token; it is not persistent.
[[nodiscard]] Result<SessionRecord> session_from_token_pair(const boost::json::value& body, std::uint64_t now);
[[nodiscard]] Result<SessionRecord> session_from_token_pair(const boost::json::value& body);

// The vault plaintext for `record` in `realm`: copies of the realm, the identity and the refresh token.
[[nodiscard]] StoredSession stored_session_from(const SessionRecord& record, std::string_view realm);

// Whether a stored session may be restored in `realm`: same realm byte for byte, and its refresh token
// decodes as an unexpired refresh token whose `sub`, `sid` and `iss` are the stored identity's.
[[nodiscard]] bool stored_session_matches(const StoredSession& stored, std::string_view realm, std::uint64_t now);
[[nodiscard]] bool stored_session_matches(const StoredSession& stored, std::string_view realm);

}  // namespace kivra::session
