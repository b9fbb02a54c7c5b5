// File calls for tests that fail one chosen call: every call made through it is counted from 0, and the
// call whose number was chosen fails (a system call with the chosen errno, EIO unless told; the storage
// rule as broken) instead of running. Running an operation with each number in turn until one run makes
// no failed call fails every step of it once; a call can also be chosen by its description. The calls
// made are kept by name (with the file names they touch), so a failing case can say which step it
// broke. It can also run hooks before chosen calls (to play other programs meddling between two steps)
// and refuse the no-replace rename as some file systems do. Every call not chosen runs as the system's.
// Safe to use from several threads.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_calls.h"
#include "platform/storage_trust.h"

namespace kivra::test {

class FailingFileCalls final : public platform::FileCalls {
 public:
  // Fails the call numbered `index` (counting restarts now) with `error`; nothing fails with nullopt.
  void fail_call(std::optional<std::size_t> index, int error = EIO) {
    std::lock_guard lock(mutex_);
    fail_at_ = index;
    errno_ = error;
    made_.clear();
    failed_.reset();
  }
  // Fails the `occurrence`th call (from 1) whose description starts with `call`, with `error`, besides
  // the one chosen by number; `failed_call` does not report it.
  void fail_named(std::string call, int occurrence = 1, int error = EIO) {
    std::lock_guard lock(mutex_);
    named_.push_back(Named{std::move(call), occurrence, error});
  }
  // From now on every no-replace rename answers EINVAL, as on NFS and several FUSE file systems, unless
  // it is the call chosen to fail.
  void refuse_rename_flags(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_rename_flags_ = refuse;
  }
  // Runs `hook` once, just before the `occurrence`th call (from 1) whose description starts with `call`
  // (every hook counts every call it matches).
  void before(std::string call, std::function<void()> hook, int occurrence = 1) {
    std::lock_guard lock(mutex_);
    hooks_.push_back(Hook{std::move(call), occurrence, std::move(hook)});
  }
  // The description of the call that failed, if the chosen one was reached.
  [[nodiscard]] std::optional<std::string> failed_call() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  [[nodiscard]] std::vector<std::string> calls_made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }

  int mkdir(const char* path, mode_t mode) const override {
    if (should_fail(std::string("mkdir ") + path)) return -1;
    return FileCalls::mkdir(path, mode);
  }
  int mkdir_at(int folder, const char* name, mode_t mode) const override {
    if (should_fail(std::string("mkdir_at ") + name)) return -1;
    return FileCalls::mkdir_at(folder, name, mode);
  }
  int open_at(int folder, const char* name, int flags, mode_t mode) const override {
    if (should_fail(std::string("open_at ") + name)) return -1;
    return FileCalls::open_at(folder, name, flags, mode);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) const override {
    if (should_fail("read")) return -1;
    return FileCalls::read(fd, buffer, size);
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) const override {
    if (should_fail("write")) return -1;
    return FileCalls::write(fd, buffer, size);
  }
  ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset) const override {
    if (should_fail("pwrite")) return -1;
    return FileCalls::pwrite(fd, buffer, size, offset);
  }
  int ftruncate(int fd, off_t length) const override {
    if (should_fail("ftruncate")) return -1;
    return FileCalls::ftruncate(fd, length);
  }
  int fsync(int fd) const override {
    if (should_fail("fsync")) return -1;
    return FileCalls::fsync(fd);
  }
  int fstat(int fd, struct stat* st) const override {
    if (should_fail("fstat")) return -1;
    return FileCalls::fstat(fd, st);
  }
  int statx(int fd, struct statx* out) const override {
    if (should_fail("statx")) return -1;
    return FileCalls::statx(fd, out);
  }
  int fchmod(int fd, mode_t mode) const override {
    if (should_fail("fchmod")) return -1;
    return FileCalls::fchmod(fd, mode);
  }
  int flock(int fd, int operation) const override {
    if (should_fail("flock")) return -1;
    return FileCalls::flock(fd, operation);
  }
  int rename_at(int folder, const char* from, const char* to) const override {
    if (should_fail(std::string("rename_at ") + from + " " + to)) return -1;
    return FileCalls::rename_at(folder, from, to);
  }
  int rename_noreplace(int folder, const char* from, const char* to) const override {
    if (should_fail(std::string("rename_noreplace ") + from + " -> " + to)) return -1;
    if (refusing_rename_flags()) {
      errno = EINVAL;
      return -1;
    }
    return FileCalls::rename_noreplace(folder, from, to);
  }
  int link_at(int folder, const char* from, const char* to) const override {
    if (should_fail(std::string("link_at ") + from + " -> " + to)) return -1;
    return FileCalls::link_at(folder, from, to);
  }
  int unlink_at(int folder, const char* name, int flags) const override {
    if (should_fail(std::string("unlink_at ") + name)) return -1;
    return FileCalls::unlink_at(folder, name, flags);
  }
  IoResult<void> check_trust(int fd, platform::StorageKind expected) const override {
    if (should_fail("check_trust")) return fail(IoError::rule(platform::kUntrustedStorage));
    return FileCalls::check_trust(fd, expected);
  }

 private:
  // Records the call; runs the hooks that wait for it (outside the lock, in the order they were given);
  // true (errno set) when it is one chosen to fail.
  bool should_fail(std::string call) const {
    std::vector<std::function<void()>> due;
    bool fails = false;
    int error = 0;
    {
      std::lock_guard lock(mutex_);
      for (auto it = hooks_.begin(); it != hooks_.end();) {
        if (call.starts_with(it->call) && --it->occurrence == 0) {
          due.push_back(std::move(it->run));
          it = hooks_.erase(it);
        } else {
          ++it;
        }
      }
      fails = fail_at_ && *fail_at_ == made_.size();
      if (fails) failed_ = call;
      error = errno_;
      for (auto it = named_.begin(); it != named_.end();) {
        if (call.starts_with(it->call) && --it->occurrence == 0) {
          if (!fails) error = it->error;
          fails = true;
          it = named_.erase(it);
        } else {
          ++it;
        }
      }
      made_.push_back(std::move(call));
    }
    for (const auto& hook : due) hook();
    if (fails) errno = error;
    return fails;
  }

  bool refusing_rename_flags() const {
    std::lock_guard lock(mutex_);
    return refuse_rename_flags_;
  }

  mutable std::mutex mutex_;  // guards everything below
  bool refuse_rename_flags_ = false;
  std::optional<std::size_t> fail_at_;
  int errno_ = EIO;
  mutable std::vector<std::string> made_;
  mutable std::optional<std::string> failed_;
  struct Hook {
    std::string call;
    int occurrence;
    std::function<void()> run;
  };
  mutable std::vector<Hook> hooks_;
  struct Named {
    std::string call;
    int occurrence;
    int error;
  };
  mutable std::vector<Named> named_;
};

}  // namespace kivra::test
