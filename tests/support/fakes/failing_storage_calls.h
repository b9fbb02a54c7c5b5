// Storage calls for tests that fail one chosen call: every call made through it is counted from 0, and
// the call whose number was chosen fails (a system call with EIO, the storage rule as broken) instead
// of running. Running an operation with each number in turn until one run makes no failed call fails
// every step of it once. The names of the calls made are kept, so a failing case can say which step
// it broke. Safe to use from several threads.
#pragma once

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/vault.h"

namespace kivra::test {

class FailingStorageCalls final : public session::StorageCalls {
 public:
  // Fails the call numbered `index` from now on (counting restarts at 0); nothing fails with nullopt.
  void fail_call(std::optional<std::size_t> index) {
    std::lock_guard lock(mutex_);
    fail_at_ = index;
    made_.clear();
    failed_ = std::nullopt;
  }
  // The name of the call that failed, if the chosen one was reached.
  [[nodiscard]] std::optional<std::string> failed_call() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  [[nodiscard]] std::vector<std::string> calls_made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }

  int open_at(int folder, const char* name, int flags, mode_t mode) const override {
    if (should_fail(std::string("open_at ") + name)) return fail_errno();
    return StorageCalls::open_at(folder, name, flags, mode);
  }
  int unlink_at(int folder, const char* name) const override {
    if (should_fail(std::string("unlink_at ") + name)) return fail_errno();
    return StorageCalls::unlink_at(folder, name);
  }
  int rename_at(int folder, const char* from, const char* to) const override {
    if (should_fail(std::string("rename_at ") + from + " " + to)) return fail_errno();
    return StorageCalls::rename_at(folder, from, to);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) const override {
    if (should_fail("read")) return fail_errno();
    return StorageCalls::read(fd, buffer, size);
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) const override {
    if (should_fail("write")) return fail_errno();
    return StorageCalls::write(fd, buffer, size);
  }
  ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset) const override {
    if (should_fail("pwrite")) return fail_errno();
    return StorageCalls::pwrite(fd, buffer, size, offset);
  }
  int ftruncate(int fd, off_t length) const override {
    if (should_fail("ftruncate")) return fail_errno();
    return StorageCalls::ftruncate(fd, length);
  }
  int fsync(int fd) const override {
    if (should_fail("fsync")) return fail_errno();
    return StorageCalls::fsync(fd);
  }
  IoResult<void> check_trust(int fd, platform::StorageKind expected) const override {
    if (should_fail("check_trust")) return fail(IoError::rule(platform::kUntrustedStorage));
    return StorageCalls::check_trust(fd, expected);
  }

 private:
  static int fail_errno() {
    errno = EIO;
    return -1;
  }

  bool should_fail(std::string name) const {
    std::lock_guard lock(mutex_);
    const bool fails = fail_at_ && *fail_at_ == made_.size();
    if (fails) failed_ = name;
    made_.push_back(std::move(name));
    return fails;
  }

  mutable std::mutex mutex_;  // guards everything below
  std::optional<std::size_t> fail_at_;
  mutable std::vector<std::string> made_;
  mutable std::optional<std::string> failed_;
};

}  // namespace kivra::test
