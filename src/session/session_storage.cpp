#include "session/session_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "platform/file_calls.h"
#include "platform/storage_trust.h"

namespace kivra::session {
namespace {

// Opens (creating when missing, never truncating) the lock file inside the checked folder descriptor,
// so the file is looked up in the very folder that passed the rule. A final symbolic link fails with
// ELOOP; a FIFO or device neither blocks nor becomes a controlling terminal, and the check refuses it.
UniqueFd open_lock_file(int folder_fd) {
  const std::string name(kInstanceLockName);
  return UniqueFd(platform::system_file_calls().open_at(
      folder_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
}

// flock locks belong to the open file description, so any other open of the file conflicts with this
// one, even inside this process; the lock goes with the last descriptor of that description.
bool try_lock_exclusive(int fd) { return platform::system_file_calls().flock(fd, LOCK_EX | LOCK_NB) == 0; }

}  // namespace

Result<SessionStorage> open_session_storage(std::filesystem::path folder, std::string realm) {
  if (!platform::ensure_protected_directory(folder)) return fail(Code::secure_storage_unavailable);

  // The folder passes the rule a second time, through the descriptor that is kept.
  auto folder_fd = platform::open_folder_for_check(folder);
  if (!folder_fd) return fail(Code::secure_storage_unavailable);
  if (!platform::check_storage_trust(folder_fd->get(), platform::StorageKind::directory)) {
    return fail(Code::secure_storage_unavailable);
  }

  UniqueFd lock_fd = open_lock_file(folder_fd->get());
  if (!lock_fd.valid()) return fail(Code::secure_storage_unavailable);
  if (!platform::check_storage_trust(lock_fd.get(), platform::StorageKind::file)) {
    return fail(Code::secure_storage_unavailable);
  }

  if (!try_lock_exclusive(lock_fd.get())) return fail(Code::realm_already_open);

  return SessionStorage{std::move(realm), std::move(folder), std::move(lock_fd), std::move(*folder_fd)};
}

}  // namespace kivra::session
