#include "session/token_refresh.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <limits>
#include <optional>
#include <utility>

#include "base/secret.h"
#include "gateway/exchange.h"
#include "session/blocking.h"
#include "session/runner.h"
#include "session/vault.h"

namespace kivra::session {

namespace asio = boost::asio;

namespace {

// Transport failures after which a session is kept: the service was not reached, so it has not judged
// the refresh token.
bool keeps_session(Code code) { return code == Code::gateway_busy || code == Code::gateway_unreachable; }

std::uint64_t refresh_horizon(std::uint64_t now) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return now > kMax - kRefreshHorizonSeconds ? kMax : now + kRefreshHorizonSeconds;
}

// What the service's answer to a refresh means: the new session, which must be of the stored identity,
// or the code.
Result<SessionRecord> read_refresh_reply(const SessionState& state, const StoredSession& stored,
                                         const gateway::GatewayReply& reply) {
  if (reply.status == 401 || reply.status == 403) return fail(Code::session_expired);
  if (!is_success_status(reply.status)) return fail(Code::session_unavailable);
  auto record = session_from_token_pair(reply.body, state.unix_now());
  if (!record) return fail(record.error());
  const SessionIdentity& identity = stored.identity;
  if (record->account_id != identity.account_id || record->session_id != identity.session_id ||
      record->issuer != identity.issuer) {
    return fail(Code::session_changed);
  }
  return record;
}

}  // namespace

asio::awaitable<Result<AccessGrant>> current_access_token(SessionState& state) {
  AccessGrant grant;
  {
    auto locked = co_await state.lock();
    const auto& record = state.slot(locked);
    if (!record) co_return fail(Code::session_expired);
    grant = AccessGrant{record->access_token, state.generation(locked), state.revision(locked)};
    if (record->access_expiry > refresh_horizon(state.unix_now())) co_return grant;
  }
  // Expiring: renewed without the lock held in between; the grant tells the refresh what happened since.
  co_return co_await refresh_session(state, std::move(grant));
}

asio::awaitable<Result<AccessGrant>> refresh_session(SessionState& state, AccessGrant seen) {
  auto locked = co_await state.lock();
  if (state.generation(locked) != seen.generation) co_return fail(Code::session_changed);
  const auto& current = state.slot(locked);
  if (!current) co_return fail(Code::session_expired);
  if (state.revision(locked) != seen.revision) {
    // Another caller renewed the tokens while this one waited.
    co_return AccessGrant{current->access_token, state.generation(locked), state.revision(locked)};
  }

  const bool persistent = current->persistent;
  const StoredSession stored = stored_session_from(*current, state.realm());
  auto forbid = [&state] { return forbid_restore(state.storage(), state.storage_calls()); };
  auto forbidden = co_await blocking_under_lock(locked, std::move(forbid));
  if (!forbidden) co_return fail(forbidden.error());

  auto renewed = co_await exchange_refresh_token(locked, stored, persistent);
  if (!renewed) {
    if (!keeps_session(renewed.error())) state.replace_session(locked, std::nullopt);
    co_return fail(renewed.error());
  }
  // The service has rotated the tokens: the new pair is kept, in the vault and in the slot, even when
  // this caller stops waiting now; the old refresh token will not be accepted again.
  auto commit = [&state, record = std::move(*renewed), persistent](SessionState::Locked& held) mutable {
    persist_session(held, record, persistent);
    AccessGrant grant{record.access_token, state.generation(held), 0};
    state.renew_session(held, std::move(record));
    grant.revision = state.revision(held);
    return grant;
  };
  co_return co_await blocking_under_lock(locked, std::move(commit));
}

asio::awaitable<Result<SessionRecord>> exchange_refresh_token(SessionState::Locked& locked,
                                                              const StoredSession& stored, bool persistent) {
  SessionState& state = *locked.state;
  auto reply = co_await gateway::call_auth_endpoint(state.configuration(), gateway::AuthEndpoint::refresh,
                                                    stored.refresh_token);
  const bool cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (reply) {
    auto record = read_refresh_reply(state, stored, *reply);
    // New tokens that arrived are returned even to a caller cancelled meanwhile: the service has spent
    // the stored refresh token, and the caller's step that installs them runs to its end regardless.
    if (record || !cancelled) co_return std::move(record);
  }
  // Any other outcome for a cancelled caller (above all an exchange dropped with it, which answers like
  // a failed one) decides nothing, least of all a sign-out: the caller is gone, the lock is released on
  // the way out.
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (persistent && keeps_session(reply.error())) {
    auto allow = [&state] { return allow_restore(state.storage(), state.storage_calls()); };
    auto allowed = co_await blocking_under_lock(locked, std::move(allow));
    if (!allowed) co_return fail(allowed.error());
  }
  co_return fail(reply.error());
}

void persist_session(SessionState::Locked& locked, SessionRecord& record, bool remember) {
  if (!remember) return;
  const SessionState& state = *locked.state;
  std::string text = write_stored_session(stored_session_from(record, state.realm()));
  const bool written = text.size() <= kStoredSessionMaxBytes &&
                       write_vault(state.storage(), *state.protector(), text, state.storage_calls()).has_value() &&
                       allow_restore(state.storage(), state.storage_calls()).has_value();
  wipe_secret(text);
  if (!written) (void)forbid_restore(state.storage(), state.storage_calls());
  record.persistent = written;
}

}  // namespace kivra::session
