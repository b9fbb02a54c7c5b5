/*
 * Tests the per-realm session vault: a sealed file kept in the realm's profile folder and opened
 * through a data protector, with the restore marker and the stored-session text format beside it.
 * The VaultTest fixture opens one realm's storage in a temporary folder, using an in-memory
 * protector whose availability and call counts the tests steer. The fault tests first run an
 * operation with FailingFileCalls failing nothing, which records every step it takes. They then
 * fail each recorded step in turn and check what is left on disk. The text tests check the exact
 * compact output and which variant records are accepted.
 */
#include "session/vault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "support/fakes/failing_file_calls.h"
#include "support/fakes/fake_data_protector.h"
#include "support/fakes/temp_dir.h"

namespace kivra::session {
namespace {

namespace fs = std::filesystem;
using kivra::test::FailingFileCalls;
using kivra::test::FakeDataProtector;

// The two realms differ only in the repeated letter, so each gets its own folder under the
// temporary path and its own key in the protector.
const std::string kRealm = "origin-" + std::string(64, 'a');
const std::string kOtherRealm = "origin-" + std::string(64, 'b');

// The two records differ only in refresh_token, so a read shows which write stands. Both are in
// the compact key order that write_stored_session produces.
const std::string kFirst =
    R"({"realm":"r","identity":{"account_id":"a","session_id":"s","issuer":"i"},"refresh_token":"one"})";
const std::string kSecond =
    R"({"realm":"r","identity":{"account_id":"a","session_id":"s","issuer":"i"},"refresh_token":"two"})";

// Returns nullopt when the file cannot be opened. This lets tests tell a missing file from an
// empty one, as the check against the link target relies on.
std::optional<std::string> file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates or creates the file, then sets its mode explicitly, so the result does not depend on
// the process umask.
void put_file(const fs::path& path, std::string_view content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Uses lstat, so a link's own inode is given; returns 0 when there is no entry. It shows that
// allow_restore rewrote the marker in place rather than replacing the file.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One realm's profile folder, opened as the session state opens it, with an in-memory data protector.
class VaultTest : public ::testing::Test {
 protected:
  // Every test starts with kRealm's storage open; its folder is the temporary path joined with the
  // realm name.
  void SetUp() override { storage_ = open_storage(kRealm); }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  std::optional<SessionStorage> open_storage(const std::string& realm) {
    auto storage = open_session_storage(temp_.path() / realm, realm);
    EXPECT_TRUE(storage.has_value());
    if (!storage) return std::nullopt;
    return std::move(*storage);
  }

  // These paths always point into kRealm's folder; the other realm is reached through its
  // storage's directory member instead.
  [[nodiscard]] fs::path path(std::string_view name) const { return temp_.path() / kRealm / name; }
  [[nodiscard]] fs::path vault() const { return path(kVaultName); }
  [[nodiscard]] fs::path next() const { return path(kVaultNextName); }
  [[nodiscard]] fs::path marker() const { return path(kRestoreMarkerName); }

  kivra::test::TempDir temp_;
  FakeDataProtector protector_;
  std::optional<SessionStorage> storage_;
};

TEST_F(VaultTest, WritesAPrivateVaultThatReadsBackAndIsReplacedWhole) {
  ASSERT_TRUE(write_vault(*storage_, protector_, kFirst).has_value());
  EXPECT_EQ(read_vault(*storage_, protector_), kFirst);
  ASSERT_TRUE(write_vault(*storage_, protector_, kSecond).has_value());
  EXPECT_EQ(read_vault(*storage_, protector_), kSecond);

  struct stat st {};
  ASSERT_EQ(::lstat(vault().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // symlink_status also counts a dangling link named next as existing, so any leftover entry fails
  // the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(next())));
}

TEST_F(VaultTest, ALeftoverNextFileIsReplacedButOneThatCannotBeDeletedStopsTheWrite) {
  ASSERT_TRUE(write_vault(*storage_, protector_, kFirst).has_value());
  put_file(next(), "left over by an interrupted write");
  ASSERT_TRUE(write_vault(*storage_, protector_, kSecond).has_value());
  EXPECT_EQ(read_vault(*storage_, protector_), kSecond);
  EXPECT_FALSE(fs::exists(fs::symlink_status(next())));

  // The write cannot delete a folder in next's place, so it stops with a storage error before
  // changing the vault, which still holds kSecond.
  ASSERT_EQ(::mkdir(next().c_str(), 0700), 0);
  const auto written = write_vault(*storage_, protector_, kFirst);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), VaultError::storage);
  EXPECT_EQ(read_vault(*storage_, protector_), kSecond);
}

TEST_F(VaultTest, NothingIsTouchedWhenSealingIsUnavailable) {
  ASSERT_TRUE(write_vault(*storage_, protector_, kFirst).has_value());
  put_file(next(), "leftover");
  const auto before = file_text(vault());
  protector_.set_unavailable(true);

  const auto written = write_vault(*storage_, protector_, kSecond);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), VaultError::protector_unavailable);
  // An unavailable protector maps to Code::secure_storage_unavailable; neither the vault nor the
  // leftover next file is changed.
  EXPECT_EQ(vault_error_code(written.error()), Code::secure_storage_unavailable);
  EXPECT_EQ(file_text(vault()), before);
  EXPECT_EQ(file_text(next()), "leftover");

  const auto read = read_vault(*storage_, protector_);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), VaultError::protector_unavailable);
  protector_.set_unavailable(false);
  EXPECT_EQ(read_vault(*storage_, protector_), kFirst);
}

TEST_F(VaultTest, PlaintextsOutsideTheBoundsAreNeitherWrittenNorOpened) {
  // kStoredSessionMaxBytes is the largest plaintext accepted, and the limit is inclusive. An empty
  // plaintext and one a byte longer are refused as storage errors before protect is called, as the
  // unchanged call count shows.
  const std::string largest(kStoredSessionMaxBytes, 'x');
  ASSERT_TRUE(write_vault(*storage_, protector_, largest).has_value());
  EXPECT_EQ(read_vault(*storage_, protector_), largest);

  const int protects = protector_.protect_calls();
  EXPECT_EQ(write_vault(*storage_, protector_, ""), std::unexpected(VaultError::storage));
  EXPECT_EQ(write_vault(*storage_, protector_, largest + "x"), std::unexpected(VaultError::storage));
  EXPECT_EQ(protector_.protect_calls(), protects);
  EXPECT_EQ(read_vault(*storage_, protector_), largest);

  // A vault sealed elsewhere whose plaintext is one byte too long is refused after opening.
  const std::string oversized = largest + "x";
  // Seals directly with the realm's key and the vault's associated data, so only the size check
  // made after unprotect can refuse this file.
  const auto blob = protector_.protect(kRealm, byte_view(oversized), vault_associated_data(kRealm));
  ASSERT_TRUE(blob.has_value());
  put_file(vault(), text_view(*blob));
  EXPECT_EQ(read_vault(*storage_, protector_), std::unexpected(VaultError::unreadable));
}

TEST_F(VaultTest, ReadRefusesFilesThatAreNotAPlainPrivateVaultOfTheRightSize) {
  ASSERT_TRUE(write_vault(*storage_, protector_, kFirst).has_value());
  const std::string sealed = *file_text(vault());
  const fs::path elsewhere = temp_.path() / "elsewhere";
  put_file(elsewhere, sealed);

  struct Case {
    std::string_view name;
    std::function<void()> make;
  };
  // Each case builds one kind of wrong entry at the vault path. Every case must fail with a
  // storage error before unprotect is ever called.
  const Case cases[] = {
      {"missing", [] {}},
      {"empty", [&] { put_file(vault(), ""); }},
      {"65537 bytes", [&] { put_file(vault(), std::string(kVaultMaxBytes + 1, 'x')); }},
      {"a symbolic link to a valid vault", [&] { fs::create_symlink(elsewhere, vault()); }},
      {"readable by the group", [&] { put_file(vault(), sealed, 0640); }},
      {"a folder", [&] { fs::create_directory(vault()); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(vault().c_str(), 0600), 0); }},
      {"owned by another user",
       [&] {
         put_file(vault(), sealed);
         ASSERT_EQ(::chown(vault().c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "owned by another user" && ::geteuid() != 0) continue;  // needs root to give the file away
    // remove_all clears whatever the previous case left, including a folder.
    fs::remove_all(vault());
    c.make();
    const int unprotects = protector_.unprotect_calls();
    EXPECT_EQ(read_vault(*storage_, protector_), std::unexpected(VaultError::storage));
    EXPECT_EQ(protector_.unprotect_calls(), unprotects) << "the data protector was asked";
  }

  // The largest size is handed to the data protector, which refuses this one.
  fs::remove_all(vault());
  // A file of exactly kVaultMaxBytes passes the file checks and reaches unprotect. It is refused
  // there as unreadable, unlike the case one byte longer, which is refused as a storage error.
  put_file(vault(), std::string(kVaultMaxBytes, 'x'));
  EXPECT_EQ(read_vault(*storage_, protector_), std::unexpected(VaultError::unreadable));
}

TEST_F(VaultTest, AVaultCopiedIntoAnotherRealmsFolderCannotBeOpenedThere) {
  // The other realm writes first so that it has its own key. kRealm's sealed file is then copied
  // over that vault, and opening it there fails with the other realm's key and associated data.
  auto other = open_storage(kOtherRealm);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(write_vault(*other, protector_, kSecond).has_value());  // the other realm has a key of its own
  ASSERT_TRUE(write_vault(*storage_, protector_, kFirst).has_value());

  fs::copy_file(vault(), other->directory / kVaultName, fs::copy_options::overwrite_existing);
  EXPECT_EQ(read_vault(*other, protector_), std::unexpected(VaultError::unreadable));
  EXPECT_EQ(read_vault(*storage_, protector_), kFirst);
}

TEST_F(VaultTest, RemoveVaultDeletesBothFilesAndTheKeySoACopyLeftBehindCannotBeOpened) {
  ASSERT_TRUE(write_vault(*storage_, protector_, kFirst).has_value());
  const std::string sealed = *file_text(vault());
  put_file(next(), "leftover");

  // Removing the vault also drops the realm's key. Sealed bytes put back afterwards pass the file
  // checks (put_file makes a 0600 regular file) but cannot be unsealed, so the read reports
  // unreadable.
  remove_vault(*storage_, protector_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(vault())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(next())));
  EXPECT_FALSE(protector_.has_key(kRealm));

  put_file(vault(), sealed);
  EXPECT_EQ(read_vault(*storage_, protector_), std::unexpected(VaultError::unreadable));

  // Never fails: nothing to delete, and a keyring that cannot be reached.
  fs::remove(vault());
  // remove_vault returns nothing to check, and it still deletes the file while the protector is
  // unavailable.
  protector_.set_unavailable(true);
  remove_vault(*storage_, protector_);
  put_file(vault(), sealed);
  remove_vault(*storage_, protector_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(vault())));
}

// Fails each call of a vault write in turn. Until the rename has happened the old vault stands; a
// failure after it leaves the new one; neither ever stands half written, and the next write succeeds.
TEST_F(VaultTest, AWriteFailingAtAnyStepLeavesTheOldVaultOrTheNewOneWhole) {
  FailingFileCalls calls;
  // This pass fails nothing, so calls_made lists every step of a successful write; rename_step
  // becomes the last rename_at in that list.
  calls.fail_call(std::nullopt);
  ASSERT_TRUE(write_vault(*storage_, protector_, kFirst, calls).has_value());
  const auto steps = calls.calls_made();
  // Starting at the list's size lets the ASSERT_LT below prove that a rename_at was found.
  std::size_t rename_step = steps.size();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].starts_with("rename_at")) rename_step = i;
  }
  ASSERT_LT(rename_step, steps.size());

  for (std::size_t step = 0; step < steps.size(); ++step) {
    SCOPED_TRACE(steps[step]);
    // Each round first restores kFirst without the failing calls.
    ASSERT_TRUE(write_vault(*storage_, protector_, kFirst).has_value());
    // fail_call restarts the count and clears the record, so the step numbers match the recorded
    // run as long as the write takes the same path.
    calls.fail_call(step);
    const auto written = write_vault(*storage_, protector_, kSecond, calls);
    // This confirms that the failure landed on the intended step and not on another call with the
    // same number.
    ASSERT_EQ(calls.failed_call(), steps[step]);
    if (step == 0) {
      // The only call whose failure is ignored: deleting a leftover that is not there.
      EXPECT_TRUE(written.has_value());
      EXPECT_EQ(read_vault(*storage_, protector_), kSecond);
      continue;
    }
    EXPECT_EQ(written, std::unexpected(VaultError::storage));
    // Example: with the rename at step 5, failing step 5 leaves kFirst and failing step 6 leaves
    // kSecond.
    EXPECT_EQ(read_vault(*storage_, protector_), step > rename_step ? kSecond : kFirst);
    if (step == rename_step) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(next()))) << "the new file was left behind";
    }
    // A clean write after each failure shows that nothing left behind blocks the next write.
    ASSERT_TRUE(write_vault(*storage_, protector_, kSecond).has_value());
    EXPECT_EQ(read_vault(*storage_, protector_), kSecond);
  }
}

TEST_F(VaultTest, AReadFailingAtAnyStepFailsAndChangesNothing) {
  ASSERT_TRUE(write_vault(*storage_, protector_, kFirst).has_value());
  const auto sealed = file_text(vault());
  FailingFileCalls calls;
  calls.fail_call(std::nullopt);
  // A read that fails nothing records the read's steps for the loop below.
  ASSERT_EQ(read_vault(*storage_, protector_, calls), kFirst);
  const auto steps = calls.calls_made();

  for (std::size_t step = 0; step < steps.size(); ++step) {
    SCOPED_TRACE(steps[step]);
    calls.fail_call(step);
    EXPECT_EQ(read_vault(*storage_, protector_, calls), std::unexpected(VaultError::storage));
    // A failing read never changes the sealed file.
    EXPECT_EQ(file_text(vault()), sealed);
  }
}

TEST(StoredSessionText, IsWrittenCompactlyInItsKeyOrderAndReadBack) {
  const StoredSession stored{kRealm, {"acc_1", "sess-1", "https://id.example"}, "h.p.s"};
  // Field order is fixed and no whitespace is written; reading the text back gives an equal
  // record.
  const std::string text = write_stored_session(stored);
  EXPECT_EQ(text, R"({"realm":")" + kRealm +
                      R"(","identity":{"account_id":"acc_1","session_id":"sess-1","issuer":"https://id.example"},)"
                      R"("refresh_token":"h.p.s"})");
  EXPECT_EQ(read_stored_session(text), stored);
}

TEST(StoredSessionText, ReadsOnlyTheStrictRecord) {
  const StoredSession expected{"r", {"a", "s", "i"}, "t"};
  struct Case {
    std::string_view name;
    std::string_view text;
    bool readable;
  };
  // Keys may come in any order and arrays are positional. An unknown key is skipped inside
  // identity but refused at the top level. Trailing whitespace is allowed, other trailing text is
  // not, and duplicates, null and numbers are refused.
  const Case cases[] = {
      {"keys in another order",
       R"({"refresh_token":"t","identity":{"issuer":"i","session_id":"s","account_id":"a"},"realm":"r"})", true},
      {"array forms", R"(["r",["a","s","i"],"t"])", true},
      {"an extra key inside identity is skipped",
       R"({"realm":"r","identity":{"account_id":"a","session_id":"s","issuer":"i","x":[1]},"refresh_token":"t"})",
       true},
      {"whitespace after the value",
       "{\"realm\":\"r\",\"identity\":[\"a\",\"s\",\"i\"],\"refresh_token\":\"t\"} \n\t\r", true},
      {"an extra top-level key",
       R"({"realm":"r","identity":{"account_id":"a","session_id":"s","issuer":"i"},"refresh_token":"t","x":1})", false},
      {"a missing key", R"({"realm":"r","identity":{"account_id":"a","session_id":"s","issuer":"i"}})", false},
      {"a missing identity key", R"({"realm":"r","identity":{"account_id":"a","session_id":"s"},"refresh_token":"t"})",
       false},
      {"a repeated key", R"({"realm":"r","realm":"r","identity":["a","s","i"],"refresh_token":"t"})", false},
      {"a repeated identity key",
       R"({"realm":"r","identity":{"account_id":"a","account_id":"a","session_id":"s","issuer":"i"},"refresh_token":"t"})",
       false},
      {"null", R"({"realm":null,"identity":["a","s","i"],"refresh_token":"t"})", false},
      {"a number", R"({"realm":"r","identity":["a","s",1],"refresh_token":"t"})", false},
      {"identity a string", R"({"realm":"r","identity":"a","refresh_token":"t"})", false},
      {"array of two", R"(["r",["a","s","i"]])", false},
      {"identity array of four", R"(["r",["a","s","i","x"],"t"])", false},
      {"text after the value", R"(["r",["a","s","i"],"t"]x)", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_stored_session(c.text);
    if (c.readable) {
      EXPECT_EQ(read, expected);
    } else {
      // Every refusal reports the same code, secure_storage_unavailable.
      EXPECT_EQ(read, std::unexpected(Code::secure_storage_unavailable));
    }
  }
}

TEST_F(VaultTest, OnlyTheSingleByteOneAllowsRestore) {
  struct Case {
    std::string_view name;
    std::string content;
    bool allowed;
  };
  // Only the single byte '1' allows restore; a line break, a second byte, '0', a NUL byte or no
  // content all forbid it.
  const Case cases[] = {
      {"one", "1", true},   {"one and a line break", "1\n", false},       {"two ones", "11", false},
      {"zero", "0", false}, {"a zero byte", std::string(1, '\0'), false}, {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(marker(), c.content);
    EXPECT_EQ(restore_allowed(*storage_), c.allowed);
  }
  // No marker file at all also forbids restore.
  fs::remove(marker());
  EXPECT_FALSE(restore_allowed(*storage_));
}

TEST_F(VaultTest, TheMarkerIsCreatedWhenAllowedAndRewrittenInPlace) {
  // Forbidding restore when there is no marker leaves it absent instead of creating an empty file.
  ASSERT_TRUE(forbid_restore(*storage_).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker()))) << "forbidding created a marker";

  ASSERT_TRUE(allow_restore(*storage_).has_value());
  EXPECT_EQ(file_text(marker()), "1");
  struct stat st {};
  ASSERT_EQ(::lstat(marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The inode is kept to show, at the end of the test, that the marker is rewritten in place.
  const ino_t inode = st.st_ino;
  EXPECT_TRUE(restore_allowed(*storage_));

  // Forbidding restore empties the marker rather than deleting it, since file_text gives "" and
  // not nullopt.
  ASSERT_TRUE(forbid_restore(*storage_).has_value());
  EXPECT_EQ(file_text(marker()), "");
  EXPECT_FALSE(restore_allowed(*storage_));

  // Longer wrong content is truncated to exactly "1", and the marker keeps the same inode.
  put_file(marker(), "0 and more");
  ASSERT_TRUE(allow_restore(*storage_).has_value());
  EXPECT_EQ(file_text(marker()), "1");
  EXPECT_EQ(inode_of(marker()), inode);
}

TEST_F(VaultTest, TheMarkerIsNeverUsedThroughALinkOrWhenOthersMayWriteIt) {
  const fs::path target = temp_.path() / "target";
  struct Case {
    std::string_view name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a symbolic link",
       [&] {
         put_file(target, "1");
         fs::create_symlink(target, marker());
       }},
      {"a dangling symbolic link", [&] { fs::create_symlink(target, marker()); }},
      {"writable by the group", [&] { put_file(marker(), "1", 0620); }},
      {"a folder", [&] { fs::create_directory(marker()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(marker());
    // Removing the target makes the dangling case really dangle, and it lets a file created
    // through the link show up as content that is not nullopt.
    fs::remove(target);
    c.make();
    EXPECT_FALSE(restore_allowed(*storage_));
    EXPECT_EQ(allow_restore(*storage_), std::unexpected(Code::secure_storage_unavailable));
    EXPECT_EQ(forbid_restore(*storage_), std::unexpected(Code::secure_storage_unavailable));
    // Only the first case creates the target, holding "1"; in every other case the target must
    // still be absent.
    EXPECT_EQ(file_text(target), c.name == "a symbolic link" ? std::optional<std::string>("1") : std::nullopt)
        << "written through the link";
  }
}

// Every failed step of setting or emptying the marker is reported: a caller that is told the marker
// was emptied may go on to change the session.
TEST_F(VaultTest, AMarkerChangeFailingAtAnyStepIsReported) {
  struct Operation {
    std::string_view name;
    std::string_view before;
    std::function<Result<void>(const platform::FileCalls&)> run;
  };
  // Each operation starts from the opposite marker content, so that the run has to change the
  // file.
  const Operation operations[] = {
      {"allow", "", [&](const platform::FileCalls& calls) { return allow_restore(*storage_, calls); }},
      {"forbid", "1", [&](const platform::FileCalls& calls) { return forbid_restore(*storage_, calls); }},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.name);
    FailingFileCalls calls;
    calls.fail_call(std::nullopt);
    put_file(marker(), operation.before);
    // The clean run records the steps. Each step is then failed in turn and must be reported as
    // secure_storage_unavailable.
    ASSERT_TRUE(operation.run(calls).has_value());
    const auto steps = calls.calls_made();
    for (std::size_t step = 0; step < steps.size(); ++step) {
      SCOPED_TRACE(steps[step]);
      // The marker is reset before each failing run, so every run starts from the same state and
      // the step numbering matches.
      put_file(marker(), operation.before);
      calls.fail_call(step);
      EXPECT_EQ(operation.run(calls), std::unexpected(Code::secure_storage_unavailable));
    }
  }
}

}  // namespace
}  // namespace kivra::session
