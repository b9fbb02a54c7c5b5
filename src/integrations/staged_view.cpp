#include "integrations/staged_view.h"

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integrations/random_name.h"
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

// Removes the new staged-copy folder, with the copy in it, unless staging got to the end.
class FolderUnderConstruction {
 public:
  FolderUnderConstruction(int views, std::string name, const AttachmentFileCalls& calls)
      : views_(views), name_(std::move(name)), calls_(calls) {}
  FolderUnderConstruction(const FolderUnderConstruction&) = delete;
  FolderUnderConstruction& operator=(const FolderUnderConstruction&) = delete;
  ~FolderUnderConstruction() {
    if (kept_) return;
    if (!copy_.empty()) {
      const UniqueFd folder(calls_.open_at(views_, name_.c_str(), kFolderOpen, 0));
      if (folder.valid()) (void)calls_.unlink_at(folder.get(), copy_.c_str(), 0);
    }
    (void)calls_.unlink_at(views_, name_.c_str(), AT_REMOVEDIR);
  }
  [[nodiscard]] const std::string& name() const { return name_; }
  void holds(std::string copy) { copy_ = std::move(copy); }
  void keep() { kept_ = true; }

 private:
  int views_;
  std::string name_;
  std::string copy_;
  const AttachmentFileCalls& calls_;
  bool kept_ = false;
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

bool saved_file_unchanged(const SavedAttachment& entry, const AttachmentFileCalls& calls) {
  const UniqueFd fd(calls.open_at(AT_FDCWD, entry.path.c_str(), kFileRead, 0));
  if (!fd.valid()) return false;
  const auto info = check_attachment_file(fd.get(), calls);
  return info && info->size == entry.size && info->identity == entry.identity;
}

IoResult<VerifiedCopy> verify_staged_copy(UniqueFd write_fd, int folder, const char* name,
                                      std::span<const std::byte> bytes, std::string_view origin,
                                      const AttachmentFileServices& files) {
  const auto& calls = *files.calls;
  const auto written = check_attachment_file(write_fd.get(), calls);
  if (!written) return fail(written.error());
  if (auto marked = files.mark->mark(write_fd.get(), origin); !marked) return fail(std::move(marked.error()));
  write_fd.reset();
  UniqueFd read(calls.open_at(folder, name, kFileRead, 0));
  if (!read.valid()) return fail(IoError::from_errno(errno, "could not reopen the staged attachment"));
  const auto reopened = check_attachment_file(read.get(), calls);
  if (!reopened) return fail(reopened.error());
  auto same = holds_bytes(read.get(), bytes, calls);
  if (!same) return fail(std::move(same.error()));
  if (reopened->identity != written->identity || !*same) return fail(IoError::rule(kStagedCopyChanged));
  if (calls.fchmod(read.get(), 0400) != 0) {
    return fail(IoError::from_errno(errno, "could not protect the staged attachment"));
  }
  return VerifiedCopy{std::move(read), written->identity};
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
  FolderUnderConstruction construction(views.get(), std::move(made->name), calls);

  const UniqueFd folder(calls.open_at(views.get(), construction.name().c_str(), kFolderOpen, 0));
  if (!folder.valid()) return fail(Code::attachment_open_failed);
  UniqueFd copy(calls.open_at(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy.valid()) return fail(Code::attachment_open_failed);
  construction.holds(name);
  // Not flushed to disk: every reader of the copy reads it through the page cache, the comparison
  // below included, and nothing needs the copy to outlive a crash. Unflushed, a copy that is evicted
  // before the system writes it back never reaches the disk at all.
  if (!write_all(copy.get(), bytes, calls)) return fail(Code::attachment_open_failed);
  auto verified = verify_staged_copy(std::move(copy), folder.get(), name.c_str(), bytes, origin, files);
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
  std::vector<std::byte> bytes;
  {
    const UniqueFd saved(calls.open_at(AT_FDCWD, entry.path.c_str(), kFileRead, 0));
    if (!saved.valid()) return fail(Code::attachment_open_failed);
    auto read = read_saved_bytes(entry, saved.get(), calls);
    if (!read) return fail(read.error());
    bytes = std::move(*read);
    if (!saved_file_unchanged(entry, calls)) return fail(Code::unsafe_attachment);
  }
  // The bytes are proved against the saved digest while the copy is made; a copy of bytes that fail the
  // proof is removed again before anyone sees it.
  Sha256Digest digest{};
  std::jthread hashing([&digest, &bytes] { digest = sha256(bytes); });
  auto staged = stage_copy(entry, bytes, views_folder, origin, files);
  hashing.join();
  if (digest != entry.digest) return fail(Code::unsafe_attachment);
  return staged;
}

}  // namespace kivra::integrations
