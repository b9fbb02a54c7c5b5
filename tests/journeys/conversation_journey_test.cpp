// Journeys through the conversation pane of the whole program in its real window, against the seeded
// development gateway in this process: reading the seeded chat of 300 messages back to its first one
// and searching it, a message sent in one signed-in program arriving live in a second one, a click on a
// desktop notification opening the new message, and a voice note recorded from PulseAudio and sent. The
// page is driven through DOM events, the way a user drives it, and through pointer clicks of the X
// server where the page takes nothing else. Needs a display and a session bus (tests/with-desktop.sh).
//
// The second program is this test binary started again with the peer's variables set, which runs only
// `ConversationPeer`: it signs in as the other account in a data folder of its own and waits in the
// chat for the message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_parse.h"
#include "base/json_write.h"
#include "dev_gateway/gateway.h"
#include "support/program/conversation_journey.h"
#include "support/program/desktop_journey.h"
#include "support/peers/notification_server.h"
#include "support/peers/pactl.h"
#include "support/fakes/temp_dir.h"

extern char** environ;

namespace kivra::platform::linux_host {
namespace {

using namespace std::chrono_literals;
using test::js;
using test::parsed;
using test::run_program;
using test::Step;
using test::transcript;

Step step(std::string name, std::string body, std::function<void()> before = {}) {
  return test::pane_step(std::move(name), std::move(body), std::move(before));
}

// A fresh user inside `home` (with a Downloads folder) for the program of this process, configured for
// `origin` and trusting only the authority in `ca_file`.
void prepare_user(const std::filesystem::path& home, const std::string& origin, const std::filesystem::path& ca_file) {
  std::filesystem::create_directories(home / "Downloads");
  test::prepare_user(home, origin);
  setenv("MSG_KIVRA_GATEWAY_CA_FILE", ca_file.c_str(), 1);
}

class ConversationJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVRA_REQUIRE_DESKTOP(true);
    if (std::getenv("KIVRA_PEER_ORIGIN") != nullptr) GTEST_SKIP() << "this process is a peer program";
    // The test PKI is made afresh in every process: a peer program is handed this one's authority.
    std::ofstream(ca_file()) << test::shared_test_pki().ca.certificate_pem;
    prepare_user(temp_.path() / "demo", gateway_.origin(), ca_file());
  }

  std::filesystem::path ca_file() const { return temp_.path() / "gateway-ca.pem"; }

  void TearDown() override {
    test::forget_gateway();
  }

  std::string sign_in_demo() const {
    const auto& demo = gateway_.seed().demo;
    return "await signIn(" + js(demo.email) + ", " + js(demo.password) + "); return true;";
  }

  // The automatic contact answers after 4 s, time enough to leave its chat before the answer comes.
  static dev_gateway::DevGatewayOptions options() {
    dev_gateway::DevGatewayOptions options;
    options.reply_delay = 4s;
    options.record_requests = true;
    return options;
  }

  // The `before_sequence` of every older page of `chat` the program asked for, in order.
  std::vector<std::string> older_pages(const std::string& chat) const {
    std::vector<std::string> pages;
    for (const auto& request : gateway_.requests()) {
      if (request.method != "GET" || request.path() != "/v1/chats/" + chat + "/messages") continue;
      const auto query = dev_gateway::parse_query(request.query());
      if (query && query->contains("before_sequence")) pages.push_back(query->at("before_sequence"));
    }
    return pages;
  }

  test::TempDir temp_;
  dev_gateway::DevGateway gateway_{options()};
};

// The seeded chat of 300 messages opens at its newest messages; paging back reaches its first one after
// six older pages, holding 240 at most and offering the way back; the search filters what is held and
// finds the newest message, which is not held, and a jump to it shows it highlighted in the live view:
// the jump's page ends at the newest message, so no way back is offered.
TEST_F(ConversationJourney, ReadsTheSeededChatBackToItsFirstMessageAndSearchesIt) {
  const auto& seed = gateway_.seed();
  std::vector<Step> steps = {
      step("sign in", sign_in_demo()),
      step("open", "await openChat(" + js(seed.direct_chat_id) + ");\n"
                   "const shown = bubbles();\n"
                   "return { count: shown.length, newest: text(shown.at(-1)), last: shown.at(-1).getAttribute('data-message-sequence') };"),
      step("scroll back", "const first = " + js(seed.first_direct_body) + R"JS(;
let pages = 0;
for (const end = Date.now() + 120000; !bubbles().some((bubble) => text(bubble) === first);) {
  if (pages > 10 || Date.now() > end) throw new Error('no first message after ' + pages + ' pages');
  thread().scrollTop = 0;
  const older = button(t('loadOlder'), thread());
  if (older && !older.disabled) {
    older.click();
    pages += 1;
  }
  await sleep(50);
}
await sleep(200);
const shown = bubbles();
const sequenceOf = (n) => shown.find((bubble) => bubble.getAttribute('data-message-sequence') === String(n));
return { count: shown.length, first: text(shown[0]), deleted: text(sequenceOf(77)),
  edited: sequenceOf(42)?.querySelector('.bubble-meta')?.textContent.includes(t('editedMessage')) ?? false,
  latest: Boolean(button(t('latestMessages'), thread())), top: thread().scrollTop };
)JS"),
      step("filter", R"JS(
button(t('findInChat'), pane()).click();
const input = await until('the search field', () => pane().querySelector('[data-focus="thread-search"]'));
type(input, 'Отчёт за неделю');
await until('the filtered list', () => bubbles().length === 1);
return bubbles().map((bubble) => bubble.getAttribute('data-message-sequence'));
)JS"),
      step("search", R"JS(
type(pane().querySelector('[data-focus="thread-search"]'), 'До завтра');
const hit = await until('a hit from the gateway', () => pane().querySelector('.search-hit'));
const snippet = hit.textContent;
hit.click();
const highlighted = await until('the highlighted message', () => pane().querySelector('article.bubble.highlighted'));
return { snippet, sequence: highlighted.getAttribute('data-message-sequence'), text: text(highlighted),
  searching: Boolean(pane().querySelector('.thread-search')) };
)JS"),
      step("the live view", R"JS(
return { latest: Boolean(button(t('latestMessages'), thread())), newest: text(bubbles().at(-1)) };
)JS"),
  };
  ASSERT_EQ(run_program(steps), 0);
  SCOPED_TRACE(transcript(steps));
  EXPECT_EQ(steps[0].result, "true");
  EXPECT_EQ(serialize_compact(parsed(steps[1])), R"({"count":45,"newest":"До завтра!","last":"300"})");
  const auto back = parsed(steps[2]);
  ASSERT_TRUE(back.is_object()) << steps[2].result;
  EXPECT_EQ(older_pages(seed.direct_chat_id), (std::vector<std::string>{"256", "211", "166", "121", "76", "31"}));
  EXPECT_EQ(back.at("count").to_number<int>(), 240) << "the window holds 240 messages at most";
  EXPECT_EQ(back.at("first").as_string(), seed.first_direct_body);
  EXPECT_EQ(back.at("deleted").as_string(), "Сообщение удалено");
  EXPECT_TRUE(back.at("edited").as_bool());
  EXPECT_TRUE(back.at("latest").as_bool()) << "history offers the way back to the newest messages";
  EXPECT_EQ(serialize_compact(parsed(steps[3])), R"(["150"])");
  const auto search = parsed(steps[4]);
  ASSERT_TRUE(search.is_object()) << steps[4].result;
  EXPECT_EQ(search.at("sequence").as_string(), "300");
  EXPECT_EQ(search.at("text").as_string(), "До завтра!");
  EXPECT_FALSE(search.at("searching").as_bool()) << "the jump closes the search";
  EXPECT_EQ(steps[5].result, R"({"latest":false,"newest":"До завтра!"})");
}

// The peer's side of the next journey: runs only in the process that journey starts, and waits for the
// message until that journey ends it (which it does two minutes after the message was sent).
TEST(ConversationPeer, WaitsInTheChatForTheMessage) {
  const char* origin = std::getenv("KIVRA_PEER_ORIGIN");
  if (origin == nullptr) GTEST_SKIP() << "runs as the second program of ConversationJourney only";
  const std::filesystem::path home = std::getenv("KIVRA_PEER_HOME");
  const std::filesystem::path ready = std::getenv("KIVRA_PEER_READY");
  prepare_user(home, origin, std::getenv("KIVRA_PEER_CA"));
  std::vector<Step> steps = {
      step("sign in", "await signIn(" + js(std::getenv("KIVRA_PEER_EMAIL")) + ", " +
                          js(std::getenv("KIVRA_PEER_PASSWORD")) + "); return true;"),
      step("open", "await openChat(" + js(std::getenv("KIVRA_PEER_CHAT")) + "); return true;"),
      step("wait", "const message = " + js(std::getenv("KIVRA_PEER_TEXT")) + R"JS(;
const arrived = await patiently('the message', () => bubbles().find((bubble) => text(bubble) === message), 1800);
return { mine: arrived.classList.contains('mine'), newest: arrived === bubbles().at(-1) };
)JS",
           [ready] { std::ofstream(ready) << "ready\n"; }),
  };
  ASSERT_EQ(run_program(steps), 0);
  SCOPED_TRACE(transcript(steps));
  EXPECT_EQ(steps[1].result, "true");
  EXPECT_EQ(steps[2].result, R"({"mine":false,"newest":true})");
}

// A message sent from the demo account's program arrives, without any action there, in the program of
// the other account, which has the chat open.
TEST_F(ConversationJourney, AMessageSentArrivesLiveInASecondSignedInProgram) {
  const auto& seed = gateway_.seed();
  const std::string message = "Встречаемся в 18:00 у входа";
  const auto peer_home = temp_.path() / "peer";
  const auto ready = temp_.path() / "peer-ready";
  const auto output = temp_.path() / "peer-output.txt";
  std::filesystem::create_directories(peer_home);

  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  variables.push_back("KIVRA_PEER_ORIGIN=" + gateway_.origin());
  variables.push_back("KIVRA_PEER_HOME=" + peer_home.string());
  variables.push_back("KIVRA_PEER_CA=" + ca_file().string());
  variables.push_back("KIVRA_PEER_READY=" + ready.string());
  variables.push_back("KIVRA_PEER_EMAIL=" + seed.second.email);
  variables.push_back("KIVRA_PEER_PASSWORD=" + seed.second.password);
  variables.push_back("KIVRA_PEER_CHAT=" + seed.direct_chat_id);
  variables.push_back("KIVRA_PEER_TEXT=" + message);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ConversationPeer.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t peer = 0;
  ASSERT_EQ(posix_spawn(&peer, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  const auto peer_log = [&] {
    std::ifstream in(output);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };

  // The peer program is ended with this test, however the test ends.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{peer};

  // The peer has signed in and shows the chat before anything is sent. Each of its steps ends itself
  // when the page never gets there (and the program with it), so this waits for the chat or the peer's
  // end; the overall limit only stands for a peer that hangs.
  for (auto end = std::chrono::steady_clock::now() + 15min; !std::filesystem::exists(ready);) {
    int status = 0;
    if (waitpid(peer, &status, WNOHANG) == peer) {
      reaper.reaped = true;
      FAIL() << "the peer program ended early:\n" << peer_log();
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the peer program never opened the chat:\n" << peer_log();
    std::this_thread::sleep_for(50ms);
  }
  std::vector<Step> steps = {
      step("sign in", sign_in_demo()),
      step("open", "await openChat(" + js(seed.direct_chat_id) + "); return true;"),
      step("send", "await send(" + js(message) + "); return true;"),
  };
  const int sender = run_program(steps);

  // The peer waits for the message as long as this test lets it: two minutes from the sender's end
  // (the message was sent by then, or never will be).
  int status = -1;
  for (auto end = std::chrono::steady_clock::now() + 120s; waitpid(peer, &status, WNOHANG) != peer;) {
    if (std::chrono::steady_clock::now() > end) FAIL() << "the peer program never saw the message:\n" << peer_log();
    std::this_thread::sleep_for(50ms);
  }
  reaper.reaped = true;
  SCOPED_TRACE(transcript(steps));
  EXPECT_EQ(sender, 0);
  EXPECT_EQ(steps[2].result, "true");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << peer_log();
  EXPECT_NE(peer_log().find("[  PASSED  ] 1 test"), std::string::npos) << peer_log();
}

// With notifications on and another chat shown, the answer of the automatic contact raises a desktop
// notification; a click on it brings the answer up in its chat, highlighted.
TEST_F(ConversationJourney, AClickOnTheNotificationOpensTheNewMessage) {
  test::NotificationServer server(temp_.path() / "notify-calls.log");
  ASSERT_TRUE(server.ready());
  const auto& seed = gateway_.seed();
  std::jthread clicker;
  std::vector<Step> steps = {
      step("sign in", sign_in_demo()),
      step("notifications on", R"JS(
button(t('settings')).click();
const option = await until('the notifications option', () => document.querySelector('.notification-option input'));
if (!option.checked) option.click();
button(t('chats')).click();
await until('the chat list', () => document.querySelector('[data-chat-row]'));
return option.checked;
)JS"),
      step("write and leave", "await openChat(" + js(seed.answering_chat_id) + ");\n"
                              "await send('Алиса, ты здесь?');\n"
                              "await openChat(" + js(seed.group_id) + ");\n"
                              "return true;"),
      step("click", "const chat = " + js(seed.answering_chat_id) + R"JS(;
const highlighted = await patiently('the answer, highlighted in its chat', () =>
  document.querySelector(`[data-chat-row="${chat}"][aria-current="true"]`) && pane()?.querySelector('article.bubble.highlighted'), 60);
return { mine: highlighted.classList.contains('mine'), newest: highlighted === bubbles().at(-1), text: text(highlighted) };
)JS",
           [&] {
             // Clicks the first notification once the server has shown it.
             clicker = std::jthread([&server] {
               for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
                 if (!server.notify_calls().empty()) {
                   test::NotificationServer::invoke_action(1, "default");
                   return;
                 }
                 std::this_thread::sleep_for(50ms);
               }
             });
           }),
  };
  ASSERT_EQ(run_program(steps), 0);
  SCOPED_TRACE(transcript(steps));
  EXPECT_EQ(steps[1].result, "true");
  EXPECT_EQ(steps[2].result, "true");
  ASSERT_FALSE(server.notify_calls().empty()) << "no notification was shown";
  EXPECT_NE(server.notify_calls()[0].find(R"("Вирк" "Новое сообщение")"), std::string::npos) << server.notify_calls()[0];
  const auto opened = parsed(steps[3]);
  ASSERT_TRUE(opened.is_object()) << steps[3].result;
  EXPECT_FALSE(opened.at("mine").as_bool());
  EXPECT_TRUE(opened.at("newest").as_bool());
}

// Pointer clicks that may go astray. A drawing keeps the page's buttons (they carry keys), a pressed one
// included, but it may move them: on a loaded machine the page can draw anew between the step that
// answers a button's point and the pointer's press there, and the click then reaches another element or
// none. `aim` waits until the page has not been drawn for a while, starts noting the next click and
// answers the point of a button; `astray` tells, once the release has come, that the click reached no
// button of that label, so a step can ask for the click again ({"retry": point}). A click that reached
// its button and had no effect is never made again.
constexpr const char* kPointerKit = R"JS(
const expectClick = () => {
  window.__pointer = { released: false, clicked: [] };
  if (window.__pointerNoted) return;
  window.__pointerNoted = true;
  document.addEventListener('mouseup', (event) => {
    if (event.isTrusted) window.__pointer.released = true;
  }, { capture: true });
  document.addEventListener('click', (event) => {
    if (!event.isTrusted) return;
    const target = event.target instanceof Element ? event.target : null;
    window.__pointer.clicked.push(target?.closest('button')?.getAttribute('aria-label') ?? target?.tagName ?? '?');
  }, { capture: true });
};
// A click is dispatched in its release's own task: by the next check, a click that came is noted.
const astray = (label) => Boolean(window.__pointer?.released) && !window.__pointer.clicked.includes(label);
const aim = async (label) => {
  await settle(600);
  expectClick();
  return centre(button(label, pane()));
};
const composerSays = () => [...pane().querySelectorAll('.thread-footer .status')].map((line) => line.textContent).join(' | ');
)JS";

// With PulseAudio's sine source as the system's default microphone, a voice note is recorded in the
// seeded chat by the composer's microphone button (a pointer click, as the button takes no other), sent,
// and played back in its dialog from what the gateway stored. Needs the private PulseAudio server of
// tests/with-pulse.sh; without it the test skips, except under CI, where it fails.
TEST_F(ConversationJourney, RecordsAndSendsAVoiceNoteFromTheMicrophone) {
  if (std::getenv("KIVRA_TEST_PULSE") == nullptr || !test::pactl("info")) {
    if (std::getenv("CI") != nullptr) FAIL() << "CI runs this test against PulseAudio (tests/with-pulse.sh)";
    GTEST_SKIP() << "needs the private PulseAudio server of tests/with-pulse.sh";
  }
  const auto module = test::pactl("load-module module-sine-source source_name=pane_voice rate=48000 frequency=440");
  ASSERT_TRUE(module && test::pactl("set-default-source pane_voice"));
  struct Unload {
    std::string module;
    ~Unload() { (void)test::pactl("unload-module " + module); }
  } unload{module->substr(0, module->find('\n'))};

  const auto& seed = gateway_.seed();
  // The first click of each kind is made at the point the step before answered; a further try only when
  // the step before asked for one, at its retry point.
  const auto click = [](const Step& at) { return [&at] { EXPECT_TRUE(test::click_window(at.result)) << at.result; }; };
  const auto retry = [](const Step& at) {
    return [&at] {
      const auto asked = parsed(at);
      if (asked.is_object() && asked.as_object().contains("retry")) {
        EXPECT_TRUE(test::click_window(serialize_compact(asked.at("retry")))) << at.result;
      }
    };
  };
  constexpr std::size_t kTries = 3;
  std::vector<Step> steps = {
      step("sign in", sign_in_demo()),
      step("open", "await openChat(" + js(seed.direct_chat_id) + ");\n" + kPointerKit +
                       "return await aim(t('startRecording'));"),
  };
  // Each try answers the point of the stop button once recording, or a retry when its click went astray;
  // a try after one that succeeded finds the recording and answers at once.
  for (std::size_t n = 0; n < kTries; ++n) {
    steps.push_back(step("record", std::string(kPointerKit) + R"JS(
const start = t('startRecording');
let state;
try {
  state = await until('the recording', () => (button(t('stopRecording'), pane()) ? 'recording' : astray(start) ? 'astray' : null));
} catch (failure) {
  throw new Error(failure.message + ' (the composer says: ' + composerSays() + '; clicks: ' + JSON.stringify(window.__pointer) + ')');
}
if (state === 'astray') return { retry: await aim(start) };
await sleep(1000);
return await aim(t('stopRecording'));
)JS"));
  }
  for (std::size_t n = 0; n < kTries; ++n) {
    steps.push_back(step("stop", std::string(kPointerKit) + R"JS(
const stop = t('stopRecording');
const clipInDraft = () => button(t('startRecording'), pane()) &&
  [...pane().querySelectorAll('.composer-context')].some((line) => line.textContent.includes(t('voice')));
const state = await until('the clip in the draft', () => (clipInDraft() ? 'clip' : astray(stop) ? 'astray' : null));
if (state === 'astray') return { retry: await aim(stop) };
return true;
)JS"));
  }
  steps.push_back(step("send", R"JS(
const clip = [...pane().querySelectorAll('.composer-context')].find((line) => line.textContent.includes(t('voice')));
pane().querySelector('.send-button').click();
const sent = await until('the sent voice note', () => {
  const newest = bubbles().at(-1);
  return newest?.classList.contains('mine') && button(t('voice'), newest) ? newest : null;
});
button(t('voice'), sent).click();
const audio = await until('the voice note in its dialog', () => document.querySelector('dialog[open] audio'));
await sleep(300);
return { clip: Boolean(clip), blob: audio.src.startsWith('blob:'), failed: Boolean(document.querySelector('dialog[open] .status.error')),
  composer: pane().querySelectorAll('.composer-context').length };
)JS"));
  const std::size_t first_record = 2;
  const std::size_t first_stop = first_record + kTries;
  const std::size_t send = first_stop + kTries;
  steps[first_record].before = click(steps[first_record - 1]);
  steps[first_stop].before = click(steps[first_stop - 1]);
  for (std::size_t n = 1; n < kTries; ++n) {
    steps[first_record + n].before = retry(steps[first_record + n - 1]);
    steps[first_stop + n].before = retry(steps[first_stop + n - 1]);
  }
  ASSERT_EQ(run_program(steps), 0);
  SCOPED_TRACE(transcript(steps));
  EXPECT_EQ(steps[0].result, "true");
  EXPECT_EQ(steps[send - 1].result, "true") << "the clip never reached the draft";
  EXPECT_EQ(steps[send].result, R"({"clip":true,"blob":true,"failed":false,"composer":0})");

  // The gateway received a WAV clip holding the tone, and a message in the chat carrying it.
  std::string clip;
  bool sent = false;
  for (const auto& request : gateway_.requests()) {
    if (request.method == "PUT" && request.path().starts_with("/v1/uploads/")) clip = request.body;
    if (request.method != "POST" || request.path() != "/v1/chats/" + seed.direct_chat_id + "/messages") continue;
    const auto body = parse_json(request.body);
    const auto* attachments = body && body->is_object() ? body->as_object().if_contains("attachments") : nullptr;
    if (attachments != nullptr && attachments->is_array() && attachments->as_array().size() == 1) {
      sent = attachments->as_array()[0].at("kind") == "voice";
    }
  }
  ASSERT_GT(clip.size(), 44u + 16000u) << "at least half a second of 16 kHz audio";
  EXPECT_TRUE(clip.starts_with("RIFF"));
  std::int64_t peak = 0;
  for (std::size_t at = 44; at + 1 < clip.size(); at += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(clip[at]) | (static_cast<unsigned char>(clip[at + 1]) << 8));
    peak = std::max<std::int64_t>(peak, std::abs(sample));
  }
  EXPECT_GT(peak, 1000) << "the clip is the tone, not silence";
  EXPECT_TRUE(sent) << "no message with the clip was sent";
}

}  // namespace
}  // namespace kivra::platform::linux_host
