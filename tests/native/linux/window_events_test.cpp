// The main window's own hooks in the real program and its real window (under tests/with-desktop.sh):
// another window taking the focus drops a voice recording, a download the page starts in the web view is
// refused before anything is written, the window's end stops the realtime link for good, and a session
// that ends without the page stopping its link ends the link with "signed_out".
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "program/desktop_program.h"
#include "support/program/desktop_journey.h"
#include "support/peers/fake_gateway.h"
#include "support/peers/fake_realtime_server.h"
#include "support/peers/pactl.h"
#include "support/fakes/temp_dir.h"
#include "support/peers/test_pki.h"

namespace kivra::platform::linux_host {
namespace {

using namespace std::chrono_literals;
using test::Step;

// An unsigned token of the shape the session reads (its claims are checked, its signature is not).
std::string token(std::string_view use) {
  const auto exp = static_cast<std::uint64_t>(std::time(nullptr)) + 3600;
  const std::string payload = R"({"sub":"usr_events","sid":"s1","iss":"https://id.example","token_use":")" +
                              std::string(use) + R"(","exp":)" + std::to_string(exp) + "}";
  return "eyJhbGciOiJub25lIn0." + encode_base64url(payload) + ".c2ln";
}

std::string login_reply() {
  return R"({"access_token":")" + token("access") + R"(","refresh_token":")" + token("refresh") +
         R"(","user":{"id":"usr_events"}})";
}

// Helpers of the steps, after the journey kit: a command's answer or its error code, signing in through
// the gateway_request the sign-in form sends, and the window's focus as the page sees it (the host sees
// a focus change before the web view does, so once the page agrees the program has reacted to it).
//
// The sign-in waits until the page's own start-up has ended: its restore_session, answered after the
// sign-in, would find the session just made, open the workspace and start the page's own realtime link
// and desktop context in place of the test's (which drops a recording armed meanwhile). The login view
// shows before that answer; the page asks for the gateway's health only after it, and the test's gateway
// marks the page then (`mark_start_up_ended`).
const char* const kEventsKit = R"JS(
const native = window.__KIVRA_INTERNALS__;
const answer = async (command, args) => {
  try { return { ok: await native.invoke(command, args) }; } catch (failure) { return { code: failure?.code ?? String(failure) }; }
};
const signIn = async () => {
  await until('the end of the start-up', () => window.__startUpEnded === true && view() === 'login' && idle());
  const login = await answer('gateway_request', { request: { operation: 'login',
    body: { identifier: 'events@example.com', password: 'p' } } });
  return login.ok?.status ?? login.code;
};
const focused = async () => {
  await answer('window_action', { action: 'restore' });
  await until('the window focused', () => document.hasFocus());
};
)JS";

Step step(std::string name, const std::string& body, std::function<void()> before = {}) {
  Step made = test::page_step(std::move(name), kEventsKit + body);
  made.before = std::move(before);
  return made;
}

// Called by the test's gateway when the page asks for the gateway's health, which the page does once
// its start-up's restore_session has been answered: marks the page (any thread).
void mark_start_up_ended() {
  g_idle_add(
      [](gpointer) -> gboolean {
        if (WebKitWebView* view = test::find_main_web_view()) {
          webkit_web_view_evaluate_javascript(view, "window.__startUpEnded = true;", -1, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// The gateway of the realtime window tests: it answers the page's health check (marking the page's
// start-up ended), a login with `login_reply` and a logout with 204, beside its realtime link.
test::FakeRealtimeServer::Options signing_in_realtime_gateway() {
  test::FakeRealtimeServer::Options options;
  options.http = [](const test::HttpExchange& request) {
    test::HttpAnswer reply;
    if (request.method == "GET" && request.target == "/healthz") {
      mark_start_up_ended();
      reply.status = 200;
      reply.json_body = R"({"status":"ok"})";
    }
    if (request.method == "POST" && request.target == "/v1/auth/login") {
      reply.status = 200;
      reply.json_body = login_reply();
    }
    if (request.method == "POST" && request.target == "/v1/auth/logout") {
      reply.status = 204;
      reply.json_body.clear();
    }
    return reply;
  };
  return options;
}

// Runs the whole program with `steps` driven in its page; `hooks` may add to what runs after setup and
// runs once the window is gone. Answers the program's exit status.
int run_with_hooks(std::vector<Step>& steps, program::ProgramHooks hooks) {
  std::unique_ptr<test::PageDriver> driver;
  auto extra = std::move(hooks.after_setup);
  hooks.after_setup = [&](GtkHost& host, const std::shared_ptr<NativeWindow>& window) {
    if (extra) extra(host, window);
    driver = std::make_unique<test::PageDriver>(host, window, steps);
    driver->start();
  };
  return program::run_desktop_program(hooks);
}

class WindowEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run through tests/with-desktop.sh)";
  }
  void TearDown() override { test::forget_gateway(); }

  test::TempDir temp_;
};

// ---------------------------------------------------------------------------------------------------
// Focus lost: a recording armed in the focused window is dropped as soon as another window takes the
// focus; stopping it once the window has the focus again finds nothing. The same arm and stop without
// the detour give a clip, so the refusal is the drop and not the set-up.

// Another toplevel window, given the focus by the window manager as a pager would ask for it.
class OtherWindow {
 public:
  OtherWindow() = default;
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;
  ~OtherWindow() { close(); }

  void show_and_activate() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Elsewhere");
    gtk_window_set_default_size(GTK_WINDOW(window_), 300, 200);
    gtk_widget_show_all(window_);
    // In the background: the main loop must go on running for the window to be mapped and focused.
    asked_ = std::system("timeout 60 xdotool search --sync --onlyvisible --name '^Elsewhere$' windowactivate "
                         ">/dev/null 2>&1 &") == 0;
  }
  void close() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    window_ = nullptr;
  }
  // Whether the window manager could be asked (xdotool started).
  [[nodiscard]] bool asked() const { return asked_; }

 private:
  GtkWidget* window_ = nullptr;
  bool asked_ = false;
};

TEST_F(WindowEvents, AnotherWindowTakingTheFocusDropsTheRecording) {
  if (std::getenv("KIVRA_TEST_PULSE") == nullptr || !test::pactl("info")) {
    if (std::getenv("CI") != nullptr) FAIL() << "CI runs this test against PulseAudio (tests/with-pulse.sh)";
    GTEST_SKIP() << "needs the private PulseAudio server of tests/with-pulse.sh";
  }
  const auto module = test::pactl("load-module module-sine-source source_name=focus_mic rate=48000 frequency=440");
  ASSERT_TRUE(module && test::pactl("set-default-source focus_mic"));
  struct Unload {
    std::string module;
    ~Unload() { (void)test::pactl("unload-module " + module); }
  } unload{module->substr(0, module->find('\n'))};

  test::FakeGateway gateway;
  test::prepare_user(temp_.path(), gateway.origin());
  gateway.route("GET", "/healthz", [](const test::RecordedRequest&) {
    mark_start_up_ended();
    return test::ScriptedReply::json(200, R"({"status":"ok"})");
  });
  gateway.route("POST", "/v1/auth/login", test::ScriptedReply::json(200, login_reply()));
  gateway.route("GET", "/v1/chats",
                test::ScriptedReply::json(200, R"({"conversations":[{"chat_id":"chat_focus","type":"group"}]})"));

  OtherWindow other;
  std::vector<Step> steps = {
      step("sign in", "const signedIn = await signIn();"
                      "await native.invoke('native_set_context', { context: { active_chat_id: 'chat_focus',"
                      "  voice_allowed: true, notifications_enabled: false, dialog_open: false } });"
                      "return signedIn;"),
      step("record without a detour",
           "await focused();"
           "const ticket = await answer('microphone_arm', { chatId: 'chat_focus' });"
           "if (!ticket.ok) return ticket;"
           "await sleep(300);"
           "const clip = await answer('microphone_stop', { recordingId: ticket.ok.recording_id });"
           "return clip.ok ? clip.ok.content_type : clip;"),
      step("arm", "await focused();"
                  "const ticket = await answer('microphone_arm', { chatId: 'chat_focus' });"
                  "window.__ticket = ticket.ok?.recording_id;"
                  "return ticket.ok ? 'armed' : ticket;"),
      step("another window takes the focus",
           "await until('the focus elsewhere', () => !document.hasFocus()); return document.hasFocus();",
           [&] { other.show_and_activate(); }),
      step("focus back, stop",
           "await focused();"
           "const clip = await answer('microphone_stop', { recordingId: window.__ticket });"
           "return clip.ok ? clip.ok.content_type : clip.code;",
           [&] { other.close(); }),
  };
  ASSERT_EQ(run_with_hooks(steps, {}), 0);
  SCOPED_TRACE(test::transcript(steps));
  EXPECT_TRUE(other.asked());
  EXPECT_EQ(steps[0].result, "200");
  EXPECT_EQ(steps[1].result, R"("audio/wav")");
  EXPECT_EQ(steps[2].result, R"("armed")");
  EXPECT_EQ(steps[3].result, "false");
  EXPECT_EQ(steps[4].result, R"("microphone_unavailable")");
}

// ---------------------------------------------------------------------------------------------------
// Downloads: links with a `download` attribute, clicked in the page. A link to one of the page's own
// files passes the navigation filter, so the web view really starts a download: the program cancels it
// as it starts, before its destination is decided. Links to content the page made itself (a blob: or a
// data: address) never become a download at all. Nothing is written anywhere.

// What the web view did with the downloads it started, watched from the test's own handlers (connected
// after the program's), each event as "<scheme of the download's address> <event>".
struct DownloadWatch {
  std::vector<std::string> events;  // main thread only

  void attach(WebKitWebView* view) {
    g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_started), this);
  }

  [[nodiscard]] std::vector<std::string> of_scheme(std::string_view scheme) const {
    std::vector<std::string> found;
    for (const auto& event : events) {
      if (event.starts_with(std::string(scheme) + ' ')) found.push_back(event.substr(scheme.size() + 1));
    }
    return found;
  }

  static void record(gpointer data, WebKitDownload* download, std::string event) {
    const gchar* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    const std::string address = uri != nullptr ? uri : "";
    static_cast<DownloadWatch*>(data)->events.push_back(address.substr(0, address.find(':')) + ' ' + event);
  }
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    record(data, download, "started");
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide), data);
    g_signal_connect(download, "created-destination", G_CALLBACK(on_created), data);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), data);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), data);
  }
  static gboolean on_decide(WebKitDownload* download, gchar*, gpointer data) {
    record(data, download, "destination");
    return FALSE;  // the web view's own choice goes ahead
  }
  static void on_created(WebKitDownload* download, gchar*, gpointer data) { record(data, download, "created"); }
  static void on_failed(WebKitDownload* download, GError* error, gpointer data) {
    const bool cancelled = error != nullptr && error->domain == WEBKIT_DOWNLOAD_ERROR &&
                           error->code == WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER;
    // Failing on its own (for example "The URL can't be shown") is not the program's refusal.
    record(data, download, cancelled ? "cancelled" : std::string("failed: ") + (error != nullptr ? error->message : ""));
  }
  static void on_finished(WebKitDownload* download, gpointer data) {
    record(data, download, "finished");
    // The page waits for this mark before the test looks.
    if (WebKitWebView* view = test::find_main_web_view()) {
      webkit_web_view_evaluate_javascript(view, "window.__downloadEnded = true;", -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  }
};

// Every file named `name` under `folder`.
std::vector<std::filesystem::path> files_named(const std::filesystem::path& folder, const std::string& name) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() == name) found.push_back(it->path());
  }
  return found;
}

TEST_F(WindowEvents, DownloadsThePageStartsAreRefusedBeforeAnythingIsWritten) {
  setenv("HOME", temp_.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (temp_.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (temp_.path() / "config").c_str(), 1);
  setenv("MSG_KIVRA_GATEWAY_ORIGIN", "https://127.0.0.1:9", 1);
  unsetenv("MSG_KIVRA_GATEWAY_CA_FILE");

  struct Case {
    std::string scheme;
    std::string address;  // a script expression
    std::string file;     // the name the link suggests
    std::vector<std::string> expected;
  };
  // The page's own file last: the page waits for its download to end, by which time the links before
  // it have long been decided.
  const std::vector<Case> cases = {
      {"blob", "URL.createObjectURL(new Blob(['made by the page'], { type: 'application/octet-stream' }))",
       "window-events-probe-blob.bin", {}},
      {"data", "'data:application/octet-stream;base64,AAAA'", "window-events-probe-data.bin", {}},
      {"kivra", "'/brand.png'", "window-events-probe-own.png", {"started", "cancelled", "finished"}},
  };
  std::vector<Step> steps;
  for (const auto& c : cases) {
    steps.push_back(step("download link to " + c.scheme,
                         "const link = document.createElement('a');"
                         "link.href = " + c.address + "; link.download = " + test::js(c.file) + ";"
                         "document.body.append(link); link.click(); await sleep(500);" +
                         (c.expected.empty() ? std::string() : "await until('the download ended', () => window.__downloadEnded);") +
                         "link.remove(); return location.pathname;"));
  }
  DownloadWatch watch;
  program::ProgramHooks hooks;
  hooks.after_setup = [&](GtkHost&, const std::shared_ptr<NativeWindow>&) { watch.attach(test::find_main_web_view()); };
  ASSERT_EQ(run_with_hooks(steps, std::move(hooks)), 0);
  SCOPED_TRACE(test::transcript(steps));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.scheme);
    EXPECT_EQ(steps[i].result, R"("/index.html")") << "the page stays where it was";
    EXPECT_EQ(watch.of_scheme(c.scheme), c.expected);
    // Nowhere the web view would have put it: the user's folders of this test, the process's own
    // download folder and home (GLib reads those once per process).
    EXPECT_EQ(files_named(temp_.path(), c.file), std::vector<std::filesystem::path>{});
    for (const char* folder : {g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir()}) {
      if (folder == nullptr) continue;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder) / c.file)) << folder;
    }
  }
  EXPECT_EQ(watch.events.size(), 3u) << "no download of any other kind";
}

// ---------------------------------------------------------------------------------------------------
// The window's end: the realtime link the page started is closed when the window goes, and no new link
// follows, while the rest of the program (its runtime) still runs.

TEST_F(WindowEvents, TheWindowsEndClosesTheRealtimeLinkForGood) {
  test::FakeRealtimeServer server(signing_in_realtime_gateway());
  test::prepare_user(temp_.path(), server.origin());

  std::vector<Step> steps = {
      step("sign in", "return await signIn();"),
      step("realtime link", R"JS(
const seen = [];
const channel = native.transformCallback((frame) => {
  const message = frame.message;
  if (!message) return;
  seen.push(message.kind === 'status' ? message.state : message.kind);
  if (message.kind === 'reconcile') native.invoke('realtime_ready', { epoch: message.epoch }).catch(() => {});
});
await native.invoke('realtime_start', { onEvent: '__CHANNEL__:' + channel });
await until('the link connected', () => seen.includes('connected'));
return seen;
)JS"),
  };
  // Once the window is gone (the driver closes it after the steps) and before the runtime ends.
  bool closed = false;
  std::size_t links_after = 0;
  program::ProgramHooks hooks;
  hooks.before_runtime_stops = [&] {
    const auto peer = server.wait_for_peer(0, 0ms);
    closed = peer && peer->wait_until_gone(60s);
    // A live task would connect again after its first back-off (a fraction of a second).
    std::this_thread::sleep_for(2s);
    links_after = server.upgrade_count();
  };
  ASSERT_EQ(run_with_hooks(steps, std::move(hooks)), 0);
  SCOPED_TRACE(test::transcript(steps));
  EXPECT_EQ(steps[0].result, "200");
  EXPECT_EQ(steps[1].result, R"(["reconcile","connected"])");
  EXPECT_TRUE(closed) << "the link is still open after the window went";
  EXPECT_EQ(links_after, 1u) << "the link was opened again";
}

// ---------------------------------------------------------------------------------------------------
// A page's end: what an unloaded page started ends with it, and a later page (whose callbacks are
// numbered from 1 again) is given nothing meant for the page before it. The pages here are a local
// page other than the messenger's, so that no page of the test's starts a link of its own.

// Starts a realtime link through the page's own channel reader, confirms every epoch and waits for
// "connected"; window.__seen collects what the reader hands on ("reconcile", statuses, "event <order>").
const char* const kStartLink = R"JS(
const { channel } = await import('/integrations/realtime.js');
window.__seen = [];
const link = channel((message) => {
  window.__seen.push(message.kind === 'status' ? message.state
    : message.kind === 'event' ? 'event ' + message.order : message.kind);
  if (message.kind === 'reconcile') native.invoke('realtime_ready', { epoch: message.epoch }).catch(() => {});
});
await native.invoke('realtime_start', { onEvent: link.argument });
await until('the link connected', () => window.__seen.includes('connected'));
)JS";

// Waits until the page shown is the page at `path`, fully loaded.
std::string on_page(const std::string& path) {
  return "await until('the page " + path + "', () => location.pathname === " + test::js(path) +
         " && document.readyState === 'complete');";
}

std::string event_frame(int n) {
  return R"({"type":"message.created","chat_id":"chat_pages","message_id":"m)" + std::to_string(n) + R"(","n":)" +
         std::to_string(n) + "}";
}

TEST_F(WindowEvents, AReloadedPageStartsARealtimeLinkThatGetsEveryEvent) {
  test::FakeRealtimeServer server(signing_in_realtime_gateway());
  test::prepare_user(temp_.path(), server.origin());

  constexpr int kEvents = 5;
  const std::string page = "/brand.png";
  bool first_link_closed = false;
  std::thread events;
  std::vector<Step> steps = {
      step("sign in", "return await signIn();"),
      step("leave the messenger", "location.href = " + test::js(page) + "; await new Promise(() => {});"),
      // The first page's link, with two events.
      step("first link", on_page(page) + kStartLink +
                             "await until('two events', () => window.__seen.includes('event 2'));"
                             "return window.__seen;",
           [&] {
             events = std::thread([&] {
               if (auto peer = server.wait_for_peer(0)) {
                 for (int n = 1; n <= 2; ++n) peer->send_text(event_frame(n));
               }
             });
           }),
      step("reload", "location.reload(); await new Promise(() => {});",
           [&] {
             if (events.joinable()) events.join();
           }),
      // The reloaded page: the first page's link is gone before the new page starts its own.
      step("second link", on_page(page) + kStartLink +
                              "await until('every event', () => window.__seen.includes('event " +
                              std::to_string(kEvents) + "'));"
                              "return window.__seen;",
           [&] {
             const auto first = server.wait_for_peer(0, 0ms);
             first_link_closed = first && first->wait_until_gone(20s);
             events = std::thread([&] {
               if (auto peer = server.wait_for_peer(1)) {
                 for (int n = 1; n <= kEvents; ++n) peer->send_text(event_frame(n));
               }
             });
           }),
  };
  ASSERT_EQ(run_with_hooks(steps, {}), 0);
  if (events.joinable()) events.join();
  SCOPED_TRACE(test::transcript(steps));
  EXPECT_EQ(steps[0].result, "200");
  EXPECT_EQ(steps[2].result, R"(["reconcile","connected","event 1","event 2"])");
  EXPECT_TRUE(first_link_closed) << "the unloaded page's link was still open";
  EXPECT_EQ(steps[4].result, R"(["reconcile","connected","event 1","event 2","event 3","event 4","event 5"])");
  EXPECT_EQ(server.upgrade_count(), 2u);
}

// A session that ends while the page's realtime link runs, with no stop from the page: the link reports
// "signed_out" as its last message, then the channel closes.

TEST_F(WindowEvents, ASignOutWithoutAStopEndsTheLinkWithSignedOut) {
  test::FakeRealtimeServer server(signing_in_realtime_gateway());
  test::prepare_user(temp_.path(), server.origin());

  std::vector<Step> steps = {
      step("sign in", "return await signIn();"),
      step("realtime link, then sign-out", R"JS(
const seen = [];
const channel = native.transformCallback((frame) => {
  if (frame.end) seen.push('end');
  const message = frame.message;
  if (!message) return;
  seen.push(message.kind === 'status' ? message.state : message.kind);
  if (message.kind === 'reconcile') native.invoke('realtime_ready', { epoch: message.epoch }).catch(() => {});
});
await native.invoke('realtime_start', { onEvent: '__CHANNEL__:' + channel });
await until('the link connected', () => seen.includes('connected'));
const logout = await answer('gateway_request', { request: { operation: 'logout' } });
await until('the closing frame', () => seen.includes('end'));
return { logout: logout.ok?.status ?? logout.code, seen };
)JS"),
  };
  ASSERT_EQ(run_with_hooks(steps, {}), 0);
  SCOPED_TRACE(test::transcript(steps));
  EXPECT_EQ(steps[0].result, "200");
  EXPECT_EQ(steps[1].result, R"({"logout":204,"seen":["reconcile","connected","signed_out","end"]})");
}

}  // namespace
}  // namespace kivra::platform::linux_host
