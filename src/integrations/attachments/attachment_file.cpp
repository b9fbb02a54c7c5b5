#include "integrations/attachments/attachment_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "integrations/attachments/random_name.h"

namespace kivra::integrations {
namespace {

constexpr int kFileRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kPlaceholderCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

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

// The identity of the regular file the entry `name` of `folder` names (no link followed), if it can be
// read.
std::optional<FileIdentity> identity_of_entry(int folder, const char* name, const platform::FileCalls& calls) {
  const UniqueFd fd(calls.open_at(folder, name, kFileRead, 0));
  if (!fd.valid()) return std::nullopt;
  const auto info = check_attachment_file(fd.get(), calls);
  if (!info) return std::nullopt;
  return info->identity;
}

// Unlinks the entry `name` of `folder`, a fresh name of our own, only while it names the file `identity`,
// which the caller holds open: 0, or -1 with errno (ESTALE when the name now names another file or none).
int unlink_if_names(int folder, const char* name, const FileIdentity& identity, const platform::FileCalls& calls) {
  if (!names_our_file(folder, name, identity, nullptr, calls)) {
    errno = ESTALE;
    return -1;
  }
  return calls.unlink_at(folder, name, 0);
}

// Moves the entry `name` of `folder` to a fresh random name in the same folder, which no other program
// has reason to use. The fresh name is reserved by the no-replace rename itself; where the file system
// refuses that flag, by an empty placeholder created under it exclusively, which a plain rename then
// replaces (so that rename replaces nothing but our own placeholder). The fresh name, or nothing when
// the entry did not move.
//
// A rename that answers a failure may still have happened (a network file system whose reply was lost
// answers the repeated call with ENOENT): the placeholder goes only while its name still names it (held
// open, so its inode number stays its own); anything else under that name is handed on as moved, to be
// checked like any moved entry.
std::optional<std::string> move_to_fresh_name(int folder, const std::string& name,
                                              const AttachmentFileServices& files) {
  const auto& calls = *files.calls;
  auto moved = create_with_random_name(*files.random, ".tmp", [&](const char* fresh) {
    return calls.rename_noreplace(folder, name.c_str(), fresh);
  });
  if (moved) return std::move(moved->name);
  if (!rename_flag_refused(moved.error().system_error)) return std::nullopt;
  auto reserved = create_with_random_name(*files.random, ".tmp", [&](const char* fresh) {
    return calls.open_at(folder, fresh, kPlaceholderCreate, 0600);
  });
  if (!reserved) return std::nullopt;
  const UniqueFd placeholder(reserved->result);
  if (calls.rename_at(folder, name.c_str(), reserved->name.c_str()) == 0) return std::move(reserved->name);
  const auto made = check_attachment_file(placeholder.get(), calls);
  const auto there = identity_of_entry(folder, reserved->name.c_str(), calls);
  if (!made || !there) return std::nullopt;  // cannot tell: the fresh name stays as it is
  if (*there != made->identity) return std::move(reserved->name);
  (void)calls.unlink_at(folder, reserved->name.c_str(), 0);
  return std::nullopt;
}

// Gives the entry `fresh` of `folder` its name `original` again, never over anything (where the file
// system refuses the no-replace flag: a link under the original name, then the fresh name goes). When
// the original name was taken meanwhile, or no link can be made, the entry keeps the fresh name.
void put_back(int folder, const char* fresh, const char* original, const platform::FileCalls& calls) {
  if (calls.rename_noreplace(folder, fresh, original) == 0 || !rename_flag_refused(errno)) return;
  if (calls.link_at(folder, fresh, original) == 0) (void)calls.unlink_at(folder, fresh, 0);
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
                           const AttachmentFileServices& files) {
  const auto& calls = *files.calls;
  if (calls.rename_noreplace(folder, from, to) == 0) return 0;
  if (!rename_flag_refused(errno)) return -1;
  if (calls.link_at(folder, from, to) != 0) return -1;
  if (unlink_if_names(folder, from, identity, calls) == 0) return 0;
  const int error = errno;
  // The new name is in everyone's sight by now: it goes only as every entry of ours goes.
  (void)remove_if_still_ours(folder, to, identity, nullptr, files);
  errno = error;
  return -1;
}

bool remove_if_still_ours(int folder, std::string_view name, const FileIdentity& identity,
                          const ContentProof* content, const AttachmentFileServices& files) {
  const auto& calls = *files.calls;
  const std::string original(name);
  const auto fresh = move_to_fresh_name(folder, original, files);
  if (!fresh) return false;
  const bool ours = names_our_file(folder, fresh->c_str(), identity, content, calls);
  if (ours && calls.unlink_at(folder, fresh->c_str(), 0) == 0) return true;
  put_back(folder, fresh->c_str(), original.c_str(), calls);
  return false;
}

}  // namespace kivra::integrations
