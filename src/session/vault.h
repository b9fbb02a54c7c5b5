// The protected session vault and the restore marker, two files in the realm's profile folder:
//
//   "session-protected"       the sealed `StoredSession` JSON (1 to 65536 bytes), sealed by the data
//                             protector under the realm's key with the vault's associated data (a fixed
//                             label, ":" and the realm), so a vault copied into another realm's folder
//                             cannot be opened there. It is only ever replaced whole: written as
//                             "session-protected-next", flushed, renamed over it, and the folder flushed.
//   "restore-allowed"         exactly the one byte "1" when the vault may be restored at the next start;
//                             empty or absent otherwise. Rewritten in place, never deleted.
//
// Every file is opened through the profile folder's descriptor (*at calls), without following a final
// symbolic link, and held to the storage rule (platform/storage_trust.h) before it is used. Every file
// call, the storage rule included, goes through `calls` (platform/file_calls.h), so a test can fail any
// single step. Every call here blocks (file system, and for the vault the data protector): run them on
// the blocking pool.
// Nothing keeps a file open between calls; nothing takes a lock: the session lock of the caller orders
// the calls within the process and the instance lock keeps other processes out of the folder.
//
// Every failure is "secure_storage_unavailable" to the page. The vault calls also tell why (`VaultError`),
// so a caller can tell "the keyring cannot be used now" from a damaged vault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/data_protector.h"
#include "platform/file_calls.h"
#include "platform/storage_trust.h"
#include "session/session_storage.h"
#include "session/tokens.h"

namespace kivra::session {

inline constexpr std::string_view kVaultName = "session-protected";
inline constexpr std::string_view kVaultNextName = "session-protected-next";
inline constexpr std::string_view kRestoreMarkerName = "restore-allowed";

// Largest sealed vault file, and largest plaintext (a longer `StoredSession` text is never written and
// a longer opened one is refused).
inline constexpr std::size_t kVaultMaxBytes = 65536;
inline constexpr std::size_t kStoredSessionMaxBytes = 32768;

// The associated data the vault is sealed with: a fixed 34-character label, ":" and the realm.
[[nodiscard]] std::string vault_associated_data(std::string_view realm);

// ---- StoredSession as text -------------------------------------------------------------------

// Compact JSON, keys in this order: {"realm","identity":{"account_id","session_id","issuer"},"refresh_token"}.
[[nodiscard]] std::string write_stored_session(const StoredSession& stored);

// Reads exactly one JSON `StoredSession` (whitespace around it allowed): an object holding `realm`,
// `identity` and `refresh_token` once each and nothing else, or an array of those three; `identity` an
// object holding `account_id`, `session_id` and `issuer` once each (other keys skipped), or an array
// of those three; all five values strings. A key repeated anywhere in the text refuses it (the program
// never writes one). Refusal: "secure_storage_unavailable".
[[nodiscard]] Result<StoredSession> read_stored_session(std::string_view text);

// ---- the vault --------------------------------------------------------------------------------

enum class VaultError : std::uint8_t {
  protector_unavailable,  // the data protector cannot be used now (no keyring, locked, timeout)
  unreadable,             // the vault cannot be opened: damaged, of another realm or user, key gone
  storage,                // a file step failed, a file broke the storage rule, or a size is out of bounds
};

template <typename T>
using VaultResult = std::expected<T, VaultError>;

// What the page hears of any vault failure.
[[nodiscard]] constexpr Code vault_error_code(VaultError) noexcept { return Code::secure_storage_unavailable; }

// Seals `plaintext` (1 to 32768 bytes, checked) and replaces "session-protected" with the result:
// delete a leftover "session-protected-next" (failure ignored), create it new (O_EXCL, 0600, no link
// followed), check it, write all of it, fsync, close, rename it over "session-protected", fsync the
// folder. A failed rename deletes "session-protected-next" again. Nothing is touched when sealing fails.
// "session-protected" is always either the old vault or the new one, whole. A failed folder flush after
// the rename is reported as a failure although the new vault is in place (it may not survive a crash).
[[nodiscard]] VaultResult<void> write_vault(const SessionStorage& storage, platform::DataProtector& protector,
                                            std::string_view plaintext,
                                            const platform::FileCalls& calls = platform::system_file_calls());

// Reads "session-protected" (1 to 65536 bytes; the data protector is not asked otherwise) and opens it:
// the plaintext, 1 to 32768 bytes. The files are left as they are on every failure.
[[nodiscard]] VaultResult<std::string> read_vault(const SessionStorage& storage, platform::DataProtector& protector,
                                                  const platform::FileCalls& calls = platform::system_file_calls());

// Deletes "session-protected" and "session-protected-next", then the realm's key, so that a vault a
// failed deletion left behind can no longer be opened. Never fails: every failure is ignored.
void remove_vault(const SessionStorage& storage, platform::DataProtector& protector,
                  const platform::FileCalls& calls = platform::system_file_calls());

// ---- the restore marker -----------------------------------------------------------------------

// Sets the marker to exactly "1": opens "restore-allowed" (created 0600 when missing, never truncated
// on open), checks it, sets its length to 1, writes "1" at offset 0, fsyncs.
[[nodiscard]] Result<void> allow_restore(const SessionStorage& storage,
                                         const platform::FileCalls& calls = platform::system_file_calls());

// Empties the marker: opens the existing "restore-allowed" (succeeds at once when there is none, and
// creates nothing), checks it, sets its length to 0, fsyncs. The file is never deleted.
[[nodiscard]] Result<void> forbid_restore(const SessionStorage& storage,
                                          const platform::FileCalls& calls = platform::system_file_calls());

// True only when "restore-allowed" passes the storage rule and holds exactly the one byte "1"; reads
// at most 2 bytes. Every failure is false.
[[nodiscard]] bool restore_allowed(const SessionStorage& storage,
                                   const platform::FileCalls& calls = platform::system_file_calls());

}  // namespace kivra::session
