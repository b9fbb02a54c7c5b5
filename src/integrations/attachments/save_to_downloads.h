// Saving an attachment's bytes into the Downloads folder, and proving later that a saved file is still
// exactly what was saved.
//
// stage_and_save never replaces or changes an existing file and never leaves a partial one behind: the
// bytes go into a new temporary file (".tmp" and 6 random characters, 0600) created beside their final
// place through a descriptor of the folder opened without following links, are flushed to disk, marked
// as downloaded from the gateway origin, and then moved to the requested name, else "stem (1).ext" up
// to "stem (99).ext", by a move that fails instead of replacing (a hard link and the removal of the
// temporary name where the file system refuses the no-replace flag). The temporary file is removed on
// every failure, as long as its name still names it. A save that fails at any step leaves the folder as
// it was. All of it blocks: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sha256.h"
#include "integrations/attachments/attachment_file.h"
#include "session/session_scope.h"

namespace kivra::integrations {

// The numbered names tried after the requested one: "stem (1).ext" to "stem (99).ext".
inline constexpr int kLastNumberedName = 99;

// One saved file, as the saved-attachment table keeps it.
struct SavedAttachment {
  session::SessionScope scope;  // the session that saved it
  std::filesystem::path path;   // the file's full path, inside the Downloads folder's canonical path
  Sha256Digest digest{};        // of the saved bytes
  std::uint64_t size = 0;
  FileIdentity identity;        // of the file right after the save
};

// The name of the `number`th try for `name` (0: the name itself; n: "stem (n).ext", where the stem and
// the extension are split at the last ".").
[[nodiscard]] std::string numbered_attachment_name(std::string_view name, int number);

// Saves `bytes` as `name` (a safe attachment name) in `folder`, created with any missing parents.
// Refused, with "attachment_save_failed" for every failure: a folder that is a symbolic link or no
// directory, any failed file step, a failed mark (a file system without marks saves unmarked), all 100
// names taken.
[[nodiscard]] Result<SavedAttachment> stage_and_save(const std::filesystem::path& folder, std::string_view name,
                                                     std::span<const std::byte> bytes, std::string_view origin,
                                                     const session::SessionScope& scope,
                                                     const AttachmentFileServices& files);

// The bytes of the saved file open as `fd`, proved to be those of `entry`: same identity
// ("unsafe_attachment" otherwise, also for a descriptor that is no regular file), at most 26214401 bytes
// read ("attachment_open_failed" for a read error), the entry's size and digest ("unsafe_attachment").
[[nodiscard]] Result<std::vector<std::byte>> read_saved_attachment(const SavedAttachment& entry, int fd,
                                                                   const platform::FileCalls& calls);

// Removes the saved file of `entry` only while it is still that file with those bytes; a file that was
// changed, replaced or moved meanwhile is left alone. Never fails: every failure leaves things as
// they are.
void remove_saved_if_unchanged(const SavedAttachment& entry, const AttachmentFileServices& files);

}  // namespace kivra::integrations
