// Removing a file of ours while other programs rename files of their own into the same folder, at every
// step of the removal, on a file system that takes the no-replace flag and on one that refuses it. The
// removal never deletes a file of theirs; ours goes only while it is still ours.
#include "integrations/attachments/attachment_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "base/unique_fd.h"
#include "support/fakes/attachment_fakes.h"
#include "support/fakes/failing_file_calls.h"
#include "support/fakes/folder_snapshot.h"
#include "support/fakes/temp_dir.h"

namespace kivra::integrations {
namespace {

namespace fs = std::filesystem;
using test::FailingFileCalls;
using test::file_bytes;
using test::file_identity;
using test::write_file;

constexpr std::string_view kOurs = "%PDF-1.4\nour bytes\n";
constexpr std::string_view kTheirs = "another program's file";
constexpr std::string_view kThird = "a third program's file";

// What another program does meanwhile.
enum class Meddling {
  replace_ours,    // renames its file over the name "a.pdf" (over ours, if ours is still there)
  change_ours,     // writes other bytes into our file, keeping its size
  take_the_name,   // a third program renames its file over the name "a.pdf"
  move_ours_away,  // renames "a.pdf" to "moved.pdf"
  // The removal's own rename of "a.pdf" over its placeholder happens now, ahead of the call, as when a
  // network file system carried out a rename whose reply was lost.
  rename_lands_early,
};

// A folder holding our file "a.pdf", and beside it (on the same file system) the files of the two other
// programs, ready to be renamed in.
class Scene {
 public:
  Scene() {
    fs::create_directory(folder_path_);
    write_file(folder_path_ / "a.pdf", kOurs);
    write_file(theirs_path_, kTheirs);
    write_file(third_path_, kThird);
    ours_ = file_identity(folder_path_ / "a.pdf");
    theirs_ = file_identity(theirs_path_);
    third_ = file_identity(third_path_);
    folder_ = UniqueFd(::open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Held open to the end, so our file's inode number cannot pass to another file.
    ours_fd_ = UniqueFd(::open((folder_path_ / "a.pdf").c_str(), O_WRONLY | O_CLOEXEC));
  }

  void meddle(Meddling meddling) {
    switch (meddling) {
      case Meddling::replace_ours:
        fs::rename(theirs_path_, folder_path_ / "a.pdf");
        break;
      case Meddling::change_ours:
        ASSERT_EQ(::pwrite(ours_fd_.get(), "X", 1, 0), 1);
        break;
      case Meddling::take_the_name:
        fs::rename(third_path_, folder_path_ / "a.pdf");
        break;
      case Meddling::move_ours_away:
        fs::rename(folder_path_ / "a.pdf", folder_path_ / "moved.pdf");
        break;
      case Meddling::rename_lands_early:
        for (const auto& entry : fs::directory_iterator(folder_path_)) {
          if (entry.path().filename().string().starts_with(".tmp")) fs::rename(folder_path_ / "a.pdf", entry.path());
        }
        break;
    }
  }

  [[nodiscard]] bool ours_under_its_name() const { return file_identity(folder_path_ / "a.pdf") == ours_; }

  // Another program renames its file to `name` in the folder.
  void put_theirs_under(const std::string& name) { fs::rename(theirs_path_, folder_path_ / name); }

  // Removes "a.pdf" while it is our file (with `with_bytes`, while it also holds our bytes).
  bool remove(const FailingFileCalls& calls, bool with_bytes) {
    const ContentProof proof{kOurs.size(), sha256(kOurs)};
    return remove_if_still_ours(folder_.get(), "a.pdf", ours_, with_bytes ? &proof : nullptr, fakes_.services(&calls));
  }

  // What the folder holds: each name (fresh names as ".tmpXXXXXX") and whose file it names: "ours",
  // "theirs", "third" (", changed" when its bytes are not what its owner wrote), or "unknown".
  [[nodiscard]] std::map<std::string, std::string> left() const {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_path_)) {
      const auto identity = file_identity(entry.path());
      const std::pair<FileIdentity, std::pair<std::string_view, std::string_view>> owners[] = {
          {ours_, {"ours", kOurs}}, {theirs_, {"theirs", kTheirs}}, {third_, {"third", kThird}}};
      std::string whose = "unknown";
      for (const auto& [owner, what] : owners) {
        if (identity != owner) continue;
        whose = std::string(what.first) + (file_bytes(entry.path()) == what.second ? "" : ", changed");
      }
      found[test::without_random_names(entry.path().filename())] = whose;
    }
    return found;
  }

 private:
  test::TempDir temp_;
  fs::path folder_path_ = temp_.path() / "folder";
  fs::path theirs_path_ = temp_.path() / "theirs";
  fs::path third_path_ = temp_.path() / "third";
  FileIdentity ours_, theirs_, third_;
  UniqueFd folder_;
  UniqueFd ours_fd_;
  test::FakeAttachmentFiles fakes_;
};

struct Mode {
  std::string_view name;
  bool refuse_rename_flags;
};
constexpr Mode kModes[] = {{"renames that never replace", false}, {"the no-replace flag refused", true}};

// A moment of the removal: just before the `occurrence`th call (from 1) whose description starts with
// `call`, counted apart where the file system takes the no-replace flag and where it refuses it (0: the
// removal has no such moment there).
struct Moment {
  std::string_view call;
  int with_flag;
  int without_flag;
};
// The removal moves the file to a fresh name (where the flag is refused: reserves the name with an empty
// file of its own first, then renames over that), checks it there and unlinks it; a file that is not
// ours is put back (where the flag is refused: linked back, then the fresh name goes).
constexpr Moment kBeforeItBegins{"rename_noreplace", 1, 1};
constexpr Moment kBetweenReservingAndMoving{"rename_at", 0, 1};
constexpr Moment kBetweenMovingAndChecking{"open_at", 1, 2};
constexpr Moment kBetweenCheckingAndUnlinking{"unlink_at", 1, 1};
constexpr Moment kBeforePuttingBack{"rename_noreplace", 2, 2};
constexpr Moment kBetweenLinkingBackAndUnlinking{"unlink_at", 0, 1};

TEST(OurFileRemoval, EveryInterleavingWithAnotherProgram) {
  struct Case {
    std::string_view name;
    bool with_bytes;  // the removal also asks for our bytes
    std::vector<std::pair<Moment, Meddling>> meddling;
    bool removed;
    std::map<std::string, std::string> left;
    std::optional<Moment> fails;  // the call at this moment fails (EIO)
  };
  const Case cases[] = {
      {"nobody meddles", false, {}, true, {}},
      {"theirs is renamed over ours before the removal begins",
       false, {{kBeforeItBegins, Meddling::replace_ours}}, false, {{"a.pdf", "theirs"}}},
      {"theirs is renamed over ours between the reservation of the fresh name and the move",
       false, {{kBetweenReservingAndMoving, Meddling::replace_ours}}, false, {{"a.pdf", "theirs"}}},
      {"theirs is renamed over the free name between the move and the check",
       false, {{kBetweenMovingAndChecking, Meddling::replace_ours}}, true, {{"a.pdf", "theirs"}}},
      {"theirs is renamed over the free name between the check and the unlink",
       true, {{kBetweenCheckingAndUnlinking, Meddling::replace_ours}}, true, {{"a.pdf", "theirs"}}},
      {"ours is changed before the check: it goes back",
       true, {{kBetweenMovingAndChecking, Meddling::change_ours}}, false, {{"a.pdf", "ours, changed"}}},
      {"ours is changed, and its name taken while it is away: it keeps the fresh name",
       true,
       {{kBetweenMovingAndChecking, Meddling::change_ours}, {kBetweenMovingAndChecking, Meddling::take_the_name}},
       false,
       {{"a.pdf", "third"}, {".tmpXXXXXX", "ours, changed"}}},
      {"theirs is renamed over ours, and a third file takes the name before theirs is put back",
       false,
       {{kBeforeItBegins, Meddling::replace_ours}, {kBeforePuttingBack, Meddling::take_the_name}},
       false,
       {{"a.pdf", "third"}, {".tmpXXXXXX", "theirs"}}},
      // Theirs loses its last name by the third program's rename, as it would without any removal.
      {"theirs is put back by a link, and a third file is renamed over it before the fresh name goes",
       false,
       {{kBeforeItBegins, Meddling::replace_ours}, {kBetweenLinkingBackAndUnlinking, Meddling::take_the_name}},
       false,
       {{"a.pdf", "third"}}},
      {"ours is moved away before the removal begins",
       false, {{kBeforeItBegins, Meddling::move_ours_away}}, false, {{"moved.pdf", "ours"}}},
      {"the move fails: the placeholder goes and ours keeps its name",
       false, {}, false, {{"a.pdf", "ours"}}, kBetweenReservingAndMoving},
      {"the move happens but answers a failure: ours is found under the fresh name and removed",
       false, {{kBetweenReservingAndMoving, Meddling::rename_lands_early}}, true, {}, kBetweenReservingAndMoving},
      {"theirs is renamed over ours, then the move happens but answers a failure: theirs goes back",
       false,
       {{kBeforeItBegins, Meddling::replace_ours}, {kBetweenReservingAndMoving, Meddling::rename_lands_early}},
       false,
       {{"a.pdf", "theirs"}},
       kBetweenReservingAndMoving},
  };
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    for (const auto& c : cases) {
      const auto occurrence = [&](const Moment& m) { return mode.refuse_rename_flags ? m.without_flag : m.with_flag; };
      bool applies = !c.fails || occurrence(*c.fails) > 0;
      for (const auto& [moment, meddling] : c.meddling) applies = applies && occurrence(moment) > 0;
      if (!applies) continue;
      SCOPED_TRACE(c.name);
      Scene scene;
      FailingFileCalls calls;
      calls.refuse_rename_flags(mode.refuse_rename_flags);
      if (c.fails) calls.fail_named(std::string(c.fails->call), occurrence(*c.fails));
      // One hook for each moment, doing everything that happens then in order.
      std::map<std::pair<std::string, int>, std::vector<Meddling>> at;
      for (const auto& [moment, meddling] : c.meddling) {
        at[{std::string(moment.call), occurrence(moment)}].push_back(meddling);
      }
      std::size_t meddled = 0;
      for (const auto& [moment, meddlings] : at) {
        calls.before(moment.first, [&scene, &meddled, &meddlings] {
          for (const auto meddling : meddlings) scene.meddle(meddling);
          meddled += meddlings.size();
        }, moment.second);
      }
      EXPECT_EQ(scene.remove(calls, c.with_bytes), c.removed);
      EXPECT_EQ(meddled, c.meddling.size()) << "every moment was reached";
      EXPECT_EQ(scene.left(), c.left);
    }
  }
}

// Another program renames its file to the fresh name the removal has just drawn, before the removal
// takes that name (by its no-replace rename, or where the flag is refused, by creating its placeholder
// there exclusively): the removal draws another name and removes ours there; theirs stays, under the
// name it took.
TEST(OurFileRemoval, AFreshNameTakenMeanwhileIsLeftToItsFile) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Scene scene;
    FailingFileCalls calls;
    calls.refuse_rename_flags(mode.refuse_rename_flags);
    // The first call that would take a fresh name: the rename itself, or the placeholder's creation.
    const std::string taking = mode.refuse_rename_flags ? "open_at" : "rename_noreplace";
    std::string taken;
    calls.before(taking, [&] {
      // The call about to run is the last one recorded; its fresh name is ".tmp" and 6 characters.
      const std::string call = calls.calls_made().back();
      const auto at = call.find(".tmp");
      ASSERT_NE(at, std::string::npos) << call;
      taken = call.substr(at, 10);
      scene.put_theirs_under(taken);
    });
    EXPECT_TRUE(scene.remove(calls, false));
    EXPECT_FALSE(taken.empty()) << "no call took a fresh name";
    EXPECT_EQ(scene.left(), (std::map<std::string, std::string>{{".tmpXXXXXX", "theirs"}}))
        << "their file was under " << taken;
  }
}

// Before each call of the removal in turn, another program renames its file over the name "a.pdf": its
// file is never deleted and stays under that name; ours is removed exactly when it had been moved off
// the name first.
TEST(OurFileRemoval, AnotherFileRenamedOverOursBeforeAnyStepSurvives) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    for (const bool with_bytes : {false, true}) {
      SCOPED_TRACE(with_bytes ? "identity and bytes" : "identity");
      std::vector<std::string> steps;
      {
        Scene undisturbed;
        FailingFileCalls calls;
        calls.refuse_rename_flags(mode.refuse_rename_flags);
        ASSERT_TRUE(undisturbed.remove(calls, with_bytes));
        steps = calls.calls_made();
      }
      std::map<std::string, int> seen;
      for (const auto& step : steps) {
        const std::string call = step.substr(0, step.find(' '));
        const int occurrence = ++seen[call];
        SCOPED_TRACE("before " + test::without_random_names(step));
        Scene scene;
        FailingFileCalls calls;
        calls.refuse_rename_flags(mode.refuse_rename_flags);
        bool ours_was_there = true;
        calls.before(call, [&] {
          ours_was_there = scene.ours_under_its_name();
          scene.meddle(Meddling::replace_ours);
        }, occurrence);
        const bool removed = scene.remove(calls, with_bytes);
        EXPECT_EQ(removed, !ours_was_there);
        EXPECT_EQ(scene.left(), (std::map<std::string, std::string>{{"a.pdf", "theirs"}}));
      }
    }
  }
}

}  // namespace
}  // namespace kivra::integrations
