/*
 * Each FileCalls method makes its system call again while it fails with EINTR, and otherwise hands
 * back the call's own result and errno. system_file_calls() gives one shared instance of these
 * real calls. write_all and read_at_most loop over whatever FileCalls they are given, so a test's
 * replacement that fails one step is met by the same loops as the system's calls.
 */
#include "platform/file_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kivra::platform {
namespace {

// One write or read call moves at most this much, so a short count is never mistaken for the end.
constexpr std::size_t kLargestCall = std::size_t{1} << 30;

// The one rule for an interrupted call: made again while it fails with EINTR.
template <typename Call>
auto retrying(Call call) {
  // The call is a lambda so it can be made again with the same arguments; the result type follows
  // the call's, int or ssize_t.
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

}  // namespace

int FileCalls::mkdir(const char* path, mode_t mode) const {
  return retrying([&] { return ::mkdir(path, mode); });
}

int FileCalls::mkdir_at(int folder, const char* name, mode_t mode) const {
  return retrying([&] { return ::mkdirat(folder, name, mode); });
}

int FileCalls::open_at(int folder, const char* name, int flags, mode_t mode) const {
  return retrying([&] { return ::openat(folder, name, flags, mode); });
}

ssize_t FileCalls::read(int fd, void* buffer, std::size_t size) const {
  return retrying([&] { return ::read(fd, buffer, size); });
}

ssize_t FileCalls::write(int fd, const void* buffer, std::size_t size) const {
  return retrying([&] { return ::write(fd, buffer, size); });
}

ssize_t FileCalls::pwrite(int fd, const void* buffer, std::size_t size, off_t offset) const {
  return retrying([&] { return ::pwrite(fd, buffer, size, offset); });
}

int FileCalls::ftruncate(int fd, off_t length) const {
  return retrying([&] { return ::ftruncate(fd, length); });
}

int FileCalls::fsync(int fd) const {
  return retrying([&] { return ::fsync(fd); });
}

int FileCalls::fstat(int fd, struct stat* st) const {
  return retrying([&] { return ::fstat(fd, st); });
}

int FileCalls::statx(int fd, struct statx* out) const {
  return retrying([&] {
    // The empty path with AT_EMPTY_PATH makes statx describe fd itself; AT_STATX_SYNC_AS_STAT asks
    // for what fstat would give, and STATX_BTIME adds the birth time only where the file system
    // keeps one.
    return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, out);
  });
}

int FileCalls::fchmod(int fd, mode_t mode) const {
  return retrying([&] { return ::fchmod(fd, mode); });
}

int FileCalls::flock(int fd, int operation) const {
  return retrying([&] { return ::flock(fd, operation); });
}

int FileCalls::rename_at(int folder, const char* from, const char* to) const {
  return retrying([&] { return ::renameat(folder, from, folder, to); });
}

int FileCalls::rename_noreplace(int folder, const char* from, const char* to) const {
  return retrying([&] { return ::renameat2(folder, from, folder, to, RENAME_NOREPLACE); });
}

int FileCalls::link_at(int folder, const char* from, const char* to) const {
  return retrying([&] { return ::linkat(folder, from, folder, to, 0); });
}

int FileCalls::unlink_at(int folder, const char* name, int flags) const {
  return retrying([&] { return ::unlinkat(folder, name, flags); });
}

IoResult<void> FileCalls::check_trust(int fd, StorageKind expected) const { return check_storage_trust(fd, expected); }

const FileCalls& system_file_calls() {
  // Built on the first call; the language makes this construction happen once even when threads
  // race to it.
  static const FileCalls calls;  // stateless
  return calls;
}

IoResult<void> write_all(int fd, std::span<const std::byte> bytes, const FileCalls& calls) {
  while (!bytes.empty()) {
    // Each call asks for at most kLargestCall bytes: a 3 GiB span goes out in calls of at most 1
    // GiB, and a short count just moves the span on.
    const ssize_t wrote = calls.write(fd, bytes.data(), std::min(bytes.size(), kLargestCall));
    if (wrote < 0) return fail(IoError::from_errno(errno, "could not write the file"));
    // A write that moves nothing would repeat on the same span without end, so it is turned into
    // EIO.
    if (wrote == 0) return fail(IoError::from_errno(EIO, "could not write the file"));
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

IoResult<std::vector<std::byte>> read_at_most(int fd, std::uint64_t limit, const FileCalls& calls) {
  // The whole limit is allocated up front and trimmed at the end; a limit of 0 gives an empty
  // vector without any read.
  std::vector<std::byte> bytes(static_cast<std::size_t>(limit));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = calls.read(fd, bytes.data() + filled, std::min(bytes.size() - filled, kLargestCall));
    if (got < 0) return fail(IoError::from_errno(errno, "could not read the file"));
    // A read of 0 is the file's end; resize then keeps only what came, so a limit of 10 on a
    // 4-byte file answers 4 bytes.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace kivra::platform
