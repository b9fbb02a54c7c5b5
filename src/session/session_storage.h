// The realm's profile folder under "native-session-profiles" and the realm's instance lock.
// `open_session_storage` makes sure the folder exists and passes the storage rule, keeps a descriptor on
// it, and takes an exclusive, non-waiting flock on its "instance-lock" file. The lock lasts exactly as
// long as the `SessionStorage` (or the process) lives; there is no unlock. A second opener of the same
// folder, in another process or in this one, is refused with "realm_already_open" until then.
// Descriptors are close-on-exec, so no launched program inherits the lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kivra::session {

// The file that carries the lock. Created empty (0600) when missing; never written, truncated or removed.
inline constexpr std::string_view kInstanceLockName = "instance-lock";

// Owned by the realm's session state; move-only, both descriptors close when it goes away.
struct SessionStorage {
  std::string realm;                // "origin-" and 64 hex digits
  std::filesystem::path directory;  // the profile folder; the vault and the restore marker live here
  UniqueFd lock_fd;                 // "instance-lock", holding the exclusive flock
  UniqueFd folder_fd;               // the profile folder (O_PATH, checked); usable as the base of *at calls
};

// Opens the profile folder `folder` ("native-session-profiles" joined with `realm`, whose parent must
// exist and has been checked by the caller) and locks it for this process.
// Fails with secure_storage_unavailable when the folder or the lock file cannot be created or opened or
// fails the storage rule, and with realm_already_open when the lock is held elsewhere or cannot be taken.
// On failure nothing stays open.
[[nodiscard]] Result<SessionStorage> open_session_storage(std::filesystem::path folder, std::string realm);

}  // namespace kivra::session
