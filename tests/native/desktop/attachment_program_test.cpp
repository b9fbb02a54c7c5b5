// The whole program in its real window saves an attachment and opens it, asked by its page (by the
// commands themselves, and through the conversation pane's dialog as a user goes), against the
// development gateway, whose demo data holds a one-page PDF in the demo account's direct chat. The
// desktop is the private one of this test program: the PDF lands in the private HOME's Downloads with
// the download mark, and the default application is the recorder, which must receive a staged copy
// holding exactly the saved bytes. Needs a display (tests/with-desktop.sh).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/xattr.h>

#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dev_gateway/gateway.h"
#include "private_desktop.h"
#include "platform/linux/download_mark.h"
#include "support/program/conversation_journey.h"
#include "support/program/desktop_journey.h"
#include "support/fakes/folder_snapshot.h"

namespace kivra::platform::linux_host {
namespace {

namespace fs = std::filesystem;
using test::file_bytes;
using test::js;
using test::parsed;
using test::Step;
using test::transcript;

constexpr std::string_view kApplicationIdentifier = "ru.tovin.messenger.virk";

// Runs `body` in the page and answers {ok, value} or {ok: false, code} for an invoke that failed.
std::string invoking(std::string_view body) {
  return "const invoke = (command, args) => window.__KIVRA_INTERNALS__.invoke(command, args);\n"
         "try { return { ok: true, value: await (async () => {" + std::string(body) + "})() }; }\n"
         "catch (failure) { return { ok: false, code: failure?.code ?? String(failure) }; }";
}

class AttachmentProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) {
      if (std::getenv("CI") != nullptr) FAIL() << "CI runs this test under tests/with-desktop.sh";
      GTEST_SKIP() << "needs a display (run through tests/with-desktop.sh)";
    }
    test::prepare_user(test::private_desktop().home, gateway_.origin());
  }
  void TearDown() override { test::forget_gateway(); }

  dev_gateway::DevGateway gateway_;
};

TEST_F(AttachmentProgram, SavesAPdfFromTheGatewayAndOpensAVerifiedCopyWithTheDefaultApplication) {
  const auto& seed = gateway_.seed();
  const auto& demo = seed.demo;
  const std::string attachment = "{ asset_id: " + js(seed.pdf_asset_id) + ", conversation_id: " +
                                 js(seed.direct_chat_id) + ", filename: 'Отчёт за март.pdf' }";
  const std::size_t opened_before = test::recorded_opens(0, 0).size();
  std::vector<Step> steps = {
      {"sign in",
       invoking("const reply = await invoke('gateway_request', { request: { operation: 'login', body: { identifier: " +
                js(demo.email) + ", password: " + js(demo.password) + " } } });"
                "return reply.status;"),
       ""},
      {"save",
       invoking("return await invoke('save_attachment', { attachment: " + attachment + " });"),
       ""},
      {"save under an unsafe name",
       invoking("return await invoke('save_attachment', { attachment: { asset_id: " + js(seed.pdf_asset_id) +
                ", conversation_id: " + js(seed.direct_chat_id) + ", filename: 'run.desktop' } });"),
       ""},
      {"open", "", ""},
      {"open an id never issued", invoking("return await invoke('open_saved_attachment', { saveId: 'save_1_99' });"), ""},
  };
  // The open step names the save id the save step answered.
  steps[3].before = [&] {
    const auto saved = parsed(steps[1]);
    const auto* value = saved.is_object() ? saved.as_object().if_contains("value") : nullptr;
    const std::string id = value != nullptr && value->is_object() && value->as_object().contains("save_id")
                               ? std::string(value->as_object().at("save_id").as_string())
                               : "missing";
    steps[3].script = invoking("return await invoke('open_saved_attachment', { saveId: " + js(id) + " });");
  };
  ASSERT_EQ(test::run_program(steps), 0);
  SCOPED_TRACE(transcript(steps));

  EXPECT_EQ(steps[0].result, R"({"ok":true,"value":200})");
  EXPECT_EQ(steps[1].result, R"({"ok":true,"value":{"save_id":"save_1_0","filename":"Отчёт за март.pdf"}})");
  EXPECT_EQ(steps[2].result, R"({"ok":false,"code":"unsafe_attachment"})");
  EXPECT_EQ(steps[3].result, R"({"ok":true,"value":null})");
  EXPECT_EQ(steps[4].result, R"({"ok":false,"code":"attachment_open_failed"})");

  const fs::path saved = test::private_desktop().home / "Downloads" / "Отчёт за март.pdf";
  const std::string pdf = file_bytes(saved);
  EXPECT_TRUE(pdf.starts_with("%PDF-")) << "the demo PDF was saved";
  std::string mark(256, '\0');
  const ssize_t size = ::getxattr(saved.c_str(), std::string(kOriginAttribute).c_str(), mark.data(), mark.size());
  ASSERT_GT(size, 0) << "the saved file carries the download mark";
  mark.resize(static_cast<std::size_t>(size));
  EXPECT_EQ(mark, gateway_.origin());

  const auto opened = test::recorded_opens(opened_before + 1);
  ASSERT_EQ(opened.size(), opened_before + 1) << "the default application was started once";
  const fs::path copy = opened.back();
  EXPECT_EQ(copy.parent_path().parent_path(),
            test::private_desktop().data_home / std::string(kApplicationIdentifier) / "attachment-views");
  EXPECT_EQ(copy.filename(), saved.filename());
  EXPECT_TRUE(file_bytes(copy) == pdf) << "the viewer got a copy of exactly the saved bytes";
  EXPECT_NE(copy, saved);
}

// The same where the file system refuses the no-replace flag on renames, as NFS and several FUSE file
// systems do: the test runs itself again in a process of its own, started through a launcher whose
// seccomp filter makes every such rename answer EINVAL. There a save takes the next free name all the
// same (a hard link, then the temporary name goes), and the fifth open still removes the oldest copy.
TEST_F(AttachmentProgram, SavesAndRemovesItsCopiesWhereRenamesCannotRefuseToReplace) {
  if (std::getenv("KIVRA_RENAME_FLAGS_REFUSED") == nullptr) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string command = std::string("'") + KIVRA_WITHOUT_RENAME_FLAGS + "' '" +
                                fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter=" +
                                test->test_suite_name() + "." + test->name() + " 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, child)) > 0;) output.append(buffer, got);
    const int status = ::pclose(child);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    return;
  }

  // In here the flag is refused.
  const fs::path probe = test::private_desktop().root / "probe";
  test::write_file(probe, "");
  ASSERT_EQ(::renameat2(AT_FDCWD, probe.c_str(), AT_FDCWD, (probe.string() + "-moved").c_str(), RENAME_NOREPLACE), -1);
  ASSERT_EQ(errno, EINVAL);

  const auto& seed = gateway_.seed();
  const auto& demo = seed.demo;
  const std::size_t opened_before = test::recorded_opens(0, 0).size();
  std::vector<Step> steps = {
      {"sign in",
       invoking("const reply = await invoke('gateway_request', { request: { operation: 'login', body: { identifier: " +
                js(demo.email) + ", password: " + js(demo.password) + " } } });"
                "return reply.status;"),
       ""},
      {"save twice, open five times",
       invoking("const attachment = { asset_id: " + js(seed.pdf_asset_id) + ", conversation_id: " +
                js(seed.direct_chat_id) + ", filename: 'report.pdf' };\n"
                "const first = await invoke('save_attachment', { attachment });\n"
                "const second = await invoke('save_attachment', { attachment });\n"
                "for (let i = 0; i < 5; i++) await invoke('open_saved_attachment', { saveId: first.save_id });\n"
                "return [first, second];"),
       ""},
  };
  ASSERT_EQ(test::run_program(steps), 0);
  SCOPED_TRACE(transcript(steps));
  EXPECT_EQ(steps[0].result, R"({"ok":true,"value":200})");
  EXPECT_EQ(steps[1].result, R"({"ok":true,"value":[{"save_id":"save_1_0","filename":"report.pdf"},)"
                             R"({"save_id":"save_1_1","filename":"report (1).pdf"}]})");

  const fs::path downloads = test::private_desktop().home / "Downloads";
  std::vector<std::string> saved;
  for (const auto& entry : fs::directory_iterator(downloads)) saved.push_back(entry.path().filename());
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{"report (1).pdf", "report.pdf"})) << "no temporary name is left";
  const std::string pdf = file_bytes(downloads / "report.pdf");
  EXPECT_TRUE(pdf.starts_with("%PDF-"));
  EXPECT_TRUE(file_bytes(downloads / "report (1).pdf") == pdf);

  const auto opened = test::recorded_opens(opened_before + 5);
  ASSERT_EQ(opened.size(), opened_before + 5) << "the default application was started five times";
  const fs::path views = fs::path(opened.back()).parent_path().parent_path();
  EXPECT_FALSE(fs::exists(fs::path(opened[opened_before]).parent_path())) << "the oldest copy went with its folder";
  EXPECT_EQ(std::distance(fs::directory_iterator(views), fs::directory_iterator()), 4);
  for (std::size_t i = opened_before + 1; i < opened.size(); ++i) EXPECT_TRUE(file_bytes(opened[i]) == pdf);
}

// The same through the conversation pane, as a user goes: the report the seeded chat holds far back is
// found by the in-chat search, opened from its bubble, saved from its dialog and opened from there.
TEST_F(AttachmentProgram, TheSearchedReportIsSavedAndOpenedFromItsBubble) {
  const auto& seed = gateway_.seed();
  const auto& demo = seed.demo;
  const std::size_t opened_before = test::recorded_opens(0, 0).size();
  std::vector<Step> steps = {
      test::pane_step("sign in", "await signIn(" + js(demo.email) + ", " + js(demo.password) + "); return true;"),
      test::pane_step("find the report", "await openChat(" + js(seed.direct_chat_id) + R"JS();
button(t('findInChat'), pane()).click();
const input = await until('the search field', () => pane().querySelector('[data-focus="thread-search"]'));
type(input, 'Отчёт за неделю');
const hit = await until('a hit from the gateway', () => pane().querySelector('.search-hit'));
hit.click();
const found = await until('the report, highlighted', () => pane().querySelector('article.bubble.highlighted'));
return { sequence: found.getAttribute('data-message-sequence'), text: text(found) };
)JS"),
      test::pane_step("save", R"JS(
button(t('openFile'), pane().querySelector('article.bubble.highlighted')).click();
const dialog = await until('the attachment dialog', () => document.querySelector('dialog[open]'));
const save = await until('the save button', () => button(t('downloadFile'), dialog));
const title = dialog.querySelector('b.ellipsize').textContent;
save.click();
const saved = await until('the saved file', () => dialog.querySelector('.inline-actions'));
return { title, saved: saved.querySelector('.ellipsize').textContent };
)JS"),
      test::pane_step("open", R"JS(
const dialog = document.querySelector('dialog[open]');
button(t('openFile'), dialog.querySelector('.inline-actions')).click();
await sleep(500);
return { failed: Boolean(dialog.querySelector('.status.error')) };
)JS"),
  };
  ASSERT_EQ(test::run_program(steps), 0);
  SCOPED_TRACE(transcript(steps));

  EXPECT_EQ(steps[0].result, "true");
  EXPECT_EQ(steps[1].result, R"({"sequence":"150","text":"Отчёт за неделю"})");
  EXPECT_EQ(steps[2].result, R"({"title":"weekly-report.pdf","saved":"weekly-report.pdf"})");
  EXPECT_EQ(steps[3].result, R"({"failed":false})");

  const fs::path saved = test::private_desktop().home / "Downloads" / "weekly-report.pdf";
  const std::string pdf = file_bytes(saved);
  EXPECT_TRUE(pdf.starts_with("%PDF-")) << "the report was saved";
  const auto opened = test::recorded_opens(opened_before + 1);
  ASSERT_EQ(opened.size(), opened_before + 1) << "the default application was started once";
  EXPECT_NE(fs::path(opened.back()), saved) << "the viewer gets a staged copy";
  EXPECT_EQ(fs::path(opened.back()).filename(), saved.filename());
  EXPECT_TRUE(file_bytes(opened.back()) == pdf) << "the viewer got exactly the saved bytes";
}

}  // namespace
}  // namespace kivra::platform::linux_host
