// save_attachment and open_saved_attachment against the fake HTTPS gateway, with a real session state,
// real files in a private home and data folder, and a stand-in for the default application that records
// what it was asked to open (and what the file held at that moment).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_parse.h"
#include "base/json_write.h"
#include "integrations/attachments/open_saved_attachment.h"
#include "integrations/attachments/save_attachment.h"
#include "support/peers/session_fixture.h"
#include "support/fakes/attachment_fakes.h"
#include "support/fakes/failing_file_calls.h"
#include "support/fakes/folder_snapshot.h"
#include "support/fakes/refusing_memory_mapper.h"

namespace kivra::integrations {
namespace {

namespace fs = std::filesystem;
using test::SessionFixture;
using test::RecordedRequest;
using test::ScriptedReply;
using test::FailingFileCalls;
using test::file_bytes;
using test::folder_snapshot;
using test::write_file;

// The bytes the fake gateway serves by default; saved files and opened copies are compared with
// them byte for byte.
constexpr std::string_view kPdf = "%PDF-1.4\n1 0 obj << >> endobj\n%%EOF\n";
// The route is matched by path alone; the query the save adds is checked separately through the
// recorded target.
constexpr std::string_view kMediaPath = "/v1/media/assets/ast_1/binary";

// A viewer that records each path it is asked to open together with the file's bytes at that
// moment, so later changes to the file cannot hide what the viewer received.
class RecordingOpener final : public platform::DefaultApplication {
 public:
  struct Opened {
    fs::path path;
    std::string bytes;
  };
  IoResult<void> open(const fs::path& file) override {
    // The mutex lets the test read the record while command work may be calling open.
    std::lock_guard lock(mutex_);
    // While failing, nothing is recorded and the open reports an IoError.
    if (failing_) return fail(IoError::rule("could not open the attachment viewer"));
    opened_.push_back({file, file_bytes(file)});
    return {};
  }
  void set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  // Returns a copy so callers read it without holding the lock.
  [[nodiscard]] std::vector<Opened> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  bool failing_ = false;
  std::vector<Opened> opened_;
};

// The defaults pass every check, so each case changes only the field under test.
AttachmentRequest request(std::string filename, std::string asset = "ast_1", std::string conversation = "chat_1") {
  return AttachmentRequest{std::move(asset), std::move(conversation), std::move(filename)};
}

class AttachmentCommands : public SessionFixture {
 protected:
  // Routes file calls through calls_ so tests can run hooks before named calls, and memory through
  // memory_ so tests can refuse it. The default application is the recording opener, the profile
  // is the private home, and the fake gateway serves the PDF.
  AttachmentCommands() {
    fs::create_directories(application_data_);
    fs::permissions(application_data_.parent_path(), fs::perms::owner_all);
    fs::permissions(application_data_, fs::perms::owner_all);
    services_->files = fakes_.services(&calls_);
    services_->files.memory = &memory_;
    services_->opener = opener_;
    services_->profile = home_;
    services_->application_data = application_data_;
    serve_media(ScriptedReply::bytes(200, "application/pdf", std::string(kPdf)));
  }
  // File work a test let go of may still be using the fakes below: it ends before they do.
  ~AttachmentCommands() override { runtime_.stop(); }

  // Replaces the reply for the media path; later saves see the new reply.
  void serve_media(ScriptedReply reply) { gateway_.route("GET", std::string(kMediaPath), std::move(reply)); }

  // Each call builds a new hub over the same runtime, table, view queue and services, so saves and
  // opens share their records.
  AttachmentHub hub() { return AttachmentHub{&runtime_, &table_, &views_, services_}; }

  Result<SaveResult> save(AttachmentRequest attachment) {
    // An empty block_on result is reported as internal_error, so tests always get a Result.
    auto result = runtime_.block_on(save_attachment(state_, hub(), std::move(attachment)));
    if (!result) return fail(Code::internal_error);
    return std::move(*result);
  }

  Result<void> open(std::string save_id) {
    auto result = runtime_.block_on(open_saved_attachment(*state_, hub(), std::move(save_id)));
    if (!result) return fail(Code::internal_error);
    return *result;
  }

  std::vector<RecordedRequest> media_requests() const { return requests_to(kMediaPath); }

  // Counts the per-open folders under attachment-views; returns zero when that folder was never
  // made.
  std::size_t staged_folders() const {
    const fs::path views = application_data_ / "attachment-views";
    if (!fs::exists(views)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(views), fs::directory_iterator()));
  }

  // Signs the current session out, as another command would, while something else runs.
  void sign_out_now() {
    (void)runtime_.block_on([](session::SessionState& state) -> boost::asio::awaitable<bool> {
      // The state lock is held while the session is replaced, as any other command changing the
      // session must.
      auto locked = co_await state.lock();
      state.replace_session(locked, std::nullopt);
      co_return true;
    }(*state_));
  }

  // The profile home, so saves land in its Downloads folder.
  fs::path home_ = temp_.path() / "home";
  fs::path downloads_ = home_ / "Downloads";
  // Parent and folder are made owner-only in the constructor before any file work.
  fs::path application_data_ = temp_.path() / "data" / "ru.tovin.test";
  test::FakeAttachmentFiles fakes_;
  FailingFileCalls calls_;
  test::RefusingMemoryMapper memory_;
  // Shared with the services so the test can still read what was opened.
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  // Held by shared_ptr so a test can reset it and leave only the references that running work
  // holds.
  std::shared_ptr<AttachmentServices> services_ = std::make_shared<AttachmentServices>();
  SavedAttachmentTable table_;
  StagedViewQueue views_;
};

// A successful save writes the fetched bytes under the requested name after exactly one fetch.
// Each open copies the file into its own folder under attachment-views, hands the copy to the
// viewer, and leaves Downloads untouched.
TEST_F(AttachmentCommands, SavesTheFetchedAttachmentAndOpensACopyOfIt) {
  sign_in("usr_1", false);
  const auto saved = save(request("Отчёт.pdf"));
  ASSERT_TRUE(saved) << code_text(saved.error());
  // The first save after this sign-in receives save_1_0.
  EXPECT_EQ(saved->save_id, "save_1_0");
  EXPECT_EQ(saved->filename, "Отчёт.pdf");
  EXPECT_EQ(serialize_compact(write_save_result(*saved)), R"({"save_id":"save_1_0","filename":"Отчёт.pdf"})");
  EXPECT_EQ(file_bytes(downloads_ / "Отчёт.pdf"), kPdf);

  const auto fetches = media_requests();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].method, "GET");
  // The asset id goes in the path, and the conversation id and purpose go in the query.
  EXPECT_EQ(fetches[0].target, std::string(kMediaPath) + "?conversation_id=chat_1&purpose=message_attachment");
  EXPECT_TRUE(fetches[0].header("Authorization").value_or("").starts_with("Bearer "));

  const std::string downloads_before = folder_snapshot(downloads_);
  const auto opened = open(saved->save_id);
  ASSERT_TRUE(opened) << code_text(opened.error());
  const auto seen = opener_->opened();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, kPdf) << "the viewer got exactly the saved bytes";
  EXPECT_EQ(seen[0].path.filename(), "Отчёт.pdf");
  EXPECT_EQ(seen[0].path.parent_path().parent_path(), application_data_ / "attachment-views");
  EXPECT_TRUE(fs::exists(seen[0].path)) << "the copy stays while its view is kept";
  // An unchanged snapshot shows the open only read the saved file.
  EXPECT_EQ(folder_snapshot(downloads_), downloads_before) << "the saved file is only read";

  const auto again = open(saved->save_id);
  ASSERT_TRUE(again);
  // Two opens leave two staged folders, because each open has its own copy.
  EXPECT_EQ(staged_folders(), 2u) << "every open has its own copy";
}

TEST_F(AttachmentCommands, RefusesBeforeFetchingOrWriting) {
  sign_in("usr_1", false);
  struct Case {
    std::string_view why;
    AttachmentRequest attachment;
    Code code;
  };
  // Unsafe ids, a name with a folder part and an executable name are refused as unsafe_attachment.
  // The sch_1 conversation is refused as secret_chat_unavailable.
  const Case cases[] = {
      {"asset id with a dot", request("a.pdf", "ast.1"), Code::unsafe_attachment},
      {"empty conversation id", request("a.pdf", "ast_1", ""), Code::unsafe_attachment},
      {"name with a folder", request("x/a.pdf"), Code::unsafe_attachment},
      {"executable name", request("a.exe"), Code::unsafe_attachment},
      {"secret chat", request("a.pdf", "ast_1", "sch_1"), Code::secret_chat_unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto saved = save(c.attachment);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.code);
  }
  // None of the refusals reached the gateway or created Downloads, so the checks run before any
  // fetch or write.
  EXPECT_TRUE(media_requests().empty());
  EXPECT_FALSE(fs::exists(downloads_));

  // With no session left, a save that would otherwise succeed is refused as session_expired.
  sign_out_now();
  const auto signed_out = save(request("a.pdf"));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), Code::session_expired);
}

TEST_F(AttachmentCommands, RefusesWhatTheGatewaySends) {
  sign_in("usr_1", false);
  struct Case {
    std::string_view why;
    std::string name;
    ScriptedReply reply;
    Code code;
  };
  // Gateway error replies become attachment_unavailable. Empty content, or content that does not
  // fit the file name's type, becomes unsafe_attachment: a non-PDF body, a program or launcher
  // behind a .txt name, invalid UTF-8 text, or audio labelled octet-stream. 26214401 bytes, one
  // past the cap, is response_too_large.
  const Case cases[] = {
      {"not found", "a.pdf", ScriptedReply::json(404, R"({"error":"asset_not_found"})"), Code::attachment_unavailable},
      {"forbidden", "a.pdf", ScriptedReply::json(403, R"({"error":"denied"})"), Code::attachment_unavailable},
      {"empty", "a.pdf", ScriptedReply::bytes(200, "application/pdf", ""), Code::unsafe_attachment},
      {"not a PDF", "a.pdf", ScriptedReply::bytes(200, "application/pdf", "<html>"), Code::unsafe_attachment},
      {"a program behind a text name", "notes.txt", ScriptedReply::bytes(200, "text/plain", "MZ\x90"),
       Code::unsafe_attachment},
      {"a launcher behind a text name", "notes.txt",
       ScriptedReply::bytes(200, "text/plain", "[Desktop Entry]\nExec=sh"), Code::unsafe_attachment},
      {"invalid UTF-8 text", "notes.txt", ScriptedReply::bytes(200, "text/plain", "caf\xE9"), Code::unsafe_attachment},
      {"audio labelled as a download", "clip.mp3", ScriptedReply::bytes(200, "application/octet-stream", "ID3"),
       Code::unsafe_attachment},
      {"one byte over 25 MiB", "a.pdf",
       ScriptedReply::bytes(200, "application/pdf", "%PDF-" + std::string(26214401 - 5, 'x')),
       Code::response_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    serve_media(c.reply);
    const auto saved = save(request(c.name));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.code);
    // No refusal leaves a file, because Downloads is never created.
    EXPECT_FALSE(fs::exists(downloads_)) << "nothing is written";
  }

  // A media name needs only a media label, not matching magic bytes.
  serve_media(ScriptedReply::bytes(200, "video/mp4", "ID3 anything"));
  const auto media = save(request("clip.mp3"));
  ASSERT_TRUE(media) << "audio and video need only a media label";
  std::string largest_bytes = "%PDF-";
  while (largest_bytes.size() < 26214400) largest_bytes += static_cast<char>(largest_bytes.size() * 131 % 251);
  serve_media(ScriptedReply::bytes(200, "application/pdf", largest_bytes));
  const auto largest = save(request("large.pdf"));
  ASSERT_TRUE(largest) << "exactly 25 MiB is saved";
  // The saved file must equal the served bytes in full, even though they are decoded in pieces.
  EXPECT_TRUE(file_bytes(downloads_ / "large.pdf") == largest_bytes) << "decoded in pieces, saved whole";
}

// The sign-out is injected just before the final rename into Downloads, so the file is fully
// written but the session no longer matches. The save fails with session_changed, removes its file
// and records nothing.
TEST_F(AttachmentCommands, ASessionChangeDuringTheFileWorkRemovesOnlyOurOwnFile) {
  sign_in("usr_1", false);
  calls_.before("rename_noreplace", [&] { sign_out_now(); });
  const auto saved = save(request("a.pdf"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), Code::session_changed);
  EXPECT_TRUE(fs::is_empty(downloads_)) << "the file just written is gone again";
  EXPECT_EQ(table_.size(), 0u);

  // The same, but someone edits the new file before it can be removed: it stays as they left it.
  sign_in("usr_1", false);
  calls_.before("rename_noreplace", [&] { sign_out_now(); });
  // The user's edit is injected before an open_at of the Downloads folder. The save still reports
  // session_changed, but the file keeps the user's bytes and stays the only entry.
  calls_.before("open_at " + downloads_.string(), [&] { write_file(downloads_ / "a.pdf", "edited by the user"); }, 2);
  const auto edited = save(request("a.pdf"));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), Code::session_changed);
  EXPECT_EQ(file_bytes(downloads_ / "a.pdf"), "edited by the user");
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads_), fs::directory_iterator()), 1);
}

// Runs the save as a task of its own, as the command surface does.
boost::asio::awaitable<void> run_save(std::shared_ptr<session::SessionState> state, AttachmentHub hub,
                                      AttachmentRequest attachment) {
  (void)co_await save_attachment(std::move(state), std::move(hub), std::move(attachment));
}

// Before the first mkdir, the hook aborts the spawned save and waits up to 60 seconds for its task
// to finish. It then drops the test's references to the services and session state. The file work
// must still complete on its own references, yet record nothing in the table.
TEST_F(AttachmentCommands, FileWorkThatOutlivesItsCommandKeepsWhatItUses) {
  sign_in("usr_1", false);
  std::promise<async::TaskHandle> started;
  // Shared future because the hook may run before spawn has returned; get blocks until set_value
  // hands over the handle.
  auto handle = started.get_future().share();
  // Once the file work has begun, the command is abandoned and everything the test held of the session
  // state and the services is let go; the file work goes on with its own.
  calls_.before("mkdir", [&] {
    const auto task = handle.get();
    task.abort();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!task.finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(task.finished());
    services_.reset();
    state_.reset();
  });
  started.set_value(runtime_.spawn(run_save(state_, hub(), request("a.pdf"))));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls for up to 60 seconds because nothing signals when file work that outlived its task has
  // ended.
  while (file_bytes(downloads_ / "a.pdf") != kPdf && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(file_bytes(downloads_ / "a.pdf"), kPdf) << "the file work ran to its end";
  EXPECT_EQ(table_.size(), 0u) << "an abandoned save records nothing";
}

// An open is accepted only for an id of the issued form that is still in the table and belongs to
// the current sign-in.
TEST_F(AttachmentCommands, OpensOnlySavesOfTheCurrentSessionStillInTheTable) {
  sign_in("usr_1", false);
  const auto saved = save(request("a.pdf"));
  ASSERT_TRUE(saved);

  // Ids not of the issued form are unsafe_attachment; a well-formed id that was never issued is
  // attachment_open_failed.
  EXPECT_EQ(open("save_1_0;rm").error(), Code::unsafe_attachment);
  EXPECT_EQ(open("../../etc/passwd").error(), Code::unsafe_attachment);
  EXPECT_EQ(open("save_1_7").error(), Code::attachment_open_failed) << "never issued";

  // A full table evicts the oldest save: its id no longer opens; the file stays in Downloads.
  for (std::uint64_t i = 0; i < SavedAttachmentTable::kLimit; ++i) {
    (void)table_.insert(table_.next_save_number(), SavedAttachment{table_.find(saved->save_id)->scope});
  }
  // kLimit further inserts with the same scope have pushed the first save out of the table.
  EXPECT_EQ(open(saved->save_id).error(), Code::attachment_open_failed);
  EXPECT_TRUE(fs::exists(downloads_ / "a.pdf"));

  const auto current = save(request("b.pdf"));
  ASSERT_TRUE(current);
  sign_out_now();
  sign_in("usr_1", false);
  // Signing in again to the same account is a new session, so its earlier save ids are refused.
  EXPECT_EQ(open(current->save_id).error(), Code::session_changed) << "a new sign-in of the same account";
  EXPECT_TRUE(opener_->opened().empty());
  EXPECT_EQ(staged_folders(), 0u);
}

TEST_F(AttachmentCommands, RefusesToOpenASavedFileThatChanged) {
  sign_in("usr_1", false);
  const auto saved = save(request("a.pdf"));
  ASSERT_TRUE(saved);
  // The contents are replaced at the same length, so the refusal comes from the bytes changing,
  // not the size.
  write_file(downloads_ / "a.pdf", std::string(kPdf.size(), 'x'));
  EXPECT_EQ(open(saved->save_id).error(), Code::unsafe_attachment);
  EXPECT_TRUE(opener_->opened().empty());
  EXPECT_EQ(staged_folders(), 0u);
}

// Only four staged copies are kept, so the fifth open removes the folder of the first. A copy the
// viewer could not open is removed at once, leaving the count at four.
TEST_F(AttachmentCommands, KeepsTheLastFourCopiesAndDropsOneTheViewerCouldNotTake) {
  sign_in("usr_1", false);
  const auto saved = save(request("a.pdf"));
  ASSERT_TRUE(saved);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(open(saved->save_id));
  const auto opened = opener_->opened();
  ASSERT_EQ(opened.size(), 5u);
  EXPECT_FALSE(fs::exists(opened[0].path.parent_path())) << "the fifth open removed the oldest copy";
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(fs::exists(opened[static_cast<std::size_t>(i)].path));
  EXPECT_EQ(staged_folders(), 4u);

  opener_->set_failing(true);
  EXPECT_EQ(open(saved->save_id).error(), Code::attachment_open_failed);
  EXPECT_EQ(staged_folders(), 4u) << "the copy nobody could open is removed at once";
}

TEST_F(AttachmentCommands, MemoryTheSystemRefusesFailsTheSaveOrOpenAndLeavesNoFile) {
  sign_in("usr_1", false);
  const auto saved = save(request("a.pdf"));
  ASSERT_TRUE(saved);
  struct Case {
    std::string_view name;
    std::function<Result<void>()> run;
    Code refused;
  };
  // One case refuses memory during a save, which fails as attachment_save_failed; the other during
  // an open, which fails as attachment_open_failed.
  const Case cases[] = {
      {"the decoded bytes of a save", [&]() -> Result<void> {
         auto again = save(request("b.pdf"));
         if (!again) return fail(again.error());
         return {};
       }, Code::attachment_save_failed},
      {"the bytes read for an open", [&] { return open(saved->save_id); }, Code::attachment_open_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string downloads_before = folder_snapshot(downloads_);
    // The refusal is switched on for this run only and off again before the assertions, so the
    // retry below gets memory.
    memory_.refuse(1);
    const auto refused = c.run();
    memory_.refuse(0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.refused);
    // Neither a temporary nor a final file may remain in Downloads, and no staged folder or viewer
    // call may follow a refused run.
    EXPECT_EQ(folder_snapshot(downloads_), downloads_before) << "no temporary or saved file is left";
    EXPECT_EQ(staged_folders(), 0u);
    EXPECT_TRUE(opener_->opened().empty());
    // A retry must succeed, showing that the refused run left nothing behind that blocks a later
    // attempt.
    EXPECT_TRUE(c.run()) << "the next try gets its memory";
  }
}

// The array form lists asset_id, conversation_id, filename in that order. Wrong types, a null
// field, and two or four elements are refused.
TEST(AttachmentRequestReader, ReadsTheObjectOrTheArrayOfItsThreeStrings) {
  for (const std::string_view json :
       {R"({"filename":"a.pdf","asset_id":"a","conversation_id":"c"})", R"(["a","c","a.pdf"])"}) {
    SCOPED_TRACE(json);
    const auto read = read_attachment_request(*parse_json(json));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->asset_id, "a");
    EXPECT_EQ(read->conversation_id, "c");
    EXPECT_EQ(read->filename, "a.pdf");
  }
  struct Refused {
    std::string_view json;
    // Cases with an empty message only check that reading is refused.
    std::string_view message;  // empty: any message
  };
  const Refused refused[] = {
      {R"({"asset_id":"a","conversation_id":"c"})", "missing field `filename`"},
      {R"({"asset_id":"a","conversation_id":"c","filename":"a.pdf","path":"/etc"})",
       "unknown field `path`, expected one of `asset_id`, `conversation_id`, `filename`"},
      {R"({"asset_id":1,"conversation_id":"c","filename":"a.pdf"})", ""},
      {R"({"asset_id":"a","conversation_id":"c","filename":null})", ""},
      {R"(["a","c"])", ""},
      {R"(["a","c","a.pdf","x"])", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.json);
    const auto read = read_attachment_request(*parse_json(c.json));
    ASSERT_FALSE(read);
    if (!c.message.empty()) {
      EXPECT_EQ(read.error(), c.message);
    }
  }
}

}  // namespace
}  // namespace kivra::integrations
