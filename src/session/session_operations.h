// The session's own ways of running a prepared gateway request, one per authentication mode that
// involves the session (the runner sends public operations itself):
//
// - bearer: the access token is read under the session lock (renewed first when it expires within 5
//   seconds), the request is sent outside the lock and abandoned with "session_changed" as soon as the
//   session generation moves; a 401 renews the tokens once (shared with every other caller that saw the
//   same token) and sends again; finally, under the lock, a moved generation answers "session_changed",
//   and a 401 still standing with no renewal since the token was obtained signs the session out.
// - sign-in (login, registration_confirm): sent while the session lock is held; a 2xx reply installs the
//   new session (remembered in the vault when the request asked for it and the vault and marker could be
//   written, else kept for this run only), answers the service's status with the `SessionSummary` as
//   body, and revokes a replaced session afterwards, outside the lock, within the revocation deadline.
// - sign-out (logout): never sent as such; the session is cleared (the generation moves even when
//   already signed out), the marker emptied and the vault removed, then the refresh token is revoked
//   within the deadline: 204 with null when there was no session or the revocation was confirmed, else
//   202 {"revocation_confirmed":false,"status":"local_signed_out"}.
//
// Bodies that come from the service are returned without token keys; the others are built here. The
// state and the prepared request must outlive each call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/result.h"
#include "gateway/exchange.h"
#include "gateway/prepare.h"
#include "session/session_state.h"

namespace kivra::session {

// Sends `prepared` with `access_token` while watching the session change channel (from this call on): a
// publication cancels the exchange where it stands (its request slot is released) and answers
// "session_changed", and wins over a reply that arrives in the same turn. Otherwise the exchange's reply
// or code. A token refresh publishes nothing, so it never cancels an exchange in flight.
[[nodiscard]] boost::asio::awaitable<Result<gateway::GatewayReply>> send_unless_session_changes(
    SessionState& state, const gateway::PreparedRequest& prepared, std::string access_token);

[[nodiscard]] boost::asio::awaitable<Result<gateway::GatewayReply>> run_bearer_operation(
    SessionState& state, const gateway::PreparedRequest& prepared);

[[nodiscard]] boost::asio::awaitable<Result<gateway::GatewayReply>> run_sign_in_operation(
    SessionState& state, const gateway::PreparedRequest& prepared);

[[nodiscard]] boost::asio::awaitable<Result<gateway::GatewayReply>> run_sign_out_operation(
    SessionState& state, const gateway::PreparedRequest& prepared);

}  // namespace kivra::session
