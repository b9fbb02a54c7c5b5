#include "integrations/attachments/save_to_downloads.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "base/unique_fd.h"
#include "integrations/attachments/random_name.h"

namespace kivra::integrations {
namespace {

constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Result<void> create_folder(const std::filesystem::path& folder, const platform::FileCalls& calls) {
  std::error_code ignored;
  // Missing parents are made as any program makes them; only the folder itself is held to the rules.
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (calls.mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(Code::attachment_save_failed);
  return {};
}

// The folder's canonical path, when it names the very folder open as `folder_fd`.
Result<std::filesystem::path> canonical_folder(const std::filesystem::path& folder, const struct stat& opened) {
  const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(folder.c_str(), nullptr), &::free);
  if (!resolved) return fail(Code::attachment_save_failed);
  struct stat st {};
  if (::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != opened.st_dev ||
      st.st_ino != opened.st_ino) {
    return fail(Code::attachment_save_failed);
  }
  return std::filesystem::path(resolved.get());
}

// Removes the temporary file again unless the save got past it, as every file of ours is removed: only
// while its name still names the file open as `fd` (still open when this goes), else it is left alone.
class TemporaryFile {
 public:
  TemporaryFile(int folder, std::string name, int fd, const AttachmentFileServices& files)
      : folder_(folder), name_(std::move(name)), fd_(fd), files_(files) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (kept_) return;
    const auto info = check_attachment_file(fd_, *files_.calls);
    if (info) (void)remove_if_still_ours(folder_, name_, info->identity, nullptr, files_);
  }
  [[nodiscard]] const std::string& name() const { return name_; }
  void keep() { kept_ = true; }

 private:
  int folder_;
  std::string name_;
  int fd_;
  const AttachmentFileServices& files_;
  bool kept_ = false;
};

}  // namespace

std::string numbered_attachment_name(std::string_view name, int number) {
  if (number == 0) return std::string(name);
  const auto dot = name.rfind('.');
  const std::string_view stem = name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  return std::string(stem) + " (" + std::to_string(number) + ")." + std::string(extension);
}

Result<SavedAttachment> stage_and_save(const std::filesystem::path& folder, std::string_view name,
                                       std::span<const std::byte> bytes, std::string_view origin,
                                       const session::SessionScope& scope, const AttachmentFileServices& files) {
  const auto& calls = *files.calls;
  if (auto created = create_folder(folder, calls); !created) return fail(created.error());
  // A symbolic link named like the folder fails here (ELOOP), a file fails as no directory.
  const UniqueFd dir(calls.open_at(AT_FDCWD, folder.c_str(), kFolderOpen, 0));
  if (!dir.valid()) return fail(Code::attachment_save_failed);
  struct stat opened {};
  if (calls.fstat(dir.get(), &opened) != 0 || !S_ISDIR(opened.st_mode)) return fail(Code::attachment_save_failed);
  auto canonical = canonical_folder(folder, opened);
  if (!canonical) return fail(canonical.error());

  // The digest is computed beside the file work; the thread is joined on every way out.
  Sha256Digest digest{};
  std::jthread hashing([&digest, bytes] { digest = sha256(bytes); });

  auto created = create_with_random_name(*files.random, ".tmp", [&](const char* temporary) {
    return calls.open_at(dir.get(), temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (!created) return fail(Code::attachment_save_failed);
  const UniqueFd file(created->result);
  TemporaryFile temporary(dir.get(), std::move(created->name), file.get(), files);

  if (!platform::write_all(file.get(), bytes, calls)) return fail(Code::attachment_save_failed);
  if (calls.fsync(file.get()) != 0) return fail(Code::attachment_save_failed);
  if (!files.mark->mark(file.get(), origin)) return fail(Code::attachment_save_failed);
  // The identity and size stay what they are when the file is moved within its folder; reading them now
  // means that nothing can fail once the file has its final name.
  const auto info = check_attachment_file(file.get(), calls);
  if (!info) return fail(Code::attachment_save_failed);

  for (int number = 0; number <= kLastNumberedName; ++number) {
    const std::string candidate = numbered_attachment_name(name, number);
    if (move_without_replacing(dir.get(), temporary.name().c_str(), candidate.c_str(), info->identity, files) == 0) {
      temporary.keep();
      hashing.join();
      return SavedAttachment{scope, *canonical / candidate, digest, info->size, info->identity};
    }
    if (errno != EEXIST) return fail(Code::attachment_save_failed);
  }
  return fail(Code::attachment_save_failed);
}

Result<std::vector<std::byte>> read_saved_attachment(const SavedAttachment& entry, int fd,
                                                     const platform::FileCalls& calls) {
  const auto info = check_attachment_file(fd, calls);
  if (!info || info->identity != entry.identity) return fail(Code::unsafe_attachment);
  auto bytes = platform::read_at_most(fd, std::min(entry.size, kAttachmentMaxBytes) + 1, calls);
  if (!bytes) return fail(Code::attachment_open_failed);
  if (bytes->size() != entry.size || sha256(*bytes) != entry.digest) return fail(Code::unsafe_attachment);
  return std::move(*bytes);
}

void remove_saved_if_unchanged(const SavedAttachment& entry, const AttachmentFileServices& files) {
  const auto name = entry.path.filename();
  if (name.empty()) return;
  const UniqueFd dir(files.calls->open_at(AT_FDCWD, entry.path.parent_path().c_str(), kFolderOpen, 0));
  if (!dir.valid()) return;
  const ContentProof proof{entry.size, entry.digest};
  (void)remove_if_still_ours(dir.get(), name.native(), entry.identity, &proof, files);
}

}  // namespace kivra::integrations
