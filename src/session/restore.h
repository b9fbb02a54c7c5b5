// Restoring a remembered session at start: the stored refresh token in the vault, guarded by the restore
// marker, is exchanged for a fresh token pair and installed as if the user had signed in again. The page
// never sees a token; it receives the same `DesktopStatus` as desktop_status.
//
// The session lock is held from before the marker is read until the new session is installed, across
// the vault read and the refresh exchange, so every other session operation waits for a restore.
// The marker is emptied once the vault has been read and understood, before anything is sent: whatever
// follows, this vault is offered again only when a step sets the marker anew (a remembered session
// installed, or the service not reached). The vault file itself is never deleted here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "session/session_state.h"

namespace kivra::session {

// The status after restoring, in this order:
//  - a session already signed in: its status, nothing touched;
//  - the marker not exactly "1": status without a session, the vault not read;
//  - the vault unreadable, of another realm's key, too large or not a `StoredSession`:
//    "secure_storage_unavailable", the marker left as it is;
//  - the marker cannot be emptied: "secure_storage_unavailable";
//  - another realm, or a stored refresh token that is expired, malformed or of another identity:
//    "session_expired" without contacting the service;
//  - the refresh exchange's code (see `exchange_refresh_token`); after "gateway_busy" or
//    "gateway_unreachable" the marker is "1" again so a later restore can retry;
//  - otherwise the new session is installed (generation moved and published), remembered when the vault
//    and the marker could be written again, else kept for this run only.
[[nodiscard]] boost::asio::awaitable<Result<DesktopStatus>> restore_session(SessionState& state);

}  // namespace kivra::session
