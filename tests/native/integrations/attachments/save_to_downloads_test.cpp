/*
 * Tests stage_and_save, numbered_attachment_name, read_saved_attachment and
 * remove_saved_if_unchanged against a real Downloads folder inside a temporary directory. Each
 * save goes through fakes_.services, with the plain system file calls or with a FailingFileCalls
 * that can fail a chosen call, run a hook before a named call, or refuse the no-replace rename
 * flag so that the link-then-unlink path runs. The failure tests fail each call in turn, step by
 * step, until a run ends with no injected failure. They compare the failed calls with the full
 * expected call sequence. Folder snapshots taken before and after show that a failed save or
 * removal leaves Downloads as it was.
 */
#include "integrations/attachments/save_to_downloads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/unique_fd.h"
#include "support/fakes/attachment_fakes.h"
#include "support/fakes/failing_file_calls.h"
#include "support/fakes/folder_snapshot.h"
#include "support/fakes/temp_dir.h"

namespace kivra::integrations {
namespace {

namespace fs = std::filesystem;
using test::FailingFileCalls;
using test::FakeAttachmentFiles;
using test::file_identity;
using test::file_bytes;
using test::folder_snapshot;
using test::RecordingDownloadMark;
using test::write_file;

constexpr std::string_view kOrigin = "https://gateway.example";
constexpr std::string_view kPdf = "%PDF-1.4\nsaved bytes\n";

// The third field is the scope's generation; each SavedAttachment is expected to carry this scope
// back unchanged.
const session::SessionScope kScope{"origin-realm", "usr_1", 3};

class SavedAttachmentTest : public ::testing::Test {
 protected:
  // With the default argument the real system calls run. Passing a FailingFileCalls injects
  // failures or hooks into the same save.
  Result<SavedAttachment> save(std::string_view name, std::string_view bytes = kPdf,
                               const platform::FileCalls* calls = &platform::system_file_calls()) {
    return stage_and_save(downloads_, name, byte_view(bytes), kOrigin, kScope, fakes_.services(calls));
  }

  test::TempDir temp_;
  // Neither "home" nor "Downloads" exists yet, so the first save in a test must create both.
  fs::path downloads_ = temp_.path() / "home" / "Downloads";
  FakeAttachmentFiles fakes_;
};

TEST_F(SavedAttachmentTest, SavesUnderTheNameThenUnderNumberedNamesNeverReplacing) {
  std::vector<SavedAttachment> saved;
  for (int i = 0; i < 3; ++i) {
    // Each save appends its index to the bytes, so each of the three files can be told apart by
    // content.
    auto entry = save("report.PDF", std::string(kPdf) + std::to_string(i));
    ASSERT_TRUE(entry) << code_text(entry.error());
    saved.push_back(*entry);
  }
  // Saved paths are expected in resolved form, so they are compared against the canonical folder
  // rather than downloads_ as written.
  const fs::path canonical = fs::canonical(downloads_);
  const char* const names[] = {"report.PDF", "report (1).PDF", "report (2).PDF"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const auto& entry = saved[static_cast<std::size_t>(i)];
    const std::string bytes = std::string(kPdf) + std::to_string(i);
    EXPECT_EQ(entry.path, canonical / names[i]);
    EXPECT_EQ(file_bytes(entry.path), bytes);
    EXPECT_EQ(entry.size, bytes.size());
    EXPECT_EQ(entry.digest, sha256(bytes));
    EXPECT_EQ(entry.identity, file_identity(entry.path));
    EXPECT_EQ(entry.scope, kScope);
    EXPECT_EQ(fakes_.mark->origin_of(entry.identity), std::string(kOrigin));
    // Only the owner may read and write; any group or other bit would fail this check.
    EXPECT_EQ(fs::status(entry.path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // Exactly the three saved files: a leftover temporary file would make the count four.
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads_), fs::directory_iterator()), 3) << "no temporary file stays";
}

TEST_F(SavedAttachmentTest, FailsWhenTheNameAndAllNinetyNineNumberedNamesAreTaken) {
  fs::create_directories(downloads_);
  write_file(downloads_ / "a.pdf", "mine");
  // Takes "a.pdf" and every name from "a (1).pdf" to "a (99).pdf", 100 files in all, each with
  // different bytes.
  for (int n = 1; n <= 99; ++n) write_file(downloads_ / numbered_attachment_name("a.pdf", n), "n" + std::to_string(n));
  const std::string before = folder_snapshot(downloads_);

  const auto saved = save("a.pdf");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), Code::attachment_save_failed);
  // The snapshot compares names and contents, so an overwritten file would show up as well as an
  // added one.
  EXPECT_EQ(folder_snapshot(downloads_), before) << "nothing replaced, no \"a (100).pdf\", no temporary file";

  // With the last numbered name free again the save takes exactly that one.
  fs::remove(downloads_ / "a (99).pdf");
  const auto retry = save("a.pdf");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->path.filename(), "a (99).pdf");
}

TEST_F(SavedAttachmentTest, NumberedNamesSplitAtTheLastDot) {
  // Number 0 returns the name untouched. Other numbers go before the last dot only, so
  // "a.b.tar.zip" with 1 becomes "a.b.tar (1).zip".
  EXPECT_EQ(numbered_attachment_name("a.b.tar.zip", 0), "a.b.tar.zip");
  EXPECT_EQ(numbered_attachment_name("a.b.tar.zip", 1), "a.b.tar (1).zip");
  // A non-ASCII stem is kept whole and the number goes before ".pdf".
  EXPECT_EQ(numbered_attachment_name("Отчёт.pdf", 99), "Отчёт (99).pdf");
}

TEST_F(SavedAttachmentTest, TakesTheNextNameWhenAnotherWriterGetsThereFirst) {
  // Runs once with the native no-replace rename and once with the flag refused, so both move paths
  // meet the race.
  for (const bool refuse_rename_flags : {false, true}) {
    SCOPED_TRACE(refuse_rename_flags ? "the no-replace flag refused" : "renames that never replace");
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    FailingFileCalls calls;
    calls.refuse_rename_flags(refuse_rename_flags);
    // The other writer takes "a.pdf" just before the save's rename_noreplace, after any earlier
    // check of the name. The move must then fail on that name and go on to "a (1).pdf" rather than
    // replace it.
    calls.before("rename_noreplace", [&] { write_file(downloads_ / "a.pdf", "the other writer's"); });
    const auto saved = save("a.pdf", kPdf, &calls);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->path.filename(), "a (1).pdf");
    // The recorded identity must be that of the file that ended up under the new name.
    EXPECT_EQ(saved->identity, file_identity(saved->path));
    EXPECT_EQ(file_bytes(downloads_ / "a.pdf"), "the other writer's");
    EXPECT_EQ(file_bytes(downloads_ / "a (1).pdf"), kPdf);
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads_), fs::directory_iterator()), 2) << "no temporary name";
  }
}

TEST_F(SavedAttachmentTest, DownloadsFolderMustBeARealDirectory) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& downloads)> prepare;
    bool saves;
  };
  // A missing folder, and its missing parent, are created. Any symbolic link, even one to a real
  // folder, and a plain file in its place make the save fail.
  const Case cases[] = {
      {"missing with its parent", [](const fs::path&) {}, true},
      {"existing", [](const fs::path& d) { fs::create_directories(d); }, true},
      {"symbolic link to a folder",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path() / "elsewhere");
         fs::create_directory_symlink(d.parent_path() / "elsewhere", d);
       },
       false},
      {"dangling symbolic link", [](const fs::path& d) {
         fs::create_directories(d.parent_path());
         fs::create_symlink(d.parent_path() / "nowhere", d);
       }, false},
      {"a file", [](const fs::path& d) {
         fs::create_directories(d.parent_path());
         write_file(d, "not a folder");
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home per case, so each case starts from an empty tree.
    test::TempDir home;
    const fs::path downloads = home.path() / "profile" / "Downloads";
    c.prepare(downloads);
    // The snapshot covers all of home, so a refused case may not create anything anywhere beside
    // Downloads either.
    const std::string before = folder_snapshot(home.path());
    const auto saved = stage_and_save(downloads, "a.pdf", byte_view(kPdf), kOrigin, kScope, fakes_.services());
    if (c.saves) {
      ASSERT_TRUE(saved);
      EXPECT_EQ(file_bytes(downloads / "a.pdf"), kPdf);
      // symlink_status does not follow links, so this proves the folder the save created is a real
      // directory.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(downloads)));
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), Code::attachment_save_failed);
      EXPECT_EQ(folder_snapshot(home.path()), before);
    }
  }
}

TEST_F(SavedAttachmentTest, AFailureAtAnyStepLeavesDownloadsAsItWas) {
  fs::create_directories(downloads_);
  write_file(downloads_ / "a.pdf", "already there");  // so the move also meets a taken name
  const std::string before = folder_snapshot(downloads_);
  const std::string folder = downloads_.string();
  struct Mode {
    std::string_view name;
    bool refuse_rename_flags;
    std::vector<std::string> every_call;  // every call the save makes, in order
  };
  // In the second mode, each refused rename_noreplace is followed by link_at, and the link to
  // "a.pdf" fails because that name is taken. After the link to "a (1).pdf", the temporary name is
  // opened and checked with statx before it is unlinked. Random suffixes appear as XXXXXX.
  const Mode modes[] = {
      {"renames that never replace",
       false,
       {"mkdir " + folder, "open_at " + folder, "fstat", "open_at .tmpXXXXXX", "write", "fsync", "statx",
        "rename_noreplace .tmpXXXXXX -> a.pdf", "rename_noreplace .tmpXXXXXX -> a (1).pdf"}},
      {"a file system that refuses the no-replace flag: a link, then the temporary name goes",
       true,
       {"mkdir " + folder, "open_at " + folder, "fstat", "open_at .tmpXXXXXX", "write", "fsync", "statx",
        "rename_noreplace .tmpXXXXXX -> a.pdf", "link_at .tmpXXXXXX -> a.pdf",
        "rename_noreplace .tmpXXXXXX -> a (1).pdf", "link_at .tmpXXXXXX -> a (1).pdf", "open_at .tmpXXXXXX", "statx",
        "unlink_at .tmpXXXXXX"}},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    FailingFileCalls calls;
    calls.refuse_rename_flags(mode.refuse_rename_flags);
    // Each errno runs the whole step sequence, so every call is tried with each of EIO, ENOSPC and
    // EROFS.
    for (const int error : {EIO, ENOSPC, EROFS}) {
      std::vector<std::string> failed;
      // fail_call(step) arms a failure for one call index. Once step is past the last call the
      // save makes, failed_call() comes back empty and that run must succeed.
      for (std::size_t step = 0;; ++step) {
        calls.fail_call(step, error);
        const auto saved = save("a.pdf", kPdf, &calls);
        if (!calls.failed_call()) {
          ASSERT_TRUE(saved) << "a run without an injected failure saves";
          EXPECT_EQ(saved->path.filename(), "a (1).pdf");
          EXPECT_EQ(file_bytes(saved->path), kPdf);
          break;
        }
        SCOPED_TRACE(*calls.failed_call() + ", errno " + std::to_string(error));
        // without_random_names masks the drawn part of the names, so the list can equal the fixed
        // every_call.
        failed.push_back(test::without_random_names(*calls.failed_call()));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), Code::attachment_save_failed);
        // Each failed run must leave the folder as `before`, holding only the original "a.pdf".
        EXPECT_EQ(folder_snapshot(downloads_), before);
      }
      EXPECT_EQ(failed, mode.every_call) << "errno " << error;
      // Removes the successful run's file, so the next errno starts from the folder the snapshot
      // describes.
      fs::remove(downloads_ / "a (1).pdf");
    }
  }
}

TEST_F(SavedAttachmentTest, AFailedSaveRemovesItsTemporaryFileOnlyWhileItIsStillOurs) {
  for (const bool refuse_rename_flags : {false, true}) {
    SCOPED_TRACE(refuse_rename_flags ? "the no-replace flag refused" : "renames that never replace");
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    FailingFileCalls calls;
    calls.refuse_rename_flags(refuse_rename_flags);
    // Another program puts a file of its own under the temporary name; then the save fails.
    calls.before("fsync", [&] {
      for (const auto& entry : fs::directory_iterator(downloads_)) {
        write_file(downloads_ / "theirs", "another program's file");
        fs::rename(downloads_ / "theirs", entry.path());
        break;
      }
    });
    // The failing mark makes the save fail after the swap, so its cleanup meets a temporary name
    // that no longer holds its own file.
    fakes_.mark->set_mode(RecordingDownloadMark::Mode::fail);
    const auto saved = save("a.pdf", kPdf, &calls);
    ASSERT_FALSE(saved);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(downloads_)) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].filename().string().starts_with(".tmp"));
    // The cleanup must notice the file under the temporary name is not the one it wrote, and leave
    // it in place.
    EXPECT_EQ(file_bytes(left[0]), "another program's file") << "not ours: left alone under its name";
  }
}

// Where the file system refuses the no-replace flag, a save links its temporary file under the new name
// and then unlinks the temporary name. When that unlink fails the new name is taken back, while another
// program may rename a file of its own over that name: its file is never deleted.
TEST_F(SavedAttachmentTest, AnotherFileRenamedOverTheNewNameWhileTheMoveIsUndoneSurvives) {
  struct Case {
    std::string_view name;
    bool unlink_fails;     // the unlink of the temporary name fails (EIO)
    std::string_view before;  // the call before which another program renames its file over "a.pdf"
    // Which occurrence of the named call the hook runs before, counted from the first call of that
    // name.
    int occurrence;
    bool saves;
    std::vector<std::string> left;  // names in Downloads, and whose file each is
  };
  // The save's calls: mkdir, open_at the folder, fstat, open_at (creates) the temporary file, write, fsync,
  // statx, rename_noreplace (refused), link_at, open_at the temporary name, statx, unlink_at it. Taking
  // the new name back: rename_noreplace (refused), open_at (creates) a fresh name, rename_at to it,
  // open_at, statx, unlink_at the fresh name.
  const Case cases[] = {
      {"the unlink fails; nobody meddles", true, "", 0, false, {}},
      {"the unlink fails; theirs is renamed over the new name before it is taken back",
       true, "open_at", 4, false, {"a.pdf theirs"}},
      {"the unlink fails; theirs is renamed over the new name before the unlink that takes it back",
       true, "unlink_at", 2, false, {"a.pdf theirs"}},
      // Theirs replaces our link, and our file goes with its temporary name: the save answers a file that
      // is no longer there (opening it then refuses theirs).
      {"theirs is renamed over the new name between the link and the unlink of the temporary name",
       false, "unlink_at", 1, true, {"a.pdf theirs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    // Their file is made outside Downloads, in the same temporary tree, so one rename moves it
    // into place.
    const fs::path theirs = temp_.path() / "theirs";
    write_file(theirs, "another program's file");
    // A rename keeps the identity, so comparing with this value tells their file apart from any
    // file the save made.
    const auto their_identity = file_identity(theirs);
    FailingFileCalls calls;
    // Every case takes the link-then-unlink path.
    calls.refuse_rename_flags(true);
    if (c.unlink_fails) calls.fail_named("unlink_at .tmp");
    // With no moment to wait for, the case counts as already reached.
    bool meddled = c.before.empty();
    if (!meddled) {
      calls.before(std::string(c.before), [&] {
        fs::rename(theirs, downloads_ / "a.pdf");
        meddled = true;
      }, c.occurrence);
    }
    const auto saved = save("a.pdf", kPdf, &calls);
    EXPECT_TRUE(meddled) << "the moment was reached";
    EXPECT_EQ(saved.has_value(), c.saves);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(downloads_)) {
      // Each remaining entry is labelled "theirs" or "other" by identity, so the expected list
      // also says whose file each name holds.
      const bool is_theirs = file_identity(entry.path()) == their_identity;
      left.push_back(entry.path().filename().string() + (is_theirs ? " theirs" : " other"));
    }
    EXPECT_EQ(left, c.left);
    // When anything is left it is their "a.pdf", and its bytes must be untouched.
    if (!left.empty()) {
      EXPECT_EQ(file_bytes(downloads_ / "a.pdf"), "another program's file");
    }
  }
}

TEST_F(SavedAttachmentTest, TheDownloadMark) {
  fs::create_directories(downloads_);
  // In unsupported mode the save goes ahead and no file gets a mark.
  fakes_.mark->set_mode(RecordingDownloadMark::Mode::unsupported);
  const auto unmarked = save("plain.pdf");
  ASSERT_TRUE(unmarked) << "a file system without marks saves without one";
  EXPECT_EQ(fakes_.mark->marked(), 0u);

  // In fail mode a mark failure undoes the save, so the folder must match the snapshot taken just
  // before it.
  fakes_.mark->set_mode(RecordingDownloadMark::Mode::fail);
  const std::string before = folder_snapshot(downloads_);
  const auto failed = save("failed.pdf");
  ASSERT_FALSE(failed) << "any other failure of the mark fails the save";
  EXPECT_EQ(failed.error(), Code::attachment_save_failed);
  EXPECT_EQ(folder_snapshot(downloads_), before);
}

TEST_F(SavedAttachmentTest, ReadsBackOnlyTheSavedFileWithItsBytes) {
  const auto saved = save("a.pdf");
  ASSERT_TRUE(saved);
  const auto read = [&](const fs::path& path, const platform::FileCalls& calls = platform::system_file_calls()) {
    // The reader gets an already opened descriptor plus the saved entry. Here the descriptor comes
    // from opening whatever is at `path` now.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return read_saved_attachment(*saved, fd.get(), calls);
  };
  const auto bytes = read(saved->path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(text_view(*bytes), kPdf);

  FailingFileCalls failing;
  failing.fail_call(1);  // fstat passes, the read fails
  EXPECT_EQ(read(saved->path, failing).error(), Code::attachment_open_failed);

  write_file(downloads_ / "twin.pdf", kPdf);
  // Same bytes but a different file: identity alone refuses it.
  EXPECT_EQ(read(downloads_ / "twin.pdf").error(), Code::unsafe_attachment) << "same bytes, another file";
  // Overwritten in place with same-size bytes: identity and size still match, so only the bytes
  // can refuse it.
  write_file(saved->path, std::string(kPdf.size(), 'x'));
  EXPECT_EQ(read(saved->path).error(), Code::unsafe_attachment) << "same file and size, other bytes";
  // Grown in place: refused although the first kPdf.size() bytes are unchanged.
  write_file(saved->path, std::string(kPdf) + "more");
  EXPECT_EQ(read(saved->path).error(), Code::unsafe_attachment) << "grown";
}

TEST_F(SavedAttachmentTest, RemovesTheSavedFileOnlyWhileItIsUnchanged) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& saved)> meddle;
    bool removed;
  };
  bool remade = true;  // whether the last meddling could remake the file under its inode number
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, true},
      {"edited in place, same size", [](const fs::path& p) { write_file(p, std::string(kPdf.size(), 'x')); }, false},
      {"replaced by a copy of itself",
       [](const fs::path& p) {
         write_file(p.parent_path() / "copy", kPdf);
         fs::rename(p.parent_path() / "copy", p);
       },
       false},
      {"deleted and made again with its bytes under its inode number",
       [&remade](const fs::path& p) { remade = test::remake_under_the_same_inode(p, kPdf); }, false},
      {"moved away", [](const fs::path& p) { fs::rename(p, p.parent_path() / "moved.pdf"); }, false},
  };
  for (const bool refuse_rename_flags : {false, true}) {
    SCOPED_TRACE(refuse_rename_flags ? "the no-replace flag refused" : "renames that never replace");
    FailingFileCalls calls;
    calls.refuse_rename_flags(refuse_rename_flags);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(downloads_);
      const auto saved = save("a.pdf");
      ASSERT_TRUE(saved);
      c.meddle(saved->path);
      if (!remade) {
        // Other programs took the freed inode number every time: this case cannot be made here.
        std::cout << "note: could not remake the file under its inode number; case left out\n";
        // Resets the flag, so the next case runs normally.
        remade = true;
        continue;
      }
      const std::string before = folder_snapshot(downloads_);
      // The removal returns nothing the test checks; the outcome is judged from the folder alone.
      remove_saved_if_unchanged(*saved, fakes_.services(&calls));
      if (c.removed) {
        EXPECT_TRUE(fs::is_empty(downloads_));
      } else {
        // Any change to the file makes the removal leave the whole folder exactly as it was.
        EXPECT_EQ(folder_snapshot(downloads_), before) << "left alone, under its own name";
      }
    }
  }
}

TEST_F(SavedAttachmentTest, AFailedRemovalLeavesTheSavedFileUnderItsName) {
  struct Mode {
    std::string_view name;
    bool refuse_rename_flags;
    std::vector<std::string> every_call;  // every call the removal makes, in order
  };
  const std::string folder = downloads_.string();
  // The native path renames the file away to a random name, then opens it, checks it with statx
  // and reads it to its end before unlinking. With the flag refused, open_at first creates a fresh
  // temporary name, and rename_at moves "a.pdf" over it.
  const Mode modes[] = {
      {"renamed away, proved, unlinked",
       false,
       {"open_at " + folder, "rename_noreplace a.pdf -> .tmpXXXXXX", "open_at .tmpXXXXXX", "statx", "read", "read",
        "unlink_at .tmpXXXXXX"}},
      {"the no-replace flag refused: a fresh name reserved, renamed over, proved, unlinked",
       true,
       {"open_at " + folder, "rename_noreplace a.pdf -> .tmpXXXXXX", "open_at .tmpXXXXXX",
        "rename_at a.pdf .tmpXXXXXX", "open_at .tmpXXXXXX", "statx", "read", "read", "unlink_at .tmpXXXXXX"}},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    FailingFileCalls calls;
    calls.refuse_rename_flags(mode.refuse_rename_flags);
    for (const int error : {EIO, ENOSPC, EROFS}) {
      fs::remove_all(downloads_);
      const auto saved = save("a.pdf");
      ASSERT_TRUE(saved);
      const std::string before = folder_snapshot(downloads_);
      std::vector<std::string> failed;
      // The same step-by-step loop as the save test. It fails each call of the removal in turn,
      // with a new save before each errno.
      for (std::size_t step = 0;; ++step) {
        calls.fail_call(step, error);
        remove_saved_if_unchanged(*saved, fakes_.services(&calls));
        if (!calls.failed_call()) {
          EXPECT_TRUE(fs::is_empty(downloads_)) << "a run without an injected failure removes it";
          break;
        }
        SCOPED_TRACE(*calls.failed_call() + ", errno " + std::to_string(error));
        failed.push_back(test::without_random_names(*calls.failed_call()));
        // After every failed step, the saved file must still be under "a.pdf" with its bytes.
        EXPECT_EQ(folder_snapshot(downloads_), before);
      }
      EXPECT_EQ(failed, mode.every_call) << "errno " << error;
    }
  }
}

}  // namespace
}  // namespace kivra::integrations
