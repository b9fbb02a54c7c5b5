// Access to the signed-in session's tokens for bearer uses (gateway requests, the realtime link):
// the current access token, refreshed first when it expires within 5 seconds, and the single-flight
// refresh that every waiting caller shares. Also the two steps that sign-in, refresh and restore share:
// exchanging a refresh token for a new pair, and keeping a remembered session's vault and restore marker
// in step with its record.
//
// Lock: `current_access_token` holds the session lock only to read; `refresh_session` holds it for the
// whole refresh, network exchange included, so callers that saw the same token revision queue behind it
// and then take the renewed token without a second exchange. `exchange_refresh_token` and
// `persist_session` run under a lock their caller holds. Vault and marker calls run on the state's
// blocking pool (session/blocking.h). No hub lock is ever taken here.
//
// Once the service has answered a refresh with new tokens, the old refresh token is spent: persisting
// the new one, moving the token revision and putting the new record into the slot are one blocking job
// that runs to its end even when the caller is aborted meanwhile (also when the abort came after the
// reply had arrived, before the job began), so the slot, the vault and the marker never disagree about
// which refresh token is current.
//
// The restore marker follows the session: it is emptied before a refresh exchange and set to "1" again
// only after the vault holds the new refresh token, or when a remembered session is kept after a refresh
// that failed for transport reasons only ("gateway_busy", "gateway_unreachable").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "session/session_state.h"
#include "session/tokens.h"

namespace kivra::session {

// Seconds before its expiry from which an access token is renewed before use.
inline constexpr std::uint64_t kRefreshHorizonSeconds = 5;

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
// A refresh that fails other than by "gateway_busy" or "gateway_unreachable" signs the session out
// (generation moved and published); with those two the session stays.
[[nodiscard]] boost::asio::awaitable<Result<AccessGrant>> refresh_session(SessionState& state, AccessGrant seen);

// With the session lock held (`locked`, kept throughout): posts the stored refresh token to the refresh
// endpoint and builds the new session from the reply, which must name the stored identity. Errors:
// "session_expired" (401, 403), "session_unavailable" (another non-2xx status, or an unusable pair),
// "session_changed" (a pair of another account, session or issuer), the exchange's own code. For a
// `persistent` session answered "gateway_busy" or "gateway_unreachable" the marker is set to "1" again
// first ("secure_storage_unavailable" when that fails). The new record is not persistent.
// A caller cancelled during the exchange still receives new tokens that arrived (the stored refresh token
// is spent: they must be installed); any other outcome ends it as cancelled, with nothing decided.
[[nodiscard]] boost::asio::awaitable<Result<SessionRecord>> exchange_refresh_token(SessionState::Locked& locked,
                                                                                  const StoredSession& stored,
                                                                                  bool persistent);

// With the session lock held, on the blocking pool (inside a job of session/blocking.h): when
// `remember`, writes the record's `StoredSession` to the vault and then allows restore; the record becomes
// persistent only when both succeeded, else the marker is emptied (its own failure ignored) and the
// record is not persistent. Without `remember` nothing happens at all. Failures show only in the flag.
// Blocks on file calls and the data protector.
void persist_session(SessionState::Locked& locked, SessionRecord& record, bool remember);

}  // namespace kivra::session
