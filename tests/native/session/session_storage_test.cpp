/*
 * Checks open_session_storage against a real filesystem, with one profile folder per realm under a
 * private scratch folder. Each test builds the folder state by hand with POSIX calls, opens the
 * storage, and then inspects modes, inode identity and close-on-exec flags. It also checks whether
 * a fresh descriptor can take the lock file's flock. A lock held elsewhere is expected to give
 * Code::realm_already_open, and a folder or lock file of the wrong type, owner or mode is expected
 * to give Code::secure_storage_unavailable.
 */
#include "session/session_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fakes/storage_entries.h"
#include "support/fakes/temp_dir.h"

namespace kivra::session {
namespace {

namespace fs = std::filesystem;

// Owner given by chown in the rows that need root; it only has to differ from the effective uid
// running the tests.
constexpr uid_t kOtherUid = 65534;

// Two realm names that differ only in the repeated letter, so each gets its own profile folder and
// its own lock.
const std::string kRealm = "origin-" + std::string(64, 'a');
const std::string kOtherRealm = "origin-" + std::string(64, 'b');

// A private "native-session-profiles" folder in a scratch folder, removed with everything in it.
class SessionStorageTest : public ::testing::Test {
 protected:
  // The parent of every profile is created private; if mkdir fails, the test stops before any
  // storage call.
  void SetUp() override { ASSERT_EQ(::mkdir(profiles_.c_str(), 0700), 0); }

  // A realm's profile folder is named by the realm itself, directly under profiles_.
  fs::path profile(const std::string& realm = kRealm) const { return profiles_ / realm; }
  fs::path lock_path(const std::string& realm = kRealm) const { return profile(realm) / kInstanceLockName; }

  test::TempDir temp_;
  // Declared after temp_ so that it binds to an already built TempDir, because members are
  // initialized in declaration order.
  const fs::path& scratch_ = temp_.path();
  const fs::path profiles_ = scratch_ / "native-session-profiles";
};

// Tries the lock through a descriptor of its own, as another process would; releases it again at once.
bool lock_is_free(const fs::path& lock_file) {
  // Read-only is enough for flock; a missing or unopenable file reports false, so a test cannot
  // pass merely because the file is absent.
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB fails at once instead of waiting. The new open file description conflicts with a lock
  // held through another one, even in this same process, which lets a test probe its own storage's
  // lock.
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  // Closing the descriptor drops any lock just taken, so probing never leaves the realm locked.
  return taken;
}

// An invalid descriptor makes fcntl return -1, which reads as false rather than as close-on-exec.
bool is_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Comparing inodes proves that a held descriptor refers to the very object at the path, not to
// some earlier file of that name.
ino_t inode_of_fd(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// lstat reports a symbolic link as a link rather than as its target; on failure the zeroed struct
// is still returned after the expectation records the path.
struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST_F(SessionStorageTest, OpensAPrivateProfileFolderAndHoldsItsLock) {
  // Held in an optional so the result can be created inside the umask scope and outlive it.
  std::optional<Result<SessionStorage>> opened;
  {
    const mode_t saved = ::umask(0);  // the created modes must not depend on the umask
    opened.emplace(open_session_storage(profile(), kRealm));
    ::umask(saved);
  }
  ASSERT_TRUE(opened->has_value()) << code_text(opened->error());
  const SessionStorage& storage = **opened;

  EXPECT_EQ(storage.realm, kRealm);
  EXPECT_EQ(storage.directory, profile());

  const struct stat folder = lstat_of(profile());
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so 0700 also rules out any
  // special bit.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(inode_of_fd(storage.folder_fd.get()), folder.st_ino);

  const struct stat lock = lstat_of(lock_path());
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  // The lock file carries no content; only its flock matters.
  EXPECT_EQ(lock.st_size, 0);
  EXPECT_EQ(inode_of_fd(storage.lock_fd.get()), lock.st_ino);

  // A launched program must not inherit the lock and keep the realm closed after we end.
  EXPECT_TRUE(is_close_on_exec(storage.folder_fd.get()));
  EXPECT_TRUE(is_close_on_exec(storage.lock_fd.get()));

  // The lock is still held through storage.lock_fd, so a fresh descriptor cannot take it.
  EXPECT_FALSE(lock_is_free(lock_path()));
}

TEST_F(SessionStorageTest, KeepsTheRealmClosedToOthersUntilTheHolderIsGone) {
  // Kept in an optional so the holder can be destroyed partway through the test.
  auto first = std::make_optional(open_session_storage(profile(), kRealm));
  ASSERT_TRUE(first->has_value());

  // Two refusals in a row show that a refused open leaves nothing behind that changes the next
  // attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto second = open_session_storage(profile(), kRealm);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), Code::realm_already_open);
  }

  // Another realm has its own folder and its own lock.
  const auto other = open_session_storage(profile(kOtherRealm), kOtherRealm);
  EXPECT_TRUE(other.has_value());

  // Destroying the first storage must release the lock at once, with no delay before the probe.
  first.reset();
  EXPECT_TRUE(lock_is_free(lock_path()));
  const auto third = open_session_storage(profile(), kRealm);
  ASSERT_TRUE(third.has_value()) << code_text(third.error());
  EXPECT_FALSE(lock_is_free(lock_path()));
}

TEST_F(SessionStorageTest, NeverTruncatesAnExistingLockFile) {
  // The folder is made with the mode the storage accepts, so only the handling of the existing
  // lock file is under test.
  ASSERT_EQ(::mkdir(profile().c_str(), 0700), 0);
  {
    std::ofstream out(lock_path());
    out << "kept";
  }
  // Set after writing so the mode is 0600 whatever the umask produced.
  ASSERT_EQ(::chmod(lock_path().c_str(), 0600), 0);
  const auto opened = open_session_storage(profile(), kRealm);
  ASSERT_TRUE(opened.has_value()) << code_text(opened.error());
  // The four bytes of "kept" are still there, so opening did not truncate the file.
  EXPECT_EQ(lstat_of(lock_path()).st_size, 4);
}

struct RefusalCase {
  const char* name;
  // Prepares the profile folder `profile` (or its lock file) inside `profiles`; false when it could not.
  std::function<bool(const fs::path& profile, const fs::path& profiles)> make;
  // Rows that call chown can only run as root and are skipped otherwise.
  bool needs_root;
};

using test::make_dir;
using test::make_file;
using test::make_link;

TEST_F(SessionStorageTest, RefusesStorageThatFailsTheRule) {
  // The lambdas receive the folder as an argument, so they build the lock path from it rather than
  // from the fixture.
  const auto lock_in = [](const fs::path& profile) { return profile / kInstanceLockName; };
  const std::vector<RefusalCase> cases = {
      {"profile folder is a symbolic link to a private folder",
       [](const fs::path& p, const fs::path& all) {
         // The link points to a folder that would pass on its own, so a refusal can only come from
         // the link itself.
         return make_dir(all / "real", 0700) && make_link(p, all / "real");
       },
       false},
      {"profile folder is a file", [](const fs::path& p, const fs::path&) { return make_file(p, 0600); }, false},
      {"profile folder is group-readable", [](const fs::path& p, const fs::path&) { return make_dir(p, 0750); }, false},
      {"profile folder is reachable by others", [](const fs::path& p, const fs::path&) { return make_dir(p, 0701); },
       false},
      {"lock file is a symbolic link to a private file",
       [&](const fs::path& p, const fs::path& all) {
         return make_dir(p, 0700) && make_file(all / "real", 0600) && make_link(lock_in(p), all / "real");
       },
       false},
      {"lock file is a folder",
       [&](const fs::path& p, const fs::path&) { return make_dir(p, 0700) && make_dir(lock_in(p), 0700); }, false},
      {"lock file is a FIFO",
       [&](const fs::path& p, const fs::path&) {
         // chmod after mkfifo undoes any umask reduction; the FIFO then has a lock file's mode,
         // and only its type differs.
         return make_dir(p, 0700) && ::mkfifo(lock_in(p).c_str(), 0600) == 0 && ::chmod(lock_in(p).c_str(), 0600) == 0;
       },
       false},
      {"lock file is group-readable",
       [&](const fs::path& p, const fs::path&) { return make_dir(p, 0700) && make_file(lock_in(p), 0640); }, false},
      {"lock file is writable by others",
       [&](const fs::path& p, const fs::path&) { return make_dir(p, 0700) && make_file(lock_in(p), 0602); }, false},
      {"profile folder owned by another user",
       [](const fs::path& p, const fs::path&) { return make_dir(p, 0700) && ::chown(p.c_str(), kOtherUid, 0) == 0; },
       true},
      {"lock file owned by another user",
       [&](const fs::path& p, const fs::path&) {
         return make_dir(p, 0700) && make_file(lock_in(p), 0600) && ::chown(lock_in(p).c_str(), kOtherUid, 0) == 0;
       },
       true},
  };

  // Records that root rows were left out, so the whole test reports as skipped rather than passed.
  bool skipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      skipped = true;
      continue;
    }
    const fs::path realm_folder = profile();
    // errno names the failure when make stopped at a POSIX call.
    ASSERT_TRUE(c.make(realm_folder, profiles_)) << std::strerror(errno);
    const auto opened = open_session_storage(realm_folder, kRealm);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), Code::secure_storage_unavailable);
    std::error_code ignored;
    // Each row starts from an empty profiles folder; errors are ignored because a row may not have
    // created "real".
    fs::remove_all(realm_folder, ignored);
    fs::remove_all(profiles_ / "real", ignored);
  }
  // The skip comes only after every other row has run, so non-root runs still check them.
  if (skipped) GTEST_SKIP() << "rows that need root (chown) were not run";
}

TEST_F(SessionStorageTest, DoesNotCreateTheTargetOfADanglingLockLink) {
  ASSERT_EQ(::mkdir(profile().c_str(), 0700), 0);
  const fs::path target = profiles_ / "planted";
  // The link points to a name that does not exist yet.
  ASSERT_TRUE(make_link(lock_path(), target));
  const auto opened = open_session_storage(profile(), kRealm);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), Code::secure_storage_unavailable);
  // Following the link with creation would have made the planted target exist.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(SessionStorageTest, CreatesNoMissingParents) {
  // scratch_/missing does not exist, so opening can only succeed by creating intermediate folders.
  const fs::path folder = scratch_ / "missing" / kRealm;
  const auto opened = open_session_storage(folder, kRealm);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), Code::secure_storage_unavailable);
  EXPECT_FALSE(fs::exists(scratch_ / "missing"));
}

TEST_F(SessionStorageTest, AnotherProcessHoldingTheLockKeepsTheRealmClosedUntilItEnds) {
  int ready[2];
  // The pipe carries one byte from the child, telling the parent whether the child holds the lock.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    const auto held = open_session_storage(profile(), kRealm);
    const char answer = held ? 'y' : 'n';
    // _exit keeps the child from running the rest of the test process, such as teardown and exit
    // handlers.
    if (::write(ready[1], &answer, 1) != 1) _exit(1);
    ::pause();  // holds the lock until killed
    _exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  // Blocks until the child writes. It returns 0 if the child exits first, because the parent's
  // write end is already closed.
  const ssize_t got = ::read(ready[0], &answer, 1);
  ::close(ready[0]);

  std::optional<Result<SessionStorage>> while_held;
  // Asserts wait until after the kill, so a failing check never leaves a paused child running.
  if (got == 1 && answer == 'y') while_held.emplace(open_session_storage(profile(), kRealm));

  // The lock ends with the process that held it, however it ends.
  ::kill(child, SIGKILL);
  int status = 0;
  // Reaping the child ensures it has ended, and the kernel has dropped its flock, before the next
  // open.
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  ASSERT_EQ(got, 1);
  ASSERT_EQ(answer, 'y') << "the child could not open the storage";
  ASSERT_TRUE(while_held.has_value());
  ASSERT_FALSE(while_held->has_value());
  EXPECT_EQ(while_held->error(), Code::realm_already_open);

  const auto after = open_session_storage(profile(), kRealm);
  EXPECT_TRUE(after.has_value()) << code_text(after.error());
}

}  // namespace
}  // namespace kivra::session
