// Access to the signed-in session's tokens for bearer uses (gateway requests, the realtime link):
// the current access token, refreshed first when it expires within 5 seconds, and the single-flight
// refresh that every waiting caller shares.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace kivra::session {

class SessionState;

// What a bearer use receives and hands back to `refresh_session`.
struct AccessGrant {
  std::string access_token;
  std::uint64_t generation = 0;  // the session generation the token was read under
  std::uint64_t revision = 0;    // the token revision of that token
};

// The current access token; refreshed first when it expires within 5 seconds. "session_expired" when
// signed out; the refresh's code when a needed refresh fails.
[[nodiscard]] boost::asio::awaitable<Result<AccessGrant>> current_access_token(SessionState& state);

// One token refresh shared by every caller that saw the same token revision: the first exchanges the
// refresh token while holding the session lock, the others find the renewed token. "session_changed"
// when the generation moved since `seen`, "session_expired" when signed out, else the refresh's code.
[[nodiscard]] boost::asio::awaitable<Result<AccessGrant>> refresh_session(SessionState& state, AccessGrant seen);

}  // namespace kivra::session
