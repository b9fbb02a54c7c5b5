#include "session/restore.h"

#include <optional>
#include <string>
#include <utility>

#include "base/secret.h"
#include "session/token_refresh.h"
#include "session/blocking.h"
#include "session/tokens.h"
#include "session/vault.h"

namespace kivra::session {

namespace asio = boost::asio;

namespace {

// The marker, then the vault, then the record inside it; the marker is emptied once the record was read.
// Nothing when restore is not allowed. Blocking: runs on the pool under the session lock.
Result<std::optional<StoredSession>> open_remembered_session(const SessionState& state,
                                                             platform::DataProtector& protector) {
  if (!restore_allowed(state.storage(), state.storage_calls())) return std::nullopt;
  auto plaintext = read_vault(state.storage(), protector, state.storage_calls());
  if (!plaintext) return fail(vault_error_code(plaintext.error()));
  std::optional<Result<StoredSession>> stored;
  if (plaintext->size() <= kStoredSessionMaxBytes) stored = read_stored_session(*plaintext);
  wipe_secret(*plaintext);
  if (!stored || !*stored) return fail(Code::secure_storage_unavailable);
  if (auto forbidden = forbid_restore(state.storage(), state.storage_calls()); !forbidden) {
    return fail(forbidden.error());
  }
  return std::optional<StoredSession>(std::move(**stored));
}

}  // namespace

asio::awaitable<Result<DesktopStatus>> restore_session(SessionState& state) {
  auto locked = co_await state.lock();
  if (state.slot(locked)) co_return state.build_desktop_status(locked);

  auto open = [&state, protector = state.protector()] { return open_remembered_session(state, *protector); };
  auto opened = co_await blocking_under_lock(locked, std::move(open));
  if (!opened) co_return fail(opened.error());
  if (!*opened) co_return state.build_desktop_status(locked);
  const StoredSession stored = std::move(**opened);

  if (!stored_session_matches(stored, state.realm(), state.unix_now())) co_return fail(Code::session_expired);
  auto record = co_await exchange_refresh_token(locked, stored, /*persistent=*/true);
  if (!record) co_return fail(record.error());
  // The stored refresh token is spent: the new session is kept, in the vault and in the slot, even when
  // this caller stops waiting now.
  auto install = [&state, record = std::move(*record)](SessionState::Locked& held) mutable {
    persist_session(held, record, /*remember=*/true);
    state.replace_session(held, std::move(record));
    return state.build_desktop_status(held);
  };
  co_return co_await blocking_under_lock(locked, std::move(install));
}

}  // namespace kivra::session
