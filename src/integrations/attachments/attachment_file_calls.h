// The system calls the attachment file work makes, one method per call, so a test can fail any single
// step (with EIO, ENOSPC or whatever it chooses). Each behaves as the system call of the same name:
// -1 (or a negative count) with errno set on failure; the real calls retry EINTR themselves.
// `rename_noreplace` is renameat2(RENAME_NOREPLACE) within one folder: EEXIST when the target exists,
// EINVAL when the file system cannot promise not to replace. `statx` asks the open file `fd` for its basic
// facts and its birth time (statx with AT_EMPTY_PATH); whether the birth time came is in `stx_mask`.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace kivra::integrations {

class AttachmentFileCalls {
 public:
  virtual ~AttachmentFileCalls() = default;
  virtual int mkdir(const char* path, mode_t mode) const;
  virtual int mkdir_at(int folder, const char* name, mode_t mode) const;
  virtual int open_at(int folder, const char* name, int flags, mode_t mode) const;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) const;
  virtual ssize_t write(int fd, const void* buffer, std::size_t size) const;
  virtual int fsync(int fd) const;
  virtual int fstat(int fd, struct stat* st) const;
  virtual int statx(int fd, struct statx* out) const;
  virtual int fchmod(int fd, mode_t mode) const;
  virtual int rename_noreplace(int folder, const char* from, const char* to) const;
  virtual int link_at(int folder, const char* from, const char* to) const;
  virtual int unlink_at(int folder, const char* name, int flags) const;
};

// The real calls.
[[nodiscard]] const AttachmentFileCalls& system_attachment_file_calls();

}  // namespace kivra::integrations
