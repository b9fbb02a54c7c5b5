#include "integrations/attachments/staged_view.h"

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mapped_memory.h"
#include "base/sha256.h"
#include "integrations/attachments/random_name.h"
#include "platform/storage_trust.h"

namespace kivra::integrations {
namespace {

constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Whether `path` resolves to itself: it exists and no component of it is a link, ".", "..", or a
// doubled separator.
bool resolves_to_itself(const std::filesystem::path& path) {
  const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  return resolved && path == resolved.get();
}

// Removes the new staged-copy folder, with the copy in it, unless staging got to the end. The copy goes as
// every file of ours goes, only while its name still names the file made here (known from the open copy
// this holds until it is handed over, or from the identity given with it); the folder goes only when
// that left it empty.
class FolderUnderConstruction {
 public:
  FolderUnderConstruction(int views, std::string name, const AttachmentFileServices& files)
      : views_(views), name_(std::move(name)), files_(files) {}
  FolderUnderConstruction(const FolderUnderConstruction&) = delete;
  FolderUnderConstruction& operator=(const FolderUnderConstruction&) = delete;
  ~FolderUnderConstruction() {
    if (kept_) return;
    const auto& calls = *files_.calls;
    if (!copy_.empty() && !identity_ && copy_fd_.valid()) {
      if (const auto info = check_attachment_file(copy_fd_.get(), calls)) identity_ = info->identity;
    }
    copy_fd_.reset();
    if (identity_) {
      const UniqueFd folder(calls.open_at(views_, name_.c_str(), kFolderOpen, 0));
      if (folder.valid()) (void)remove_if_still_ours(folder.get(), copy_, *identity_, nullptr, files_);
    }
    (void)calls.unlink_at(views_, name_.c_str(), AT_REMOVEDIR);
  }
  [[nodiscard]] const std::string& name() const { return name_; }
  // The copy `copy`, just created in the folder and open for writing as `fd`.
  void holds(std::string copy, UniqueFd fd) {
    copy_ = std::move(copy);
    copy_fd_ = std::move(fd);
  }
  [[nodiscard]] int copy_fd() const { return copy_fd_.get(); }
  // Gives the open copy away, with the identity it was found to have.
  [[nodiscard]] UniqueFd hand_over(const FileIdentity& identity) {
    identity_ = identity;
    return std::move(copy_fd_);
  }
  void keep() { kept_ = true; }

 private:
  int views_;
  std::string name_;
  std::string copy_;
  UniqueFd copy_fd_;
  std::optional<FileIdentity> identity_;
  const AttachmentFileServices& files_;
  bool kept_ = false;
};

// Reads the saved file and hashes it in step. The read fills one buffer (a mapping of its own, see
// map_block_to_fill) piece by piece and publishes how far it got; a second thread hashes each piece as
// soon as it is published, so the digest, the slower of the two, is under way from the first piece on
// and ready shortly after the last one instead of a whole hash later. The hashing thread is joined on
// every way out.
class ReadAndHash {
 public:
  // `capacity` is at least 1. When the system refuses the buffer, `ready` is false and nothing is read.
  ReadAndHash(std::size_t capacity, const MemoryMapper& memory)
      : capacity_(capacity), block_(map_block_to_fill(capacity, memory)), bytes_(reinterpret_cast<std::byte*>(block_.get())),
        hasher_([this] { hash(); }) {}
  ReadAndHash(const ReadAndHash&) = delete;
  ReadAndHash& operator=(const ReadAndHash&) = delete;
  ~ReadAndHash() { stop_reading(); }

  [[nodiscard]] bool ready() const { return bytes_ != nullptr; }

  // Reads `fd` to its end, or until the buffer is full; the number of bytes read. Only when `ready`.
  IoResult<std::size_t> read(int fd, const platform::FileCalls& calls) {
    while (filled_ < capacity_) {
      const ssize_t got = calls.read(fd, bytes_ + filled_, std::min(capacity_ - filled_, kReadPiece));
      if (got < 0) {
        const int error = errno;
        stop_reading();
        return fail(IoError::from_errno(error, "could not read the attachment"));
      }
      if (got == 0) break;
      filled_ += static_cast<std::size_t>(got);
      published_.store(filled_, std::memory_order_release);
      published_.notify_one();
    }
    stop_reading();
    return filled_;
  }

  // The bytes read so far; only after `read` returned.
  [[nodiscard]] std::span<const std::byte> bytes() const { return {bytes_, filled_}; }

  // The digest of every byte read; waits for the hashing thread.
  [[nodiscard]] Sha256Digest digest() {
    stop_reading();
    if (hasher_.joinable()) hasher_.join();
    return digest_;
  }

 private:
  static constexpr std::size_t kReadPiece = std::size_t{1} << 20;
  static constexpr std::uint64_t kDone = std::uint64_t{1} << 63;

  void stop_reading() {
    published_.store(filled_ | kDone, std::memory_order_release);
    published_.notify_one();
  }

  void hash() {
    Sha256 hasher;
    std::size_t hashed = 0;
    for (;;) {
      const std::uint64_t state = published_.load(std::memory_order_acquire);
      const auto filled = static_cast<std::size_t>(state & ~kDone);
      if (filled > hashed) {
        hasher.update(std::span<const std::byte>(bytes_ + hashed, filled - hashed));
        hashed = filled;
        continue;
      }
      if ((state & kDone) != 0) break;
      published_.wait(state, std::memory_order_acquire);
    }
    digest_ = std::move(hasher).finish();
  }

  const std::size_t capacity_;
  const MappedBlock block_;
  std::byte* const bytes_;
  std::size_t filled_ = 0;                 // written by the reading thread only
  std::atomic<std::uint64_t> published_{0};  // bytes read so far, and kDone once the read is over
  Sha256Digest digest_{};                  // written by the hashing thread, read after it was joined
  std::jthread hasher_;                    // last: starts once everything above exists
};

}  // namespace

StagedView::StagedView(std::filesystem::path copy, FileIdentity identity, UniqueFd read, AttachmentFileServices files)
    : copy_(std::move(copy)), identity_(identity), read_(std::move(read)), files_(std::move(files)) {}

StagedView::StagedView(StagedView&& other) noexcept
    : copy_(std::move(other.copy_)),
      identity_(other.identity_),
      read_(std::move(other.read_)),
      files_(std::move(other.files_)),
      owner_(std::exchange(other.owner_, false)) {}

StagedView& StagedView::operator=(StagedView&& other) noexcept {
  if (this == &other) return *this;
  destroy();
  copy_ = std::move(other.copy_);
  identity_ = other.identity_;
  read_ = std::move(other.read_);
  files_ = std::move(other.files_);
  owner_ = std::exchange(other.owner_, false);
  return *this;
}

StagedView::~StagedView() { destroy(); }

void StagedView::leave_on_disk() noexcept {
  owner_ = false;
  read_.reset();
}

void StagedView::destroy() noexcept {
  if (!std::exchange(owner_, false)) return;
  read_.reset();
  const auto& calls = *files_.calls;
  const auto folder = copy_.parent_path();
  {
    const UniqueFd dir(calls.open_at(AT_FDCWD, folder.c_str(), kFolderOpen, 0));
    if (dir.valid()) (void)remove_if_still_ours(dir.get(), copy_.filename().native(), identity_, nullptr, files_);
  }
  // Only an empty folder goes: whatever a viewer left beside the copy, or put in its place, stays.
  (void)calls.unlink_at(AT_FDCWD, folder.c_str(), AT_REMOVEDIR);
}

StagedViewQueue::~StagedViewQueue() {
  for (auto& view : views_) view.leave_on_disk();
}

void StagedViewQueue::push(StagedView view) {
  std::lock_guard lock(mutex_);
  if (views_.size() >= kLimit) views_.pop_front();  // destroyed here, under the lock
  views_.push_back(std::move(view));
}

std::size_t StagedViewQueue::size() const {
  std::lock_guard lock(mutex_);
  return views_.size();
}

bool saved_file_unchanged(const SavedAttachment& entry, const platform::FileCalls& calls) {
  const UniqueFd fd(calls.open_at(AT_FDCWD, entry.path.c_str(), kFileRead, 0));
  if (!fd.valid()) return false;
  const auto info = check_attachment_file(fd.get(), calls);
  return info && info->size == entry.size && info->identity == entry.identity;
}

IoResult<VerifiedCopy> verify_staged_copy(UniqueFd write_fd, const FileIdentity& written, int folder, const char* name,
                                          std::span<const std::byte> bytes, std::string_view origin,
                                          const AttachmentFileServices& files) {
  const auto& calls = *files.calls;
  if (auto marked = files.mark->mark(write_fd.get(), origin); !marked) return fail(std::move(marked.error()));
  write_fd.reset();
  UniqueFd read(calls.open_at(folder, name, kFileRead, 0));
  if (!read.valid()) return fail(IoError::from_errno(errno, "could not reopen the staged attachment"));
  const auto reopened = check_attachment_file(read.get(), calls);
  if (!reopened) return fail(reopened.error());
  auto same = holds_bytes(read.get(), bytes, calls);
  if (!same) return fail(std::move(same.error()));
  if (reopened->identity != written || !*same) return fail(IoError::rule(kStagedCopyChanged));
  if (calls.fchmod(read.get(), 0400) != 0) {
    return fail(IoError::from_errno(errno, "could not protect the staged attachment"));
  }
  return VerifiedCopy{std::move(read), written};
}

namespace {

// Makes and proves the staged copy of `bytes` (the saved file's, already read) in a fresh folder under
// `views_folder`.
Result<StagedView> stage_copy(const SavedAttachment& entry, std::span<const std::byte> bytes,
                              const std::filesystem::path& views_folder, std::string_view origin,
                              const AttachmentFileServices& files) {
  const auto& calls = *files.calls;
  const std::string name = entry.path.filename().native();
  if (name.empty()) return fail(Code::unsafe_attachment);

  if (!platform::ensure_protected_directory(views_folder)) return fail(Code::attachment_open_failed);
  const UniqueFd views(calls.open_at(AT_FDCWD, views_folder.c_str(), kFolderOpen, 0));
  if (!views.valid()) return fail(Code::attachment_open_failed);
  auto made = create_with_random_name(*files.random, kStagedFolderPrefix, [&](const char* folder_name) {
    return calls.mkdir_at(views.get(), folder_name, 0700);
  });
  if (!made) return fail(Code::attachment_open_failed);
  FolderUnderConstruction construction(views.get(), std::move(made->name), files);

  const UniqueFd folder(calls.open_at(views.get(), construction.name().c_str(), kFolderOpen, 0));
  if (!folder.valid()) return fail(Code::attachment_open_failed);
  UniqueFd copy(calls.open_at(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy.valid()) return fail(Code::attachment_open_failed);
  construction.holds(name, std::move(copy));
  // Not flushed to disk: every reader of the copy reads it through the page cache, the comparison
  // below included, and nothing needs the copy to outlive a crash. Unflushed, a copy that is evicted
  // before the system writes it back never reaches the disk at all.
  if (!platform::write_all(construction.copy_fd(), bytes, calls)) return fail(Code::attachment_open_failed);
  const auto written = check_attachment_file(construction.copy_fd(), calls);
  if (!written) return fail(Code::attachment_open_failed);
  auto verified = verify_staged_copy(construction.hand_over(written->identity), written->identity, folder.get(),
                                     name.c_str(), bytes, origin, files);
  if (!verified) return fail(Code::attachment_open_failed);

  construction.keep();
  return StagedView(views_folder / construction.name() / name, verified->identity, std::move(verified->read), files);
}


}  // namespace

Result<StagedView> stage_for_open(const SavedAttachment& entry, const std::filesystem::path& views_folder,
                                  std::string_view origin, const AttachmentFileServices& files) {
  const auto& calls = *files.calls;
  if (!resolves_to_itself(entry.path)) return fail(Code::unsafe_attachment);
  if (!saved_file_unchanged(entry, calls)) return fail(Code::unsafe_attachment);
  const UniqueFd saved(calls.open_at(AT_FDCWD, entry.path.c_str(), kFileRead, 0));
  if (!saved.valid()) return fail(Code::attachment_open_failed);
  const auto info = check_attachment_file(saved.get(), calls);
  if (!info || info->identity != entry.identity) return fail(Code::unsafe_attachment);
  // One byte more than the entry's size, so a file that grew shows.
  ReadAndHash reading(static_cast<std::size_t>(std::min(entry.size, kAttachmentMaxBytes)) + 1, *files.memory);
  if (!reading.ready()) return fail(Code::attachment_open_failed);
  const auto read = reading.read(saved.get(), calls);
  if (!read) return fail(Code::attachment_open_failed);
  if (*read != entry.size) return fail(Code::unsafe_attachment);
  if (!saved_file_unchanged(entry, calls)) return fail(Code::unsafe_attachment);
  // The copy is made while the last pieces are still being hashed; a copy of bytes that fail the proof
  // is removed again before anyone sees it.
  auto staged = stage_copy(entry, reading.bytes(), views_folder, origin, files);
  if (reading.digest() != entry.digest) return fail(Code::unsafe_attachment);
  return staged;
}

}  // namespace kivra::integrations
