#include "integrations/attachments/attachment_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "integrations/attachments/random_name.h"

namespace kivra::integrations {
namespace {

constexpr int kFileRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The answer of a no-replace rename on a file system that cannot promise not to replace.
bool rename_flag_refused(int error) { return error == EINVAL; }

// Opens the entry `name` of `folder` without following a link: whether it is the regular file
// `identity` names and, with `content`, holds exactly those bytes.
bool names_our_file(int folder, const char* name, const FileIdentity& identity, const ContentProof* content,
                    const platform::FileCalls& calls) {
  const UniqueFd fd(calls.open_at(folder, name, kFileRead, 0));
  if (!fd.valid()) return false;
  const auto info = check_attachment_file(fd.get(), calls);
  return info && info->identity == identity && (content == nullptr || holds_content(fd.get(), *content, calls));
}

// Unlinks the entry `name` of `folder` only while it names the file `identity`, which the caller holds
// open: 0, or -1 with errno (ESTALE when the name now names another file or none).
int unlink_if_names(int folder, const char* name, const FileIdentity& identity, const platform::FileCalls& calls) {
  if (!names_our_file(folder, name, identity, nullptr, calls)) {
    errno = ESTALE;
    return -1;
  }
  return calls.unlink_at(folder, name, 0);
}

// Removal where the file system refuses the no-replace flag: the entry is proved through a descriptor
// held open to the end, so that the name, checked once more, can only still name that very file when it
// is unlinked.
bool remove_in_place(int folder, const char* name, const FileIdentity& identity, const ContentProof* content,
                     const platform::FileCalls& calls) {
  const UniqueFd held(calls.open_at(folder, name, kFileRead, 0));
  if (!held.valid()) return false;
  const auto info = check_attachment_file(held.get(), calls);
  if (!info || info->identity != identity) return false;
  if (content != nullptr && !holds_content(held.get(), *content, calls)) return false;
  return unlink_if_names(folder, name, identity, calls) == 0;
}

}  // namespace

IoResult<AttachmentFileInfo> check_attachment_file(int fd, const platform::FileCalls& calls) {
  struct statx st {};
  if (calls.statx(fd, &st) != 0) return fail(IoError::from_errno(errno, "could not read the attachment file"));
  constexpr unsigned kNeeded = STATX_TYPE | STATX_INO | STATX_SIZE;
  if ((st.stx_mask & kNeeded) != kNeeded || !S_ISREG(st.stx_mode)) return fail(IoError::rule(kInvalidAttachmentFile));
  FileIdentity identity{static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino, {}};
  if ((st.stx_mask & STATX_BTIME) != 0) identity.birth = BirthTime{st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
  return AttachmentFileInfo{identity, st.stx_size};
}

IoResult<bool> holds_bytes(int fd, std::span<const std::byte> expected, const platform::FileCalls& calls) {
  // Below the size from which the allocator maps a fresh block for every call (1 MiB in the program), so
  // the piece reuses memory already touched instead of faulting in new pages each time.
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  std::vector<std::byte> piece(kPiece);
  for (;;) {
    // One byte more than is still expected, so a longer file shows.
    const std::size_t want = std::min(kPiece, expected.size() + 1);
    const ssize_t got = calls.read(fd, piece.data(), want);
    if (got < 0) return fail(IoError::from_errno(errno, "could not read the attachment"));
    if (got == 0) return expected.empty();
    const auto size = static_cast<std::size_t>(got);
    if (size > expected.size() || std::memcmp(piece.data(), expected.data(), size) != 0) return false;
    expected = expected.subspan(size);
  }
}

bool holds_content(int fd, const ContentProof& proof, const platform::FileCalls& calls) {
  if (proof.size > kAttachmentMaxBytes) return false;
  auto bytes = platform::read_at_most(fd, proof.size + 1, calls);
  return bytes && bytes->size() == proof.size && sha256(*bytes) == proof.digest;
}

int move_without_replacing(int folder, const char* from, const char* to, const FileIdentity& identity,
                           const platform::FileCalls& calls) {
  if (calls.rename_noreplace(folder, from, to) == 0) return 0;
  if (!rename_flag_refused(errno)) return -1;
  if (calls.link_at(folder, from, to) != 0) return -1;
  if (unlink_if_names(folder, from, identity, calls) == 0) return 0;
  const int error = errno;
  (void)unlink_if_names(folder, to, identity, calls);
  errno = error;
  return -1;
}

bool remove_if_still_ours(int folder, std::string_view name, const FileIdentity& identity,
                          const ContentProof* content, const AttachmentFileServices& files) {
  const auto& calls = *files.calls;
  const std::string original(name);
  auto moved = create_with_random_name(*files.random, ".tmp", [&](const char* fresh) {
    return calls.rename_noreplace(folder, original.c_str(), fresh);
  });
  if (!moved) {
    return rename_flag_refused(moved.error().system_error) &&
           remove_in_place(folder, original.c_str(), identity, content, calls);
  }
  const bool ours = names_our_file(folder, moved->name.c_str(), identity, content, calls);
  if (ours && calls.unlink_at(folder, moved->name.c_str(), 0) == 0) return true;
  (void)calls.rename_noreplace(folder, moved->name.c_str(), original.c_str());
  return false;
}

}  // namespace kivra::integrations
