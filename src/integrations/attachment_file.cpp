/*
 * Checks, writes, reads and compares attachment files through the calls in AttachmentFileCalls.
 * check_attachment_file reports a regular file's device, inode and size. write_all and
 * read_at_most loop over partial transfers. holds_bytes and holds_content compare what a
 * descriptor holds against expected bytes, or against a size and SHA-256 digest.
 * remove_if_still_ours ties these together: it renames the entry to a fresh random name, checks it
 * there and unlinks only that fresh name, renaming it back otherwise.
 */
#include "integrations/attachment_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "integrations/random_name.h"

namespace kivra::integrations {
namespace {

// One write or read call moves at most this much, so a short count is never mistaken for the end.
constexpr std::size_t kLargestCall = std::size_t{1} << 30;

}  // namespace

IoResult<AttachmentFileInfo> check_attachment_file(int fd, const AttachmentFileCalls& calls) {
  struct stat st {};
  if (calls.fstat(fd, &st) != 0) return fail(IoError::from_errno(errno, "could not read the attachment file"));
  // Anything but a regular file, such as a directory or FIFO, is refused by rule rather than as a
  // system error.
  if (!S_ISREG(st.st_mode)) return fail(IoError::rule(kInvalidAttachmentFile));
  return AttachmentFileInfo{FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                            static_cast<std::uint64_t>(st.st_size)};
}

IoResult<void> write_all(int fd, std::span<const std::byte> bytes, const AttachmentFileCalls& calls) {
  while (!bytes.empty()) {
    const ssize_t wrote = calls.write(fd, bytes.data(), std::min(bytes.size(), kLargestCall));
    if (wrote < 0) return fail(IoError::from_errno(errno, "could not write the attachment"));
    // A write that moves zero bytes would repeat forever, so it is reported as EIO.
    if (wrote == 0) return fail(IoError::from_errno(EIO, "could not write the attachment"));
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

IoResult<std::vector<std::byte>> read_at_most(int fd, std::uint64_t limit, const AttachmentFileCalls& calls) {
  // The whole limit is allocated up front; a shorter file ends the loop at a zero read, and the
  // vector shrinks to what was filled.
  std::vector<std::byte> bytes(static_cast<std::size_t>(limit));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = calls.read(fd, bytes.data() + filled, std::min(bytes.size() - filled, kLargestCall));
    if (got < 0) return fail(IoError::from_errno(errno, "could not read the attachment"));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

IoResult<bool> holds_bytes(int fd, std::span<const std::byte> expected, const AttachmentFileCalls& calls) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::byte> piece(kPiece);
  for (;;) {
    // One byte more than is still expected, so a longer file shows.
    const std::size_t want = std::min(kPiece, expected.size() + 1);
    const ssize_t got = calls.read(fd, piece.data(), want);
    if (got < 0) return fail(IoError::from_errno(errno, "could not read the attachment"));
    if (got == 0) return expected.empty();
    const auto size = static_cast<std::size_t>(got);
    // With 10 bytes still expected, want is 11; a read of 11 bytes means the file is longer, and
    // the result is false.
    if (size > expected.size() || std::memcmp(piece.data(), expected.data(), size) != 0) return false;
    expected = expected.subspan(size);
  }
}

bool holds_content(int fd, const ContentProof& proof, const AttachmentFileCalls& calls) {
  if (proof.size > kAttachmentMaxBytes) return false;
  // Asking for one byte past proof.size lets a longer file show: for a size of 100, a 101-byte
  // read fails the size test before any hashing.
  auto bytes = read_at_most(fd, proof.size + 1, calls);
  return bytes && bytes->size() == proof.size && sha256(*bytes) == proof.digest;
}

bool remove_if_still_ours(int folder, std::string_view name, const FileIdentity& identity,
                          const ContentProof* content, const AttachmentFileServices& files) {
  const auto& calls = *files.calls;
  const std::string original(name);
  // The no-replace rename never lands on an existing name; once the entry has moved, whatever
  // another program later puts under the original name is not the file checked or unlinked here.
  auto moved = create_with_random_name(*files.random, ".tmp", [&](const char* fresh) {
    return calls.rename_noreplace(folder, original.c_str(), fresh);
  });
  if (!moved) return false;
  bool ours = false;
  {
    const UniqueFd fd(
        calls.open_at(folder, moved->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (fd.valid()) {
      const auto info = check_attachment_file(fd.get(), calls);
      ours = info && info->identity == identity && (content == nullptr || holds_content(fd.get(), *content, calls));
    }
  }
  if (ours && calls.unlink_at(folder, moved->name.c_str(), 0) == 0) return true;
  (void)calls.rename_noreplace(folder, moved->name.c_str(), original.c_str());
  return false;
}

}  // namespace kivra::integrations
