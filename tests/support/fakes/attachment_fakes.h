// Stand-ins for the platform seams of the attachment file work (the file calls that fail on demand are
// support/failing_file_calls.h's).
//   RecordingDownloadMark - remembers which file (device, inode) got which origin; can answer
//                           "unsupported" or fail instead.
//   SeededRandom          - reproducible random bytes; `stuck` makes every draw the same, so every name
//                           drawn is the same name.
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
#include "platform/download_mark.h"
#include "platform/file_calls.h"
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

// `call` (as FailingFileCalls describes it) with the 6 random characters of every fresh name (".tmp" or
// "tovin-open-" and 6 letters or digits) written as "XXXXXX", so runs can be compared.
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
// birth time, at most `attempts` times. Whether it did: on a busy machine other programs may take the
// freed number every time.
inline bool remake_under_the_same_inode(const std::filesystem::path& path, std::string_view bytes,
                                        int attempts = 20000) {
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
      const platform::FileCalls* calls = &platform::system_file_calls()) const {
    return integrations::AttachmentFileServices{calls, mark, random};
  }
};

}  // namespace kivra::test
