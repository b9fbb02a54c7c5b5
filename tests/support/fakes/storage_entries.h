// Builders of the file-system entries the storage trust tests judge. Modes are set with chmod after
// creation, so the process umask does not blur them. Each answers whether the entry was made.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kivra::test {

inline bool make_dir(const std::filesystem::path& p, mode_t mode) {
  return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), mode) == 0;
}

inline bool make_file(const std::filesystem::path& p, mode_t mode) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, mode) == 0;
  ::close(fd);
  return ok;
}

inline bool make_link(const std::filesystem::path& p, const std::filesystem::path& target) {
  return ::symlink(target.c_str(), p.c_str()) == 0;
}

inline bool make_fifo(const std::filesystem::path& p) {
  return ::mkfifo(p.c_str(), 0600) == 0 && ::chmod(p.c_str(), 0600) == 0;
}

}  // namespace kivra::test
