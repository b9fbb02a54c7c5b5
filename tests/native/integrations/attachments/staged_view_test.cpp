/*
 * Tests stage_for_open, StagedView and StagedViewQueue. The saved attachment in Downloads is
 * proved unchanged, then copied into a folder of its own under attachment-views. The copy is read
 * back, marked with its origin and made read-only, and destroying the view removes the copy and
 * its folder. SetUp saves one attachment as entry_, and cases that meddle with it save a fresh one
 * first. FailingFileCalls hooks stand in for other programs at chosen calls, and staged_folders
 * counts the folders left behind.
 */
#include "integrations/attachments/staged_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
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
using test::write_file;

constexpr std::string_view kOrigin = "https://gateway.example";
constexpr std::string_view kPdf = "%PDF-1.4\nthe saved attachment\n";

// Puts a new file with `bytes` at `path` in one step, so it is surely another file than the one there.
void replace_with(const fs::path& path, std::string_view bytes) {
  // The replacement is written in the same folder, so the rename stays on one file system.
  write_file(path.parent_path() / "replacement", bytes);
  fs::rename(path.parent_path() / "replacement", path);
}

std::size_t staged_folders(const fs::path& views) {
  // directory_iterator throws on a missing path, so a views folder that does not exist counts as
  // zero staged folders.
  if (!fs::exists(views)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(views), fs::directory_iterator()));
}

class StagedViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two folders above attachment-views are made owner-only; views_ itself is not made here.
    fs::create_directories(temp_.path() / "data" / "app");
    fs::permissions(temp_.path() / "data", fs::perms::owner_all);
    fs::permissions(temp_.path() / "data" / "app", fs::perms::owner_all);
    // entry_ belongs to generation 1 of "realm"/"usr_1"; cases that resave reuse entry_.scope.
    auto saved = stage_and_save(downloads_, "a.pdf", byte_view(kPdf), kOrigin, {"realm", "usr_1", 1}, files());
    ASSERT_TRUE(saved);
    entry_ = *saved;
  }

  AttachmentFileServices files(const platform::FileCalls* calls = &platform::system_file_calls()) const {
    return fakes_.services(calls);
  }

  // Each call stages entry_ as it is now, so a case must save again before meddling with it.
  Result<StagedView> stage(const platform::FileCalls* calls = &platform::system_file_calls()) {
    return stage_for_open(entry_, views_, kOrigin, files(calls));
  }

  test::TempDir temp_;
  fs::path downloads_ = temp_.path() / "home" / "Downloads";
  fs::path views_ = temp_.path() / "data" / "app" / "attachment-views";
  FakeAttachmentFiles fakes_;
  SavedAttachment entry_;
};

TEST_F(StagedViewTest, StagesAVerifiedReadOnlyCopyAndNeverTouchesTheSavedFile) {
  const std::string saved_before = folder_snapshot(downloads_);
  std::optional<StagedView> first;
  std::optional<StagedView> second;
  {
    auto view = stage();
    ASSERT_TRUE(view) << code_text(view.error());
    first.emplace(std::move(*view));
    auto again = stage();
    ASSERT_TRUE(again);
    second.emplace(std::move(*again));
  }
  for (const auto* view : {&*first, &*second}) {
    const fs::path copy = view->path();
    // Each copy sits at views_/<its own folder>/a.pdf, under the saved file's name.
    EXPECT_EQ(copy.parent_path().parent_path(), views_);
    EXPECT_TRUE(copy.parent_path().filename().string().starts_with("tovin-open-"));
    // 17 = the 11 characters of "tovin-open-" plus 6 drawn characters.
    EXPECT_EQ(copy.parent_path().filename().string().size(), 17u);
    EXPECT_EQ(copy.filename(), "a.pdf");
    EXPECT_EQ(file_bytes(copy), kPdf);
    // The copy may only be read by its owner; its folder stays fully open to the owner alone.
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read);
    EXPECT_EQ(fs::status(copy.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fakes_.mark->origin_of(file_identity(copy)), std::string(kOrigin));
  }
  EXPECT_NE(first->folder(), second->folder()) << "each open gets its own folder";
  EXPECT_EQ(folder_snapshot(downloads_), saved_before);

  const fs::path first_folder = first->folder();
  // Resetting the optional destroys the view, which must take the copy and its folder with it.
  first.reset();
  EXPECT_FALSE(fs::exists(first_folder)) << "destroying the view removes the copy and its folder";
  EXPECT_EQ(staged_folders(views_), 1u);
  second.reset();
  EXPECT_EQ(staged_folders(views_), 0u);
  EXPECT_EQ(folder_snapshot(downloads_), saved_before);
}

TEST_F(StagedViewTest, RefusesASavedFileThatIsNoLongerTheOneSaved) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& saved)> meddle;
  };
  bool remade = true;  // whether the last meddling could remake the file under its inode number
  const Case cases[] = {
      {"edited, same size", [](const fs::path& p) { write_file(p, std::string(kPdf.size(), 'x')); }},
      {"grown", [](const fs::path& p) { write_file(p, std::string(kPdf) + "x"); }},
      {"replaced by another file with the same bytes", [](const fs::path& p) { replace_with(p, kPdf); }},
      {"deleted and made again with the same bytes under the same inode number",
       [&remade](const fs::path& p) { remade = test::remake_under_the_same_inode(p, kPdf); }},
      {"moved away", [](const fs::path& p) { fs::rename(p, p.parent_path() / "b.pdf"); }},
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      {"reached through a link",
       [](const fs::path& p) {
         const fs::path folder = p.parent_path();
         fs::rename(folder, folder.parent_path() / "RealDownloads");
         fs::create_directory_symlink(folder.parent_path() / "RealDownloads", folder);
       }},
      {"a link to itself in its place",
       [](const fs::path& p) {
         fs::rename(p, p.parent_path() / "b.pdf");
         fs::create_symlink(p.parent_path() / "b.pdf", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads_);
    // Clears what the link case leaves behind, so each case starts from a real Downloads folder.
    fs::remove_all(downloads_.parent_path() / "RealDownloads");
    // A fresh save per case gives entry_ the identity and digest of an untouched file before the
    // meddling.
    auto saved = stage_and_save(downloads_, "a.pdf", byte_view(kPdf), kOrigin, entry_.scope, files());
    ASSERT_TRUE(saved);
    entry_ = *saved;
    c.meddle(entry_.path);
    if (!remade) {
      // Other programs took the freed inode number every time: this case cannot be made here.
      std::cout << "note: could not remake the file under its inode number; case left out\n";
      remade = true;
      continue;
    }
    const auto view = stage();
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error(), Code::unsafe_attachment);
    // A refusal must not leave a half-made folder behind.
    EXPECT_EQ(staged_folders(views_), 0u);
  }
}

TEST_F(StagedViewTest, AViewsFolderThatIsNotPrivateOrNotAFolderFailsEveryOpen) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& views)> prepare;
  };
  // Cases: readable by group and others, a link to a folder that is itself private, a plain file,
  // and a missing parent. Each must fail with attachment_open_failed.
  const Case cases[] = {
      {"readable by others",
       [](const fs::path& v) {
         fs::create_directory(v);
         fs::permissions(v, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
       }},
      {"a link to a private folder",
       [](const fs::path& v) {
         fs::create_directory(v.parent_path() / "private");
         fs::permissions(v.parent_path() / "private", fs::perms::owner_all);
         fs::create_directory_symlink(v.parent_path() / "private", v);
       }},
      {"a file", [](const fs::path& v) { write_file(v, ""); }},
      {"its parent missing", [](const fs::path& v) { fs::remove_all(v.parent_path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole data tree is rebuilt per case, so the last case can remove the parent without
    // affecting the others.
    fs::remove_all(temp_.path() / "data");
    fs::create_directories(views_.parent_path());
    fs::permissions(views_.parent_path(), fs::perms::owner_all);
    c.prepare(views_);
    const auto view = stage();
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error(), Code::attachment_open_failed);
  }
}

TEST_F(StagedViewTest, AFailureAtAnyStepLeavesNoStagedFolder) {
  const std::string saved = entry_.path.string();
  const std::string views = views_.string();
  // Every call staging makes, in order: the saved file is proved, read (to its end) and proved again,
  // then the copy is made, written and proved by reading it back; each call is failed in a run of its own.
  const std::vector<std::string> every_call = {
      "open_at " + saved, "statx",  "open_at " + saved, "statx", "read", "read", "open_at " + saved, "statx",
      "open_at " + views, "mkdir_at tovin-open-XXXXXX", "open_at tovin-open-XXXXXX", "open_at a.pdf", "write",
      "statx", "open_at a.pdf", "statx", "read", "read", "fchmod",
  };
  const std::string saved_before = folder_snapshot(downloads_);
  FailingFileCalls calls;
  std::vector<std::string> failed;
  // Same step loop as in the save tests: fail call `step`, and stop at the first run in which no
  // call was failed.
  for (std::size_t step = 0;; ++step) {
    calls.fail_call(step);
    auto view = stage(&calls);
    if (!calls.failed_call()) {
      ASSERT_TRUE(view);
      break;
    }
    SCOPED_TRACE(*calls.failed_call());
    failed.push_back(test::without_random_names(*calls.failed_call()));
    ASSERT_FALSE(view);
    // Failing to read the saved file for its identity check makes it unprovable; everything later is a
    // failure to open.
    EXPECT_TRUE(view.error() == Code::unsafe_attachment || view.error() == Code::attachment_open_failed);
    EXPECT_EQ(staged_folders(views_), 0u);
    EXPECT_EQ(folder_snapshot(downloads_), saved_before);
  }
  EXPECT_EQ(failed, every_call);
}

TEST_F(StagedViewTest, ALargeFileIsProvedAcrossEveryPieceRead) {
  // Read in pieces of 1 MiB while another thread hashes them: the proof must cover the last piece, a
  // change that lands between two pieces and a read that fails half-way.
  std::string large(3 * (std::size_t{1} << 20) + 17, '\0');
  // A position-dependent pattern, so the bytes are not uniform; the start is then overwritten with
  // a PDF header.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) ^ (i >> 9));
  large.replace(0, 9, "%PDF-1.7\n");
  // Changes one byte in place; size and identity stay the same, so only the hash can catch it.
  const auto change_last_byte = [](const fs::path& p) {
    std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(-1, std::ios::end);
    file.put('#');
  };
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& saved, FailingFileCalls& calls)> meddle;
    std::optional<Code> refused;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&, FailingFileCalls&) {}, std::nullopt},
      {"last byte edited in place", [&](const fs::path& p, FailingFileCalls&) { change_last_byte(p); },
       Code::unsafe_attachment},
      {"last byte edited between two reads",
       [&](const fs::path& p, FailingFileCalls& calls) { calls.before("read", [=] { change_last_byte(p); }, 3); },
       Code::unsafe_attachment},
      {"a read half-way fails",
       [](const fs::path&, FailingFileCalls& calls) {
         // From inside the hook before the second read, arms an injected failure, so reading fails
         // part-way.
         calls.before("read", [&calls] { calls.fail_call(0); }, 2);
       },
       Code::attachment_open_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads_);
    auto saved = stage_and_save(downloads_, "large.pdf", byte_view(large), kOrigin, entry_.scope, files());
    ASSERT_TRUE(saved);
    entry_ = *saved;
    FailingFileCalls calls;
    c.meddle(entry_.path, calls);
    const auto view = stage(&calls);
    if (!c.refused) {
      ASSERT_TRUE(view) << code_text(view.error());
      // Compares the whole copy, so a missing last piece or a reordered piece would fail.
      EXPECT_TRUE(file_bytes(view->path()) == large);
      continue;
    }
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error(), *c.refused);
    EXPECT_EQ(staged_folders(views_), 0u);
  }
}

TEST_F(StagedViewTest, ACopyChangedBeforeItIsReopenedIsRefused) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& copy)> meddle;
    bool still_ours;  // the copy is still the file staging made, so it goes with its folder
  };
  const Case cases[] = {
      {"bytes changed", [](const fs::path& p) { write_file(p, std::string(kPdf.size(), 'x')); }, true},
      {"cut short", [](const fs::path& p) { write_file(p, kPdf.substr(1)); }, true},
      {"replaced by another file with the same bytes", [](const fs::path& p) { replace_with(p, "another file"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(views_);
    FailingFileCalls calls;
    // The second open of the copy's name (after the one that created it) is the read-only reopen.
    calls.before("open_at a.pdf", [&] {
      for (const auto& folder : fs::directory_iterator(views_)) c.meddle(folder.path() / "a.pdf");
    }, 2);
    const auto view = stage(&calls);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error(), Code::attachment_open_failed);
    // A copy staging still owns is removed with its folder despite the refusal.
    if (c.still_ours) {
      EXPECT_EQ(staged_folders(views_), 0u);
      continue;
    }
    // The replacement is another program's file, so the folder cannot be removed and stays.
    ASSERT_EQ(staged_folders(views_), 1u) << "a file that is not ours stays, and so does its folder";
    for (const auto& folder : fs::directory_iterator(views_)) {
      EXPECT_EQ(file_bytes(folder.path() / "a.pdf"), "another file");
    }
  }
}

TEST_F(StagedViewTest, DestroyingAViewRemovesOnlyTheCopyItMade) {
  for (const bool refuse_rename_flags : {false, true}) {
    SCOPED_TRACE(refuse_rename_flags ? "the no-replace flag refused" : "renames that never replace");
    FailingFileCalls calls;
    calls.refuse_rename_flags(refuse_rename_flags);

    auto untouched = stage(&calls);
    ASSERT_TRUE(untouched);
    const fs::path folder = untouched->folder();
    { const StagedView gone = std::move(*untouched); }
    EXPECT_FALSE(fs::exists(folder)) << "the copy and its folder are gone";

    auto view = stage(&calls);
    ASSERT_TRUE(view);
    const fs::path copy = view->path();
    // Makes sure the test can write into the view's folder before swapping the copy for another
    // file.
    fs::permissions(copy.parent_path(), fs::perms::owner_all);
    replace_with(copy, "the viewer's own file");
    { const StagedView gone = std::move(*view); }
    EXPECT_EQ(file_bytes(copy), "the viewer's own file") << "not ours any more: left alone with its folder";
    // The test removes the folder the view left behind, so the second mode starts clean.
    fs::remove_all(copy.parent_path());
  }
}

TEST_F(StagedViewTest, TheQueueKeepsTheLastFourViewsAndLeavesThemOnDiskAtTheEnd) {
  std::vector<fs::path> folders;
  {
    StagedViewQueue queue;
    for (int i = 0; i < 6; ++i) {
      auto view = stage();
      ASSERT_TRUE(view);
      folders.push_back(view->folder());
      queue.push(std::move(*view));
      // The size grows 1, 2, 3, 4 and then stays at 4 for the fifth and sixth pushes.
      EXPECT_EQ(queue.size(), std::min<std::size_t>(i + 1, 4));
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
      SCOPED_TRACE(folders[i]);
      // The first two views were pushed out and their folders removed; the last four stay.
      EXPECT_EQ(fs::exists(folders[i]), i >= 2);
    }
  }
  EXPECT_EQ(staged_folders(views_), 4u) << "a viewer may still show them when the program ends";
  for (std::size_t i = 2; i < folders.size(); ++i) EXPECT_EQ(file_bytes(folders[i] / "a.pdf"), kPdf);
}

}  // namespace
}  // namespace kivra::integrations
