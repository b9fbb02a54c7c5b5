/*
 * Tests check_storage_trust and ensure_protected_directory on entries built in a fresh temporary
 * folder for each row. Each row's builder lambda takes the entry path and the scratch folder,
 * makes the entry and anything it points to, and returns false with errno set on failure. judge
 * then opens the entry with the opener for its kind and checks it. A refusal by the rule is told
 * apart from a failed system call by a zero system_error together with the kUntrustedStorage text.
 * Rows that need chown or mknod run only as root, and run_as forks a child under another uid to
 * test ownership by the effective user.
 */
#include "platform/storage_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fakes/storage_entries.h"
#include "support/fakes/temp_dir.h"

namespace kivra::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;  // "nobody": present on every Debian system
constexpr uid_t kThirdUid = 4321;   // an owner with no account at all

bool running_as_root() { return ::geteuid() == 0; }

// Sets the umask for one scope.
class UmaskScope {
 public:
  // umask returns the previous mask, which is kept so the destructor can restore it even when an
  // ASSERT leaves the scope early.
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }
  // Copies are deleted so that only one object restores the saved mask.
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t saved_;
};

using test::make_dir;
using test::make_fifo;
using test::make_file;
using test::make_link;
// Creating a character device needs privilege, which is why the row using it is marked needs_root.
bool make_null_device(const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; }
// lchown does not follow a symbolic link, and it needs root to hand an entry to another owner.
bool give_to(const fs::path& p, uid_t uid, gid_t gid) { return ::lchown(p.c_str(), uid, gid) == 0; }

// Writes an access ACL of owner rwx, one named user with rwx, group none, mask rwx, other none.
// The kernel folds the mask into the group bits of the mode. False when the file system has no ACLs.
bool grant_named_user(const fs::path& p, uid_t uid) {
  // Each entry is 2 + 2 + 4 = 8 bytes with no padding, so the five entries copy as 40 bytes and
  // the blob is 44 bytes with the leading version word.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kVersion = 2, kUndefined = 0xFFFFFFFF;
  const std::array<Entry, 5> entries = {{{0x01, 7, kUndefined},  // owner
                                         {0x02, 7, uid},         // named user
                                         {0x04, 0, kUndefined},  // owning group
                                         {0x10, 7, kUndefined},  // mask
                                         {0x20, 0, kUndefined}}};
  std::vector<unsigned char> blob(sizeof kVersion + sizeof entries);
  std::memcpy(blob.data(), &kVersion, sizeof kVersion);
  std::memcpy(blob.data() + sizeof kVersion, entries.data(), sizeof entries);
  // On failure errno is left set, and the caller uses it as the reason for skipping.
  return ::setxattr(p.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

// Opens `p` the way its kind is opened for checking, then checks it.
IoResult<void> judge(const fs::path& p, StorageKind kind) {
  // Folders and files go through different openers, so any refusal made while opening is part of
  // the verdict just like a refusal by the check.
  auto fd = kind == StorageKind::directory ? open_folder_for_check(p) : open_file_for_check(p);
  // An opening error is passed on unchanged, so callers of judge see a refusal by the opener in
  // the same form as one by the check.
  if (!fd) return std::unexpected(fd.error());
  return check_storage_trust(fd->get(), kind);
}

// ASSERT_FALSE returns only from this helper, so the calling loop continues with its next row. A
// nonzero system_error would mean an OS call failed rather than the rule refusing, and that is not
// accepted here.
void expect_rule_refusal(const IoResult<void>& result) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().system_error, 0) << result.error().text;
  EXPECT_EQ(result.error().text, kUntrustedStorage);
}

// make builds the entry at its first argument and may place link targets in the scratch folder.
// trusted is the expected verdict, and needs_root marks rows that call chown or mknod.
struct TrustCase {
  const char* name;
  std::function<bool(const fs::path& entry, const fs::path& scratch)> make;
  StorageKind kind;
  bool trusted;
  bool needs_root;
};

const auto kDir = StorageKind::directory;
const auto kFile = StorageKind::file;

TEST(StorageTrust, TrustsOnlyPrivateObjectsOfTheExpectedKind) {
  const auto dir = [](mode_t m) { return [m](const fs::path& p, const fs::path&) { return make_dir(p, m); }; };
  const auto file = [](mode_t m) { return [m](const fs::path& p, const fs::path&) { return make_file(p, m); }; };
  // The link target is private and sits beside the entry, so only the fact that the entry is a
  // link can make these rows untrusted.
  const auto link_to_dir = [](const fs::path& p, const fs::path& s) {
    return make_dir(s / "target", 0700) && make_link(p, s / "target");
  };
  const auto link_to_file = [](const fs::path& p, const fs::path& s) {
    return make_file(s / "target", 0600) && make_link(p, s / "target");
  };
  const auto dangling_link = [](const fs::path& p, const fs::path& s) { return make_link(p, s / "nothing"); };
  const auto fifo = [](const fs::path& p, const fs::path&) { return make_fifo(p); };
  const auto device = [](const fs::path& p, const fs::path&) { return make_null_device(p); };
  // The entry is first created as the test user with a private mode, then handed over with lchown,
  // so ownership is the only thing that differs from a trusted row.
  const auto dir_owned_by = [](uid_t u, gid_t g) {
    return [u, g](const fs::path& p, const fs::path&) { return make_dir(p, 0700) && give_to(p, u, g); };
  };
  const auto file_owned_by = [](uid_t u, gid_t g) {
    return [u, g](const fs::path& p, const fs::path&) { return make_file(p, 0600) && give_to(p, u, g); };
  };

  // A trusted object shares no access bits with group or others: 0700, 0500 and sticky 01700 pass.
  // Any group or other bit fails, even search alone (0710, 0701). An owner of root is trusted
  // whatever the group.
  const std::vector<TrustCase> cases = {
      {"folder 0700", dir(0700), kDir, true, false},
      {"folder 0500", dir(0500), kDir, true, false},
      {"sticky folder 01700", dir(01700), kDir, true, false},
      {"folder 0750", dir(0750), kDir, false, false},
      {"folder 0710, group may search", dir(0710), kDir, false, false},
      {"folder 0770", dir(0770), kDir, false, false},
      {"folder 0701, others may search", dir(0701), kDir, false, false},
      {"folder 0702, others may write", dir(0702), kDir, false, false},
      {"symbolic link to a private folder", link_to_dir, kDir, false, false},
      {"dangling symbolic link as folder", dangling_link, kDir, false, false},
      {"file where a folder is expected", file(0600), kDir, false, false},
      {"file 0600", file(0600), kFile, true, false},
      {"file 0400", file(0400), kFile, true, false},
      {"file 0640", file(0640), kFile, false, false},
      {"file 0620", file(0620), kFile, false, false},
      {"file 0604", file(0604), kFile, false, false},
      {"file 0602", file(0602), kFile, false, false},
      {"symbolic link to a private file", link_to_file, kFile, false, false},
      {"dangling symbolic link as file", dangling_link, kFile, false, false},
      {"folder where a file is expected", dir(0700), kFile, false, false},
      {"FIFO where a file is expected", fifo, kFile, false, false},
      {"character device where a file is expected", device, kFile, false, true},
      {"folder owned by another user", dir_owned_by(kOtherUid, 0), kDir, false, true},
      {"file owned by another user", file_owned_by(kOtherUid, 0), kFile, false, true},
      {"folder owned by root with a foreign group", dir_owned_by(0, kOtherUid), kDir, true, true},
      {"file owned by root with a foreign group", file_owned_by(0, kOtherUid), kFile, true, true},
  };

  // Root-only rows are noted and passed over, so the remaining rows still run before the whole
  // test is marked skipped.
  bool skipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !running_as_root()) {
      skipped = true;
      continue;
    }
    // A new scratch folder per row lets every row reuse the names "entry" and "target" without
    // clashes.
    const test::TempDir scratch;
    const fs::path entry = scratch.path() / "entry";
    ASSERT_TRUE(c.make(entry, scratch.path())) << std::strerror(errno);
    const auto result = judge(entry, c.kind);
    if (c.trusted) {
      // The streamed message is evaluated only when the expectation fails, so error() is read only
      // when the result holds an error.
      EXPECT_TRUE(result.has_value()) << result.error().text;
    } else {
      expect_rule_refusal(result);
    }
  }
  // Skipping after the loop still keeps any failures already recorded by the rows that ran.
  if (skipped) GTEST_SKIP() << "rows that need root (chown, mknod) were not run";
}

// A named-user ACL entry gives another user access to an entry created 0700 or 0600, so both a
// folder and a file must be refused by the rule.
TEST(StorageTrust, NamedAclEntriesCountAsGroupAccess) {
  const test::TempDir scratch;
  const fs::path folder = scratch.path() / "folder";
  const fs::path file = scratch.path() / "file";
  ASSERT_TRUE(make_dir(folder, 0700));
  ASSERT_TRUE(make_file(file, 0600));
  // Where the file system refuses the ACL attribute, the test is skipped, with errno as the
  // reason.
  if (!grant_named_user(folder, kOtherUid) || !grant_named_user(file, kOtherUid)) {
    GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
  }
  {
    SCOPED_TRACE("folder");
    expect_rule_refusal(judge(folder, kDir));
  }
  {
    SCOPED_TRACE("file");
    expect_rule_refusal(judge(file, kFile));
  }
}

// Runs `body` in a child process whose real, effective and saved ids are all `uid`; returns its exit code.
int run_as(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Supplementary groups and the group ids are changed before the user id, because setresgid is
    // no longer permitted once the process stops being root. Exit code 100 marks a failed switch
    // and lies outside the 0 to 7 that this file's body returns.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(100);
    // _exit keeps the child from running the parent's exit handlers and the test framework's
    // static destructors.
    _exit(body());
  }
  int status = 0;
  // -1 covers a failed fork, a failed wait and a child ended by a signal, and none of these can
  // equal an expected bit pattern.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(StorageTrust, TrustsTheEffectiveUserAndRootButNoOtherOwner) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  const test::TempDir scratch;
  // Mode 0711 lets other users pass through the scratch folder to the named entries without
  // listing it.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0);  // let the other user reach the entries
  const fs::path own = scratch.path() / "own";
  const fs::path roots = scratch.path() / "roots";
  const fs::path foreign = scratch.path() / "foreign";
  // own is given to kOtherUid, who becomes the effective user in the child.
  ASSERT_TRUE(make_dir(own, 0700) && give_to(own, kOtherUid, kOtherUid));
  ASSERT_TRUE(make_dir(roots, 0700));
  ASSERT_TRUE(make_dir(foreign, 0700) && give_to(foreign, kThirdUid, kThirdUid));

  // Bit 0: own folder trusted; bit 1: root's folder trusted; bit 2: foreign folder refused by the rule.
  const int outcome = run_as(kOtherUid, [&] {
    int bits = 0;
    if (judge(own, kDir)) bits |= 1;
    if (judge(roots, kDir)) bits |= 2;
    const auto refused = judge(foreign, kDir);
    // Bit 4 is set only for a refusal by the rule, not for an error from opening the foreign
    // folder.
    if (!refused && refused.error().system_error == 0 && refused.error().text == kUntrustedStorage) bits |= 4;
    return bits;
  });
  EXPECT_EQ(outcome, 7);
}

// Each path reaches the private target only by resolving the link as its last real component,
// through a trailing slash, "/." or "file/..". The opener must refuse it by the rule, and
// ensure_protected_directory must refuse the same paths.
TEST(StorageTrust, RefusesPathsThatResolveThroughTheirLastComponent) {
  const test::TempDir scratch;
  const fs::path target = scratch.path() / "target";
  const fs::path link = scratch.path() / "link";
  ASSERT_TRUE(make_dir(target, 0700));
  ASSERT_TRUE(make_file(target / "file", 0600));
  ASSERT_TRUE(make_link(link, target));

  for (const fs::path& p : {fs::path(link.string() + "/"), link / ".", link / "file" / ".."}) {
    SCOPED_TRACE(p.string());
    const auto opened = open_folder_for_check(p);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text, kUntrustedStorage);
    expect_rule_refusal(ensure_protected_directory(p));
  }
  // A trailing slash after a file reached through the link is refused the same way.
  const auto file = open_file_for_check(fs::path((link / "file").string() + "/"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text, kUntrustedStorage);
}

// A missing entry gives ENOENT in system_error, so callers can tell absence apart from an
// untrusted entry.
TEST(StorageTrust, MissingEntriesAreSystemErrorsNotRuleBreaks) {
  const test::TempDir scratch;
  const fs::path missing = scratch.path() / "missing";
  const auto folder = open_folder_for_check(missing);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().system_error, ENOENT);
  const auto file = open_file_for_check(missing);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().system_error, ENOENT);
}

TEST(StorageProtectedDirectory, CreatesAPrivateFolderWhateverTheUmask) {
  const test::TempDir scratch;
  // Masks that keep every bit (0000) or strip all group and other bits (0077) must both yield
  // exactly 0700, so the created mode may not depend on the umask.
  for (const mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE(mask);
    const fs::path folder = scratch.path() / ("made-" + std::to_string(mask));
    {
      // The scope ends before lstat, so the saved umask is restored even if ASSERT_TRUE returns
      // from the test.
      const UmaskScope umask_scope(mask);
      const auto made = ensure_protected_directory(folder);
      ASSERT_TRUE(made.has_value()) << made.error().text;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

// Only the last component is created: a missing parent gives ENOENT and the parent stays absent.
TEST(StorageProtectedDirectory, CreatesOneLevelOnly) {
  const test::TempDir scratch;
  const auto made = ensure_protected_directory(scratch.path() / "parent" / "child");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().system_error, ENOENT);
  EXPECT_FALSE(fs::exists(scratch.path() / "parent"));
}

struct ExistingCase {
  const char* name;
  std::function<bool(const fs::path& entry, const fs::path& scratch)> make;
  bool trusted;
  bool needs_root;
};

// What lstat tells about an entry that must not change.
struct Snapshot {
  // The inode shows whether the entry was replaced, mode and owner show whether it was repaired,
  // and the folder's mtime shows whether entries were added or removed.
  ino_t ino;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  timespec mtime;
};
Snapshot snapshot(const fs::path& p) {
  struct stat st {};
  // EXPECT is used because ASSERT cannot appear in a function returning a value; a failed lstat
  // leaves the zeroed stat in the snapshot.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_mtim};
}
void expect_same(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(a.ino, b.ino);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.gid, b.gid);
  EXPECT_EQ(a.mtime.tv_sec, b.mtime.tv_sec);
  EXPECT_EQ(a.mtime.tv_nsec, b.mtime.tv_nsec);
}

// For an existing entry the verdict must match the trust rule, and the entry must stay exactly as
// it was, whether trusted or refused.
TEST(StorageProtectedDirectory, JudgesAnExistingEntryAsItStandsAndNeverRepairsIt) {
  const std::vector<ExistingCase> cases = {
      {"private folder with content",
       [](const fs::path& p, const fs::path&) { return make_dir(p, 0700) && make_file(p / "kept", 0600); }, true,
       false},
      {"folder 0750", [](const fs::path& p, const fs::path&) { return make_dir(p, 0750); }, false, false},
      {"folder 0705", [](const fs::path& p, const fs::path&) { return make_dir(p, 0705); }, false, false},
      {"file of that name", [](const fs::path& p, const fs::path&) { return make_file(p, 0600); }, false, false},
      {"symbolic link to a private folder",
       [](const fs::path& p, const fs::path& s) { return make_dir(s / "target", 0700) && make_link(p, s / "target"); },
       false, false},
      {"dangling symbolic link",
       [](const fs::path& p, const fs::path& s) { return make_link(p, s / "nothing"); }, false, false},
      {"folder owned by another user",
       [](const fs::path& p, const fs::path&) { return make_dir(p, 0700) && give_to(p, kOtherUid, kOtherUid); },
       false, true},
  };

  bool skipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !running_as_root()) {
      skipped = true;
      continue;
    }
    const test::TempDir scratch;
    const fs::path entry = scratch.path() / "entry";
    ASSERT_TRUE(c.make(entry, scratch.path())) << std::strerror(errno);
    // lstat describes a link itself, so following, replacing or retargeting the link would change
    // the snapshot.
    const Snapshot before = snapshot(entry);
    const auto result = ensure_protected_directory(entry);
    if (c.trusted) {
      EXPECT_TRUE(result.has_value()) << result.error().text;
    } else {
      expect_rule_refusal(result);
    }
    expect_same(before, snapshot(entry));
    // fs::exists follows links, so this also confirms that the dangling link still points at
    // nothing.
    EXPECT_FALSE(fs::exists(scratch.path() / "nothing"));  // a dangling link's target is never created
  }
  if (skipped) GTEST_SKIP() << "rows that need root (chown) were not run";
}

}  // namespace
}  // namespace kivra::platform
