/*
 * Forwards each AttachmentFileCalls method to the system call of the same name, wrapped in
 * retrying so that a call interrupted by a signal is made again and callers never see EINTR. Every
 * other result and errno passes through unchanged. The methods are virtual so a test can replace
 * any single step. system_attachment_file_calls hands out one shared instance of the base class,
 * which makes the real calls.
 */
#include "integrations/attachments/attachment_file_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace kivra::integrations {
namespace {

// Calls `call` again while it returns a negative value with errno EINTR. Any other result, success
// or failure, is returned at once. errno is tested right after each call, before anything else
// runs.
template <typename Call>
auto retrying(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

}  // namespace

int AttachmentFileCalls::mkdir(const char* path, mode_t mode) const {
  return retrying([&] { return ::mkdir(path, mode); });
}

int AttachmentFileCalls::mkdir_at(int folder, const char* name, mode_t mode) const {
  return retrying([&] { return ::mkdirat(folder, name, mode); });
}

int AttachmentFileCalls::open_at(int folder, const char* name, int flags, mode_t mode) const {
  return retrying([&] { return ::openat(folder, name, flags, mode); });
}

ssize_t AttachmentFileCalls::read(int fd, void* buffer, std::size_t size) const {
  return retrying([&] { return ::read(fd, buffer, size); });
}

ssize_t AttachmentFileCalls::write(int fd, const void* buffer, std::size_t size) const {
  return retrying([&] { return ::write(fd, buffer, size); });
}

int AttachmentFileCalls::fsync(int fd) const {
  return retrying([&] { return ::fsync(fd); });
}

int AttachmentFileCalls::fstat(int fd, struct stat* st) const {
  return retrying([&] { return ::fstat(fd, st); });
}

int AttachmentFileCalls::statx(int fd, struct statx* out) const {
  return retrying([&] {
    // The empty path with AT_EMPTY_PATH makes statx describe `fd` itself. AT_STATX_SYNC_AS_STAT
    // asks for the same freshness as fstat.
    return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, out);
  });
}

int AttachmentFileCalls::fchmod(int fd, mode_t mode) const {
  return retrying([&] { return ::fchmod(fd, mode); });
}

int AttachmentFileCalls::rename_noreplace(int folder, const char* from, const char* to) const {
  // The same folder descriptor is given for source and target, so the file never leaves `folder`.
  return retrying([&] { return ::renameat2(folder, from, folder, to, RENAME_NOREPLACE); });
}

int AttachmentFileCalls::link_at(int folder, const char* from, const char* to) const {
  // Flags 0 means a symbolic link named `from` is not followed: the new name points at the link
  // itself.
  return retrying([&] { return ::linkat(folder, from, folder, to, 0); });
}

int AttachmentFileCalls::unlink_at(int folder, const char* name, int flags) const {
  return retrying([&] { return ::unlinkat(folder, name, flags); });
}

const AttachmentFileCalls& system_attachment_file_calls() {
  // A function-local static, built once on the first call even when calls run concurrently, and
  // returned by reference for the rest of the program.
  static const AttachmentFileCalls calls;
  return calls;
}

}  // namespace kivra::integrations
