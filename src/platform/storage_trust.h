// The one rule every storage path of the program must pass before it is trusted, and the operations
// built on it. A path is trusted when it is no symbolic link, is of the expected kind (directory or
// regular file; a FIFO, socket or device is never a file here), is owned by the effective user or root,
// and grants nothing to group or others: (st_mode & 077) == 0. With a POSIX ACL the group bits are the
// ACL's mask, which bounds every named user and group entry, so named entries are covered too.
// The rule only reads: it never changes an owner, a mode or an attribute of anything it checks.
// Folders are created 0700 and files 0600; a path that does not pass is refused, never repaired.
// Only the final component of a path is held to the rule; its parents are the caller's to have checked.
// Every descriptor opened here is close-on-exec. No state is kept between calls.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kivra::platform {

enum class StorageKind { directory, file };

// The text of every broken-rule failure.
inline constexpr std::string_view kUntrustedStorage = "untrusted desktop storage";

// Checks an open descriptor (an O_PATH one is fine) against the rule. The descriptor is borrowed.
// A broken rule gives `IoError::rule(kUntrustedStorage)`; a failed fstat gives its errno.
[[nodiscard]] IoResult<void> check_storage_trust(int fd, StorageKind expected);

// Opens a folder for checking without following a final symbolic link (O_PATH | O_NOFOLLOW), so the
// descriptor reads metadata only and can serve as the base of *at calls. A symbolic link opens as
// itself, so the check that follows refuses it. A path whose last component is empty, "." or ".."
// (which would resolve through a link despite O_NOFOLLOW) is refused with the rule's error.
// A missing path gives ENOENT.
[[nodiscard]] IoResult<UniqueFd> open_folder_for_check(const std::filesystem::path& path);

// Opens a file read-only without following a final symbolic link (a link is refused with the rule's
// error) and without blocking on a FIFO or a device (O_NONBLOCK | O_NOCTTY), so the check that follows
// can refuse those. The descriptor keeps O_NONBLOCK, which does not affect a regular file.
// The same last-component refusal as `open_folder_for_check` applies. A missing path gives ENOENT.
[[nodiscard]] IoResult<UniqueFd> open_file_for_check(const std::filesystem::path& path);

// Creates one folder level (0700; the parent must exist; an existing one is fine), then opens it with
// `open_folder_for_check` and checks it as a directory. Nothing stays open. An existing entry is never
// altered: a link, a file or a folder that fails the rule is refused as it stands.
[[nodiscard]] IoResult<void> ensure_protected_directory(const std::filesystem::path& path);

}  // namespace kivra::platform
