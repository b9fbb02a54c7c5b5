/*
 * Stores a session's JSON text sealed on disk, reads it back, and keeps a one-byte restore marker.
 * write_stored_session and read_stored_session convert between StoredSession and compact JSON.
 * write_vault seals that text with the data protector under associated data from
 * vault_associated_data, then installs it by writing a new file, flushing it and renaming it over
 * the vault; read_vault reverses the steps, and remove_vault deletes the files and then the key.
 * Each marker function opens the marker through the folder descriptor, checks it against the
 * storage rule, then truncates, writes or reads it. Every file operation goes through the
 * FileCalls passed in, and UniqueFd closes each descriptor before the function returns.
 */
#include "session/vault.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/unique_fd.h"

namespace kivra::session {
namespace json = boost::json;

namespace {

// Changing the label makes every existing vault unreadable.
constexpr std::string_view kAssociatedDataLabel = "ru.tovin.messenger.virk.session.v1";
// Ties the label to the 34 characters the header promises, so the label cannot change length
// unnoticed.
static_assert(kAssociatedDataLabel.size() == 34);
constexpr char kAssociatedDataSeparator = ':';

// std::string copies give the NUL-terminated names that the *at calls need through c_str(); a
// string_view does not promise a terminator.
const std::string kVault(kVaultName);
const std::string kVaultNext(kVaultNextName);
const std::string kMarker(kRestoreMarkerName);

// Opens never follow a final symbolic link, never make a controlling terminal, never leak into a
// launched program; reading and marker opens do not block on a FIFO (the storage rule refuses it).
constexpr int kCommonOpenFlags = O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

std::unexpected<VaultError> failed(VaultError error) { return std::unexpected(error); }
std::unexpected<Code> storage_unavailable() { return fail(Code::secure_storage_unavailable); }

VaultError vault_error_of(platform::ProtectionError error) {
  // Only `unavailable` maps to protector_unavailable; every other protection error reports the
  // vault as unreadable.
  return error == platform::ProtectionError::unavailable ? VaultError::protector_unavailable : VaultError::unreadable;
}

// Flushes the folder's entries (the rename) to disk. The kept folder descriptor is O_PATH, which
// cannot be flushed, so the folder is opened again through it.
bool sync_folder(const platform::FileCalls& calls, int folder_fd) {
  // Through the O_PATH descriptor, "." names the folder itself. The new descriptor is closed when
  // `folder` leaves scope, whatever fsync returns.
  UniqueFd folder(calls.open_at(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!folder.valid()) return false;
  return calls.fsync(folder.get()) == 0;
}

std::optional<std::string> string_of(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  const auto* text = value->if_string();
  if (text == nullptr) return std::nullopt;
  return std::string(text->data(), text->size());
}

// `identity`: an object whose three keys are present (others skipped), or an array of exactly three.
std::optional<SessionIdentity> read_identity(const json::value& value) {
  // Null pointers stand for absent object keys; string_of turns them and non-string values into
  // nullopt, which is refused.
  std::array<const json::value*, 3> fields{};
  if (const auto* object = value.if_object()) {
    fields = {object->if_contains("account_id"), object->if_contains("session_id"), object->if_contains("issuer")};
  } else if (const auto* array = value.if_array()) {
    // Exactly three elements, read by position as account_id, session_id and issuer.
    if (array->size() != fields.size()) return std::nullopt;
    fields = {&(*array)[0], &(*array)[1], &(*array)[2]};
  } else {
    return std::nullopt;
  }
  auto account_id = string_of(fields[0]);
  auto session_id = string_of(fields[1]);
  auto issuer = string_of(fields[2]);
  if (!account_id || !session_id || !issuer) return std::nullopt;
  return SessionIdentity{std::move(*account_id), std::move(*session_id), std::move(*issuer)};
}

// The field names given to the record reader for a StoredSession.
constexpr std::array<std::string_view, 3> kStoredSessionFields = {"realm", "identity", "refresh_token"};

}  // namespace

// Example: realm "home" gives the 34-byte label, ":" and "home", 39 bytes in all; reserve
// allocates exactly that once.
std::string vault_associated_data(std::string_view realm) {
  std::string text;
  text.reserve(kAssociatedDataLabel.size() + 1 + realm.size());
  text.append(kAssociatedDataLabel);
  text.push_back(kAssociatedDataSeparator);
  text.append(realm);
  return text;
}

// ---- StoredSession as text -------------------------------------------------------------------

std::string write_stored_session(const StoredSession& stored) {
  // boost::json::object keeps insertion order, so the keys are written in the order they are set
  // here.
  json::object identity;
  identity["account_id"] = stored.identity.account_id;
  identity["session_id"] = stored.identity.session_id;
  identity["issuer"] = stored.identity.issuer;
  json::object object;
  object["realm"] = stored.realm;
  object["identity"] = std::move(identity);
  object["refresh_token"] = stored.refresh_token;
  return serialize_compact(object);
}

Result<StoredSession> read_stored_session(std::string_view text) {
  // Every refusal below maps to the same code, so a caller cannot tell a bad parse from a bad
  // identity.
  const auto parsed = parse_json(text, JsonDuplicates::refuse);
  if (!parsed) return storage_unavailable();
  const auto record = RecordReader::open(*parsed, "StoredSession", kStoredSessionFields, RecordForms::object_or_array);
  if (!record) return storage_unavailable();
  auto realm = record->required_string("realm");
  const auto identity_value = record->required_value("identity");
  auto refresh_token = record->required_string("refresh_token");
  if (!realm || !identity_value || !refresh_token) return storage_unavailable();
  // identity_value holds a pointer-like value, hence the double dereference; its inner shape is
  // checked only by read_identity.
  auto identity = read_identity(**identity_value);
  if (!identity) return storage_unavailable();
  return StoredSession{std::move(*realm), std::move(*identity), std::move(*refresh_token)};
}

// ---- the vault --------------------------------------------------------------------------------

VaultResult<void> write_vault(const SessionStorage& storage, platform::DataProtector& protector,
                              std::string_view plaintext, const platform::FileCalls& calls) {
  // Sizes are checked before sealing, so the protector never sees empty or oversized text and
  // nothing on disk changes.
  if (plaintext.empty() || plaintext.size() > kStoredSessionMaxBytes) return failed(VaultError::storage);
  auto blob = protector.protect(storage.realm, byte_view(plaintext), vault_associated_data(storage.realm));
  if (!blob) return failed(vault_error_of(blob.error()));
  // The sealed size must also fit what read_vault accepts, so a vault written here passes
  // read_vault's size check.
  if (blob->empty() || blob->size() > kVaultMaxBytes) return failed(VaultError::storage);

  const int folder = storage.folder_fd.get();
  // A leftover from an interrupted write; if it cannot go, creating the new file below fails.
  (void)calls.unlink_at(folder, kVaultNext.c_str(), 0);

  // O_EXCL, together with the unlink above, makes this open fail instead of reusing a leftover
  // that could not be removed.
  UniqueFd next(calls.open_at(folder, kVaultNext.c_str(), O_RDWR | O_CREAT | O_EXCL | kCommonOpenFlags, 0600));
  if (!next.valid()) return failed(VaultError::storage);
  // The rule is checked on the new descriptor before any byte is written.
  if (!calls.check_trust(next.get(), platform::StorageKind::file)) return failed(VaultError::storage);
  if (!platform::write_all(next.get(), *blob, calls)) return failed(VaultError::storage);
  // The data reaches the disk before the rename makes it the vault, so a crash cannot leave a
  // vault that is only partly written.
  if (calls.fsync(next.get()) != 0) return failed(VaultError::storage);
  // The file is closed before the rename, so no descriptor is left on it once it becomes the
  // vault.
  next.reset();

  if (calls.rename_at(folder, kVaultNext.c_str(), kVault.c_str()) != 0) {
    (void)calls.unlink_at(folder, kVaultNext.c_str(), 0);
    return failed(VaultError::storage);
  }
  if (!sync_folder(calls, folder)) return failed(VaultError::storage);
  return {};
}

VaultResult<std::string> read_vault(const SessionStorage& storage, platform::DataProtector& protector,
                                    const platform::FileCalls& calls) {
  UniqueFd file(calls.open_at(storage.folder_fd.get(), kVault.c_str(), O_RDONLY | O_NONBLOCK | kCommonOpenFlags, 0));
  if (!file.valid()) return failed(VaultError::storage);
  if (!calls.check_trust(file.get(), platform::StorageKind::file)) return failed(VaultError::storage);

  // One byte more than the largest vault, so a longer file is noticed without reading all of it.
  const auto blob = platform::read_at_most(file.get(), kVaultMaxBytes + 1, calls);
  if (!blob) return failed(VaultError::storage);
  // The file is closed before unprotect, so no descriptor stays open during the protector call.
  file.reset();
  // An empty or oversized file is refused without asking the protector.
  if (blob->empty() || blob->size() > kVaultMaxBytes) return failed(VaultError::storage);

  auto plaintext = protector.unprotect(storage.realm, *blob, vault_associated_data(storage.realm));
  if (!plaintext) return failed(vault_error_of(plaintext.error()));
  // Here the file steps succeeded, so a plaintext out of bounds is reported as unreadable, not as
  // a storage failure.
  if (plaintext->empty() || plaintext->size() > kStoredSessionMaxBytes) return failed(VaultError::unreadable);
  return std::string(text_view(*plaintext));
}

// The files go first and the key last, and each step runs even when the one before it failed.
void remove_vault(const SessionStorage& storage, platform::DataProtector& protector, const platform::FileCalls& calls) {
  (void)calls.unlink_at(storage.folder_fd.get(), kVault.c_str(), 0);
  (void)calls.unlink_at(storage.folder_fd.get(), kVaultNext.c_str(), 0);
  (void)protector.remove_key(storage.realm);
}

// ---- the restore marker -----------------------------------------------------------------------

Result<void> allow_restore(const SessionStorage& storage, const platform::FileCalls& calls) {
  // There is no O_TRUNC, so an existing marker keeps its content until the ftruncate below.
  UniqueFd marker(
      calls.open_at(storage.folder_fd.get(), kMarker.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | kCommonOpenFlags, 0600));
  if (!marker.valid()) return storage_unavailable();
  if (!calls.check_trust(marker.get(), platform::StorageKind::file)) return storage_unavailable();
  // This sets the length to exactly 1 whatever it was: an empty marker grows by one zero byte, and
  // "1xyz" shrinks to "1". A crash before the pwrite leaves the zero byte, which restore_allowed
  // reads as not allowed.
  if (calls.ftruncate(marker.get(), 1) != 0) return storage_unavailable();
  constexpr char kAllowed = '1';
  // pwrite at offset 0 writes the byte regardless of the file position.
  if (calls.pwrite(marker.get(), &kAllowed, 1, 0) != 1) return storage_unavailable();
  if (calls.fsync(marker.get()) != 0) return storage_unavailable();
  return {};
}

Result<void> forbid_restore(const SessionStorage& storage, const platform::FileCalls& calls) {
  // Without O_CREAT, a missing marker is not created just to be emptied.
  UniqueFd marker(calls.open_at(storage.folder_fd.get(), kMarker.c_str(), O_RDWR | O_NONBLOCK | kCommonOpenFlags, 0));
  // Only ENOENT from the failed open counts as success; any other error, such as ELOOP for a
  // symbolic link refused by O_NOFOLLOW, is a failure.
  if (!marker.valid()) {
    // Nothing to forbid.
    if (errno == ENOENT) return {};
    return storage_unavailable();
  }
  if (!calls.check_trust(marker.get(), platform::StorageKind::file)) return storage_unavailable();
  // Length 0 is the forbidden state; the file stays in place for a later allow_restore.
  if (calls.ftruncate(marker.get(), 0) != 0) return storage_unavailable();
  if (calls.fsync(marker.get()) != 0) return storage_unavailable();
  return {};
}

bool restore_allowed(const SessionStorage& storage, const platform::FileCalls& calls) {
  UniqueFd marker(calls.open_at(storage.folder_fd.get(), kMarker.c_str(), O_RDONLY | O_NONBLOCK | kCommonOpenFlags, 0));
  if (!marker.valid()) return false;
  if (!calls.check_trust(marker.get(), platform::StorageKind::file)) return false;
  // Two slots: the first for the expected "1", the second only to probe for a further byte.
  std::array<char, 2> bytes{};
  // An empty file reads 0 bytes and "0" gives a wrong byte, so both are false; "1\n" passes this
  // check but fails the end-of-file read below.
  if (calls.read(marker.get(), &bytes[0], 1) != 1 || bytes[0] != '1') return false;
  // Exactly one byte: the next read must find the end of the file.
  return calls.read(marker.get(), &bytes[1], 1) == 0;
}

}  // namespace kivra::session
