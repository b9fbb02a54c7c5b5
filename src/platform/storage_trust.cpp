#include "platform/storage_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_calls.h"

namespace kivra::platform {
namespace {

IoError untrusted() { return IoError::rule(kUntrustedStorage); }

// The operating system's own text, as start-up may print it in its fatal report.
IoError system_failure(int err) { return IoError::from_errno(err, {}); }

// O_NOFOLLOW guards only the final component. When that component is "." or "..", or the path ends in
// a separator, the kernel resolves the entry through the component before it, following a symbolic
// link there (a trailing slash forces it). Such a path cannot be checked as itself.
bool names_its_final_entry(const std::filesystem::path& path) {
  const auto name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

bool is_expected_kind(mode_t mode, StorageKind expected) {
  return expected == StorageKind::directory ? S_ISDIR(mode) : S_ISREG(mode);
}

int open_path(const std::filesystem::path& path, int flags) {
  return system_file_calls().open_at(AT_FDCWD, path.c_str(), flags, 0);
}

}  // namespace

IoResult<void> check_storage_trust(int fd, StorageKind expected) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_failure(errno));
  if (S_ISLNK(st.st_mode)) return fail(untrusted());
  if (!is_expected_kind(st.st_mode, expected)) return fail(untrusted());
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return fail(untrusted());
  // Group bits are the ACL mask when the object carries an ACL, so this also bounds named entries.
  if ((st.st_mode & 077) != 0) return fail(untrusted());
  return {};
}

IoResult<UniqueFd> open_folder_for_check(const std::filesystem::path& path) {
  if (!names_its_final_entry(path)) return fail(untrusted());
  const int fd = open_path(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(system_failure(errno));
  return UniqueFd(fd);
}

IoResult<UniqueFd> open_file_for_check(const std::filesystem::path& path) {
  if (!names_its_final_entry(path)) return fail(untrusted());
  const int fd = open_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // With O_NOFOLLOW, ELOOP means the final component is a symbolic link.
    return fail(err == ELOOP ? untrusted() : system_failure(err));
  }
  return UniqueFd(fd);
}

IoResult<void> ensure_protected_directory(const std::filesystem::path& path) {
  if (!names_its_final_entry(path)) return fail(untrusted());
  // One level only; an existing entry of any kind is left as it is and judged by the check below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_failure(errno));
  auto folder = open_folder_for_check(path);
  if (!folder) return fail(std::move(folder.error()));
  return check_storage_trust(folder->get(), StorageKind::directory);
}

}  // namespace kivra::platform
