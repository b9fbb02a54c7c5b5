// What the saving and opening of attachments share about one file: its identity as the open descriptor
// reports it (device, inode and, where the file system records it, the birth time: a file deleted and
// made again may get the same inode number, but a later birth time unless both fell within one tick of
// the file system's clock), the comparison of its bytes, and the one way a file of ours is ever deleted.
// The whole-buffer reads and writes are platform/file_calls.h's `read_at_most` and `write_all`.
//
// Deletion by name alone could hit whatever another program put under that name meanwhile, and so could
// any check of the name followed by its unlink. So an entry is removed only through
// `remove_if_still_ours`: first renamed to a fresh random name in its own folder, a name no other
// program has reason to use, then checked under that name, and unlinked only when it is still the file
// we made; anything else is given its name back, never over anything. The only names ever unlinked are
// such fresh names of our own.
//
// NFS and several FUSE file systems cannot promise a rename that never replaces and refuse the flag
// (EINVAL). There the fresh name is reserved first by creating an empty placeholder under it
// exclusively, and a plain rename moves the entry over that placeholder, so it replaces nothing but our
// own; a name is given back by a hard link (which fails rather than replace) and the removal of the
// fresh name. A move is likewise a hard link under the new name followed by the removal of the old,
// fresh one. A file system that has neither the flag nor hard links removes nothing and saves nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/mapped_memory.h"
#include "base/result.h"
#include "base/sha256.h"
#include "platform/download_mark.h"
#include "platform/file_calls.h"
#include "platform/random_source.h"

namespace kivra::integrations {

inline constexpr std::string_view kInvalidAttachmentFile = "invalid attachment file";

// Largest attachment saved, in bytes (25 MiB).
inline constexpr std::uint64_t kAttachmentMaxBytes = 26214400;

// When a file was made, as statx reports it.
struct BirthTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  friend bool operator==(const BirthTime&, const BirthTime&) = default;
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<BirthTime> birth;  // none where the file system keeps no birth time

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct AttachmentFileInfo {
  FileIdentity identity;
  std::uint64_t size = 0;
};

// The bytes a file must hold to still count as the one saved: exactly `size` of them, with this digest.
struct ContentProof {
  std::uint64_t size = 0;
  Sha256Digest digest{};
};

// The platform services the file work uses. The pointers must outlive every call and every `StagedView`
// made with them; `calls` may be replaced by tests.
struct AttachmentFileServices {
  const platform::FileCalls* calls = &platform::system_file_calls();
  std::shared_ptr<platform::DownloadMark> mark;
  std::shared_ptr<platform::RandomSource> random;
  const MemoryMapper* memory = &system_memory_mapper();  // the blocks that hold a whole attachment
};

// The identity and size of the file open as `fd`. A directory, link, FIFO, socket or device (or a file
// whose kind or inode the system does not tell) is refused with the rule "invalid attachment file"; a
// failed statx with its errno.
[[nodiscard]] IoResult<AttachmentFileInfo> check_attachment_file(int fd, const platform::FileCalls& calls);

// Whether the file open as `fd`, read from its current offset to its end, holds exactly `expected`. Reads
// in pieces of 256 KiB and stops at the first difference. A read error is an error.
[[nodiscard]] IoResult<bool> holds_bytes(int fd, std::span<const std::byte> expected, const platform::FileCalls& calls);

// Whether the file open as `fd` (read from its start) holds exactly the bytes `proof` describes; reads at
// most one byte more than that. A read error counts as not holding them.
[[nodiscard]] bool holds_content(int fd, const ContentProof& proof, const platform::FileCalls& calls);

// Moves the entry `from` (a fresh name of the caller's own) of the folder open as `folder` to `to` in the
// same folder, never over anything: 0, or -1 with errno (EEXIST when `to` exists). `identity` is that of
// the file meant to move, which the caller holds open (so its inode number cannot pass to another file
// meanwhile). Where the file system refuses the no-replace flag, `from` is unlinked after the link only
// while it still names that file; otherwise the new name is taken back again as `remove_if_still_ours`
// removes it, and the move fails.
[[nodiscard]] int move_without_replacing(int folder, const char* from, const char* to, const FileIdentity& identity,
                                         const AttachmentFileServices& files);

// Removes the entry `name` of the folder open as `folder` only while it is the regular file `identity`
// names and, with `content`, still holds exactly those bytes. True when it was removed. On every other
// outcome the entry keeps its name (or, when that name was taken meanwhile, the fresh one it was given);
// whatever another program renames under `name` at any moment is never deleted by it.
bool remove_if_still_ours(int folder, std::string_view name, const FileIdentity& identity,
                          const ContentProof* content, const AttachmentFileServices& files);

}  // namespace kivra::integrations
