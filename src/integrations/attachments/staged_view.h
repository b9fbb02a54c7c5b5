// Opening a saved attachment works on a private copy, never on the file in Downloads: the saved file is
// re-read and proved to be still the one saved (same path without links on the way, same identity,
// size and SHA-256), its bytes are copied into a fresh folder "tovin-open-" + 6 random characters
// (0700) inside the views folder, and the copy is proved in turn: written, marked as downloaded,
// closed, opened again read-only and compared byte for byte and by identity, then made read-only
// (0400). The saved file is only ever read. When staging fails, the copy is removed only while it is
// still the one made, and its folder only when that left it empty.
//
// A `StagedView` owns that folder and keeps the copy open for reading. Destroying it closes the copy and
// removes it (only while it is still the copy we made) and then its folder (only when empty); failures
// are ignored, so a copy a viewer replaced stays with its folder. All of it blocks: make and destroy
// views where file work runs (the blocking pool, or inside the staged-view queue's lock).
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "integrations/attachments/attachment_file.h"
#include "integrations/attachments/save_to_downloads.h"

namespace kivra::integrations {

inline constexpr std::string_view kStagedFolderPrefix = "tovin-open-";
inline constexpr std::string_view kStagedCopyChanged = "staged attachment changed";

class StagedView {
 public:
  StagedView(std::filesystem::path copy, FileIdentity identity, UniqueFd read, AttachmentFileServices files);
  StagedView(StagedView&& other) noexcept;
  StagedView& operator=(StagedView&& other) noexcept;
  StagedView(const StagedView&) = delete;
  StagedView& operator=(const StagedView&) = delete;
  ~StagedView();

  // Closes the copy and gives up its ownership: the copy and its folder stay on disk.
  void leave_on_disk() noexcept;

  // The staged copy's full path (its folder is the parent).
  [[nodiscard]] const std::filesystem::path& path() const { return copy_; }
  [[nodiscard]] std::filesystem::path folder() const { return copy_.parent_path(); }

 private:
  // Closes the copy, then removes it (while still ours) and its folder (when empty).
  void destroy() noexcept;

  std::filesystem::path copy_;
  FileIdentity identity_;
  UniqueFd read_;
  AttachmentFileServices files_;
  bool owner_ = true;  // false once moved from
};

// The last four opened copies, oldest first. Appending a fifth takes the oldest out and destroys it
// (closing it and removing its folder) inside the queue's lock, so no other open can see or touch it
// half-removed. Copies still in the queue when it goes (at the end of the process) stay on disk: a
// viewer may still be showing them. Thread-safe; the lock is held only for that eviction and the append.
class StagedViewQueue {
 public:
  static constexpr std::size_t kLimit = 4;

  StagedViewQueue() = default;
  StagedViewQueue(const StagedViewQueue&) = delete;
  StagedViewQueue& operator=(const StagedViewQueue&) = delete;
  ~StagedViewQueue();

  void push(StagedView view);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<StagedView> views_;  // guarded by mutex_
};

// Whether the saved file of `entry` still has the entry's identity and size, opened by its path without
// following a final link.
[[nodiscard]] bool saved_file_unchanged(const SavedAttachment& entry, const platform::FileCalls& calls);

// Makes the staged copy of `entry` under `views_folder` (created when missing, one level, and held to
// the storage rule). "unsafe_attachment" when the saved file moved, changed, was replaced, or is now
// reached through a link; "attachment_open_failed" for every failure to read it or to make and prove the
// copy. On failure nothing of the new folder is left.
[[nodiscard]] Result<StagedView> stage_for_open(const SavedAttachment& entry, const std::filesystem::path& views_folder,
                                                std::string_view origin, const AttachmentFileServices& files);

// Proves the copy just written through `write_fd` (the file `name` in the folder open as `folder`, found
// through `write_fd` to be the file `written`): the mark, closing, a read-only reopen that must show the
// same identity and exactly `bytes` ("staged attachment changed" otherwise), then read-only permissions.
// The open read-only descriptor and the copy's identity.
struct VerifiedCopy {
  UniqueFd read;
  FileIdentity identity;
};
[[nodiscard]] IoResult<VerifiedCopy> verify_staged_copy(UniqueFd write_fd, const FileIdentity& written, int folder,
                                                        const char* name, std::span<const std::byte> bytes,
                                                        std::string_view origin, const AttachmentFileServices& files);

}  // namespace kivra::integrations
