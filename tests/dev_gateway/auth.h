// Sessions and tokens of the development gateway.
//
// Tokens are compact, unsigned tokens: header "." payload "." random part, the payload the base64url
// JSON {sub, sid, iss, token_use, exp, iat, jti}. The service accepts only tokens it issued itself and
// keeps them in memory, so they stop working when it goes away. A refresh token works once: refreshing
// rotates the pair, and presenting a rotated refresh token again ends its session (whoever holds it may
// have stolen it). Passwords are kept as salted SHA-256 digests.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "dev_gateway/call.h"
#include "dev_gateway/effects.h"
#include "dev_gateway/store.h"

namespace kivra::dev_gateway {

[[nodiscard]] std::string random_text(std::size_t byte_count);
[[nodiscard]] std::string password_hash(std::string_view salt, std::string_view password);
// Compares in time independent of where the texts differ.
[[nodiscard]] bool same_secret(std::string_view a, std::string_view b);

// A new session for the account and its first token pair: {access_token, refresh_token, token_type,
// expires_in, user} with the own profile as `user`.
[[nodiscard]] boost::json::object sign_in(Store& store, const ServiceOptions& options, AccountIndex account, Millis now);
// A fresh pair for the session: {access_token, refresh_token, token_type, expires_in}.
[[nodiscard]] boost::json::object issue_tokens(Store& store, const ServiceOptions& options, const std::string& session_id,
                                               Millis now);

struct Bearer {
  AccountIndex account = kNoAccount;
  std::string session_id;
};
// The session behind "Bearer <access token>": the token issued here, unexpired, its session alive.
[[nodiscard]] std::optional<Bearer> authenticate(Store& store, std::optional<std::string_view> authorization, Millis now);

// Ends the session with every token issued to it; its realtime link closes.
void end_session(Store& store, const std::string& session_id, Effects& effects);
void end_account_sessions(Store& store, AccountIndex account, Effects& effects);

}  // namespace kivra::dev_gateway
