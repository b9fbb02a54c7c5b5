/*
 * Issues and checks the gateway's session tokens against the in-memory Store. sign_in opens a
 * session and calls issue_tokens, which first drops expired tokens and then records a new
 * access/refresh pair under the session id. authenticate maps a bearer header back to an account
 * and session through store.access_tokens and store.sessions. end_session and end_account_sessions
 * remove a session together with every token pointing at it, and report each ended session through
 * Effects.
 */
#include "dev_gateway/auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "base/base64.h"
#include "base/json_write.h"
#include "base/sha256.h"
#include "dev_gateway/views.h"

namespace kivra::dev_gateway {

namespace json = boost::json;

namespace {

// Builds header, base64url claims and a random third part. The claims carry both times in whole
// seconds and a fresh random `jti`, so two tokens made in the same second still differ.
std::string make_token(const ServiceOptions& options, const std::string& account_id, const std::string& session_id,
                       std::string_view use, std::int64_t issued_at, std::int64_t expires_at) {
  const json::object claims{{"sub", account_id},    {"sid", session_id},  {"iss", options.issuer},
                            {"token_use", use},     {"exp", expires_at},  {"iat", issued_at},
                            {"jti", random_text(12)}};
  // The header text never changes, so it is encoded once and reused by every call.
  static const std::string header = encode_base64url(std::string_view(R"({"alg":"none","typ":"JWT"})"));
  return header + "." + encode_base64url(serialize_compact(claims)) + "." + random_text(16);
}

// Uses `<=`: a token whose expires_at equals the current second is already dropped.
void forget_expired_tokens(Store& store, std::int64_t now_seconds) {
  std::erase_if(store.access_tokens, [&](const auto& entry) { return entry.second.expires_at <= now_seconds; });
  std::erase_if(store.refresh_tokens, [&](const auto& entry) { return entry.second.expires_at <= now_seconds; });
}

}  // namespace

// RAND_bytes fills the buffer and a failure throws instead of returning weak text. Twelve bytes
// give sixteen base64url characters.
std::string random_text(std::size_t byte_count) {
  std::string bytes(byte_count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(byte_count)) != 1) {
    throw std::runtime_error("development gateway: no random bytes");
  }
  return encode_base64url(bytes);
}

std::string password_hash(std::string_view salt, std::string_view password) {
  // The NUL between salt and password keeps the boundary fixed, so salt "ab" with password "c"
  // hashes differently from salt "a" with password "bc".
  return sha256_hex(std::string(salt) + '\0' + std::string(password));
}

bool same_secret(std::string_view a, std::string_view b) {
  // Texts of different length return false before any bytes are compared.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

json::object issue_tokens(Store& store, const ServiceOptions& options, const std::string& session_id, Millis now) {
  // Milliseconds are truncated to seconds, e.g. 1'700'000'123'456 becomes 1'700'000'123. With an
  // access lifetime of 300 that gives expires_at 1'700'000'423.
  const std::int64_t seconds = now / 1000;
  forget_expired_tokens(store, seconds);
  // The session must already exist. sign_in creates it just before calling here.
  const auto& account_id = store.accounts[store.sessions.at(session_id).account].id;
  const std::int64_t access_expiry = seconds + options.access_lifetime.count();
  const std::int64_t refresh_expiry = seconds + options.refresh_lifetime.count();
  std::string access = make_token(options, account_id, session_id, "access", seconds, access_expiry);
  std::string refresh = make_token(options, account_id, session_id, "refresh", seconds, refresh_expiry);
  // Tokens are keyed by their full text, which is how authenticate finds them again.
  store.access_tokens[access] = IssuedToken{session_id, access_expiry, false};
  store.refresh_tokens[refresh] = IssuedToken{session_id, refresh_expiry, false};
  return {{"access_token", std::move(access)},
          {"refresh_token", std::move(refresh)},
          {"token_type", "Bearer"},
          {"expires_in", options.access_lifetime.count()}};
}

json::object sign_in(Store& store, const ServiceOptions& options, AccountIndex account, Millis now) {
  // The session is stored before issue_tokens runs, because issue_tokens looks the account up
  // through it.
  const std::string session_id = store.new_id("ses_");
  store.sessions[session_id] = Session{account};
  auto body = issue_tokens(store, options, session_id, now);
  body["user"] = own_profile_json(store.accounts[account]);
  return body;
}

std::optional<Bearer> authenticate(Store& store, std::optional<std::string_view> authorization, Millis now) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization || !authorization->starts_with(kScheme)) return std::nullopt;
  const auto token = store.access_tokens.find(authorization->substr(kScheme.size()));
  // The same seconds rule as the purge: issued at second 1000 with a lifetime of 300, the token
  // fails from now = 1'300'000 ms on.
  if (token == store.access_tokens.end() || token->second.expires_at <= now / 1000) return std::nullopt;
  const auto session = store.sessions.find(token->second.session_id);
  if (session == store.sessions.end()) return std::nullopt;
  return Bearer{session->second.account, session->first};
}

void end_session(Store& store, const std::string& session_id, Effects& effects) {
  // An unknown or already ended session changes nothing and is not reported again in effects.
  if (store.sessions.erase(session_id) == 0) return;
  std::erase_if(store.access_tokens, [&](const auto& entry) { return entry.second.session_id == session_id; });
  std::erase_if(store.refresh_tokens, [&](const auto& entry) { return entry.second.session_id == session_id; });
  effects.ended_sessions.push_back(session_id);
}

void end_account_sessions(Store& store, AccountIndex account, Effects& effects) {
  std::vector<std::string> ended;
  // Ids are collected first because end_session erases from store.sessions, which would break this
  // loop if done inside it.
  for (const auto& [id, session] : store.sessions) {
    if (session.account == account) ended.push_back(id);
  }
  for (const auto& id : ended) end_session(store, id, effects);
}

}  // namespace kivra::dev_gateway
