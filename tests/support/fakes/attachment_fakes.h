// Stand-ins for the platform seams of the attachment file work, and file calls that fail on demand.
//   RecordingDownloadMark - remembers which file (device, inode) got which origin; can answer
//                           "unsupported" or fail instead.
//   SeededRandom          - reproducible random bytes; `stuck` makes every draw the same, so every name
//                           drawn is the same name.
//   FailingAttachmentCalls - counts every call from 0 and fails the chosen one with the chosen errno, or
//                           runs a hook before a chosen call (to play another program meddling between
//                           two steps); can refuse the no-replace rename as some file systems do.
// All of them are safe to use from several threads.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrations/attachments/attachment_file.h"
#include "integrations/attachments/attachment_file_calls.h"
#include "platform/download_mark.h"
#include "platform/random_source.h"
#include "support/fakes/folder_snapshot.h"

namespace kivra::test {

class RecordingDownloadMark final : public platform::DownloadMark {
 public:
  enum class Mode { mark, unsupported, fail };

  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  // The origin the file with this identity was marked with, if it was.
  [[nodiscard]] std::optional<std::string> origin_of(const integrations::FileIdentity& identity) const {
    std::lock_guard lock(mutex_);
    const auto found = marks_.find({identity.device, identity.inode});
    if (found == marks_.end()) return std::nullopt;
    return found->second;
  }
  [[nodiscard]] std::size_t marked() const {
    std::lock_guard lock(mutex_);
    return marks_.size();
  }

  IoResult<Outcome> mark(int fd, std::string_view origin) override {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::unsupported) return Outcome::unsupported;
    if (mode_ == Mode::fail) return fail(IoError::from_errno(EIO, "mark"));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(IoError::from_errno(errno, "mark"));
    marks_[{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}] = std::string(origin);
    return Outcome::marked;
  }

 private:
  mutable std::mutex mutex_;
  Mode mode_ = Mode::mark;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> marks_;
};

class SeededRandom final : public platform::RandomSource {
 public:
  explicit SeededRandom(std::uint32_t seed = 1) : engine_(seed) {}

  // Every draw from now on gives the same bytes (true), or fresh ones again (false).
  void set_stuck(bool stuck) {
    std::lock_guard lock(mutex_);
    stuck_ = stuck;
  }

  IoResult<void> fill(std::span<std::byte> out) override {
    std::lock_guard lock(mutex_);
    std::uint32_t index = 0;
    for (auto& b : out) b = std::byte(stuck_ ? static_cast<std::uint8_t>(index++) : static_cast<std::uint8_t>(engine_()));
    return {};
  }

 private:
  std::mutex mutex_;
  std::mt19937 engine_;
  bool stuck_ = false;
};

class FailingAttachmentCalls final : public integrations::AttachmentFileCalls {
 public:
  // Fails the call numbered `index` (counting restarts now) with `error`; nothing fails with nullopt.
  void fail_call(std::optional<std::size_t> index, int error = EIO) {
    std::lock_guard lock(mutex_);
    fail_at_ = index;
    errno_ = error;
    made_.clear();
    failed_.reset();
  }
  // From now on every no-replace rename answers EINVAL, as on NFS and several FUSE file systems, unless
  // it is the call chosen to fail.
  void refuse_rename_flags(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_rename_flags_ = refuse;
  }
  // Runs `hook` once, just before the `occurrence`th call (from 1) whose description starts with `call`.
  void before(std::string call, std::function<void()> hook, int occurrence = 1) {
    std::lock_guard lock(mutex_);
    hooks_.push_back(Hook{std::move(call), occurrence, std::move(hook)});
  }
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
    return AttachmentFileCalls::mkdir(path, mode);
  }
  int mkdir_at(int folder, const char* name, mode_t mode) const override {
    if (should_fail(std::string("mkdir_at ") + name)) return -1;
    return AttachmentFileCalls::mkdir_at(folder, name, mode);
  }
  int open_at(int folder, const char* name, int flags, mode_t mode) const override {
    if (should_fail(std::string("open_at ") + name)) return -1;
    return AttachmentFileCalls::open_at(folder, name, flags, mode);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) const override {
    if (should_fail("read")) return -1;
    return AttachmentFileCalls::read(fd, buffer, size);
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) const override {
    if (should_fail("write")) return -1;
    return AttachmentFileCalls::write(fd, buffer, size);
  }
  int fsync(int fd) const override {
    if (should_fail("fsync")) return -1;
    return AttachmentFileCalls::fsync(fd);
  }
  int fstat(int fd, struct stat* st) const override {
    if (should_fail("fstat")) return -1;
    return AttachmentFileCalls::fstat(fd, st);
  }
  int statx(int fd, struct statx* out) const override {
    if (should_fail("statx")) return -1;
    return AttachmentFileCalls::statx(fd, out);
  }
  int fchmod(int fd, mode_t mode) const override {
    if (should_fail("fchmod")) return -1;
    return AttachmentFileCalls::fchmod(fd, mode);
  }
  int rename_noreplace(int folder, const char* from, const char* to) const override {
    if (should_fail(std::string("rename_noreplace ") + from + " -> " + to)) return -1;
    if (refusing_rename_flags()) {
      errno = EINVAL;
      return -1;
    }
    return AttachmentFileCalls::rename_noreplace(folder, from, to);
  }
  int link_at(int folder, const char* from, const char* to) const override {
    if (should_fail(std::string("link_at ") + from + " -> " + to)) return -1;
    return AttachmentFileCalls::link_at(folder, from, to);
  }
  int unlink_at(int folder, const char* name, int flags) const override {
    if (should_fail(std::string("unlink_at ") + name)) return -1;
    return AttachmentFileCalls::unlink_at(folder, name, flags);
  }

 private:
  // Records the call; runs a hook that waits for it (outside the lock); true (errno set) when it is
  // the one chosen to fail.
  bool should_fail(std::string call) const {
    std::function<void()> hook;
    bool fails = false;
    int error = 0;
    {
      std::lock_guard lock(mutex_);
      for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
        if (call.starts_with(it->call) && --it->occurrence == 0) {
          hook = std::move(it->run);
          hooks_.erase(it);
          break;
        }
      }
      fails = fail_at_ && *fail_at_ == made_.size();
      if (fails) failed_ = call;
      error = errno_;
      made_.push_back(std::move(call));
    }
    if (hook) hook();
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
};

// `call` (as FailingAttachmentCalls describes it) with the 6 random characters of every fresh name
// (".tmp" or "tovin-open-" and 6 letters or digits) written as "XXXXXX", so runs can be compared.
inline std::string without_random_names(std::string call) {
  for (const std::string_view prefix : {std::string_view(".tmp"), std::string_view("tovin-open-")}) {
    for (auto at = call.find(prefix); at != std::string::npos; at = call.find(prefix, at + 1)) {
      const std::size_t start = at + prefix.size();
      if (call.size() >= start + 6) call.replace(start, 6, "XXXXXX");
    }
  }
  return call;
}

// The identity of the entry at `path` itself (a link is not followed); zeros when there is none.
inline integrations::FileIdentity file_identity(const std::filesystem::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return {};
  integrations::FileIdentity identity{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, {}};
  if ((st.stx_mask & STATX_BTIME) != 0) {
    identity.birth = integrations::BirthTime{st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
  }
  return identity;
}

// Deletes the file at `path` and makes a new one with `bytes` in its place until the new file has the
// old one's device and inode number (ext4 hands a freed inode number out again at once) but another
// birth time, at most `attempts` times. Whether it did.
inline bool remake_under_the_same_inode(const std::filesystem::path& path, std::string_view bytes,
                                        int attempts = 100000) {
  const auto old = file_identity(path);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::filesystem::remove(path);
    write_file(path, bytes);
    const auto made = file_identity(path);
    if (made.device == old.device && made.inode == old.inode && made.birth != old.birth) return true;
  }
  return false;
}

// File services made of the fakes above (the calls are the system's unless given).
struct FakeAttachmentFiles {
  std::shared_ptr<RecordingDownloadMark> mark = std::make_shared<RecordingDownloadMark>();
  std::shared_ptr<SeededRandom> random = std::make_shared<SeededRandom>();

  [[nodiscard]] integrations::AttachmentFileServices services(
      const integrations::AttachmentFileCalls* calls = &integrations::system_attachment_file_calls()) const {
    return integrations::AttachmentFileServices{calls, mark, random};
  }
};

}  // namespace kivra::test
