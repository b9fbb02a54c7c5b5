// The file system calls the program makes on its own files, one method per call, so a test can fail any
// single step (with EIO, ENOSPC or whatever it chooses) and see what the caller does about it. Every
// user of files takes its calls through here: the configuration and certificate reads, the storage rule's
// opens, the session's profile folder, vault and restore marker, and the attachments in Downloads and
// their staged copies.
//
// Each method behaves as the system call of the same name: its result, or -1 (a negative count) with
// errno set. The system's calls (`system_file_calls()`) share one rule for an interrupted call: every
// call here is made again while it fails with EINTR, which on Linux means it did nothing. Closing is not
// here and is never repeated: Linux frees the descriptor even when close reports EINTR, so a second
// close could close a descriptor another thread has just been given (`UniqueFd` closes once).
//
//   rename_at         renameat within one folder; replaces an existing target.
//   rename_noreplace  renameat2(RENAME_NOREPLACE) within one folder: EEXIST when the target exists,
//                     EINVAL when the file system cannot promise not to replace.
//   link_at           linkat within one folder, no link followed.
//   statx             asks the open file `fd` for its basic facts and its birth time (AT_EMPTY_PATH);
//                     whether the birth time came is in `stx_mask`.
//   check_trust       the storage rule (platform/storage_trust.h) on an open descriptor.
//
// Stateless: the system's calls may be used from any thread at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/storage_trust.h"

namespace kivra::platform {

class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int mkdir(const char* path, mode_t mode) const;
  virtual int mkdir_at(int folder, const char* name, mode_t mode) const;
  virtual int open_at(int folder, const char* name, int flags, mode_t mode) const;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) const;
  virtual ssize_t write(int fd, const void* buffer, std::size_t size) const;
  virtual ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset) const;
  virtual int ftruncate(int fd, off_t length) const;
  virtual int fsync(int fd) const;
  virtual int fstat(int fd, struct stat* st) const;
  virtual int statx(int fd, struct statx* out) const;
  virtual int fchmod(int fd, mode_t mode) const;
  virtual int flock(int fd, int operation) const;
  virtual int rename_at(int folder, const char* from, const char* to) const;
  virtual int rename_noreplace(int folder, const char* from, const char* to) const;
  virtual int link_at(int folder, const char* from, const char* to) const;
  virtual int unlink_at(int folder, const char* name, int flags) const;
  [[nodiscard]] virtual IoResult<void> check_trust(int fd, StorageKind expected) const;
};

// The real calls.
[[nodiscard]] const FileCalls& system_file_calls();

// Writes all of `bytes` to `fd`, in as many calls as it takes. A call that writes nothing fails with EIO.
[[nodiscard]] IoResult<void> write_all(int fd, std::span<const std::byte> bytes, const FileCalls& calls);

// Reads from `fd` until its end or until `limit` bytes were read, whichever comes first. A caller that
// must tell a file of exactly `limit` bytes from a longer one asks for one byte more than it accepts.
[[nodiscard]] IoResult<std::vector<std::byte>> read_at_most(int fd, std::uint64_t limit, const FileCalls& calls);

}  // namespace kivra::platform
