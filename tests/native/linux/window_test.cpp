// The real program in a real window: the GTK host, the WebKit web view, the packaged page and the command
// surface, driven from inside the page. Needs a display (tests/with-desktop.sh provides Xvfb, openbox and
// a private D-Bus session).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "integrations/realtime/event_channel.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/memory_release.h"
#include "platform/linux/reply.h"
#include "platform/linux/webview_host.h"
#include "platform/linux/window.h"
#include "program/desktop_program.h"
#include "support/peers/fake_gateway.h"
#include "support/program/page_driver.h"
#include "support/fakes/temp_dir.h"
#include "support/peers/test_pki.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's runtime: drains the quarantine of freed blocks and gives free memory back.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace kivra::platform::linux_host {
namespace {

using test::run_program;
using test::Step;

class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run through tests/with-desktop.sh)";
    setenv("HOME", temp_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (temp_.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp_.path() / "config").c_str(), 1);
  }

  test::TempDir temp_;
};

const char* const kInvoke = "const i = window.__KIVRA_INTERNALS__; ";

// The page the main window shows now, as the host numbers page loads for the invocations they send.
std::uint64_t page_load_of(const std::shared_ptr<NativeWindow>& window) {
  return std::dynamic_pointer_cast<LinuxWindow>(window)->page_load();
}

// The program's own resident memory (the proportional set size of its anonymous memory, in KiB; shared
// libraries are left out, their share moves with whatever else maps them) once the allocator has given
// back what was freed (glibc's free pages, or AddressSanitizer's quarantine of freed blocks): the memory
// the program still uses.
long resident_in_use_kib() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#else
  malloc_trim(0);
#endif
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss_Anon:")) return std::stol(line.substr(9));
  }
  return -1;
}

// Waits, two minutes at most, until `ended()` is true: a channel's frames are read once its closing
// frame has come, however long a loaded machine takes to deliver them.
const char* const kUntilEnded =
    "const untilEnded = async (ended) => {"
    "  for (const end = Date.now() + 120000; !ended(); await new Promise((r) => setTimeout(r, 20))) {"
    "    if (Date.now() > end) throw new Error('no closing frame');"
    "  }"
    "};";

// The focus state another thread reads is, after every focus signal the host hands the window, the
// answer the main thread itself gives; a window not yet attached or gone counts as gone, and stays gone
// whatever focus signal comes after its end.
TEST(WindowFocusSnapshot, AgreesWithTheMainThreadsAnswerAfterEverySignal) {
  if (std::getenv("DISPLAY") == nullptr || gtk_init_check(nullptr, nullptr) == FALSE) {
    GTEST_SKIP() << "needs a display (run through tests/with-desktop.sh)";
  }
  struct Unused final : MainThread {
    void post(std::function<void()>) override {}
    [[nodiscard]] bool on_main_thread() const override { return true; }
  } main;
  const auto window = std::make_shared<LinuxWindow>("main", main);
  const auto from_another_thread = [&] { return std::async(std::launch::async, [&] { return window->focus_snapshot(); }).get(); };
  EXPECT_EQ(from_another_thread(), std::nullopt) << "not attached";
  GtkWidget* toplevel = gtk_offscreen_window_new();
  struct Step {
    const char* name;
    std::function<void()> signal;
    std::optional<bool> expected;
  };
  const Step steps[] = {
      {"attached", [&] { window->attach(toplevel, nullptr); }, false},
      {"focus in", [&] { window->on_focus(true); }, true},
      {"focus out", [&] { window->on_focus(false); }, false},
      {"focus in again", [&] { window->on_focus(true); }, true},
      {"destroyed while focused", [&] { window->on_destroyed(); }, std::nullopt},
      {"a focus signal after the end", [&] { window->on_focus(true); }, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.signal();
    EXPECT_EQ(window->is_focused(), step.expected);
    EXPECT_EQ(from_another_thread(), step.expected);
  }
  gtk_widget_destroy(toplevel);
}

TEST_F(RealWindow, PageReachesNativeCommandsThroughTheBridgeAndNothingElse) {
  setenv("MSG_KIVRA_GATEWAY_ORIGIN", "https://127.0.0.1:9", 1);
  unsetenv("MSG_KIVRA_GATEWAY_CA_FILE");
  std::vector<Step> steps = {
      {"title", "return document.title;", ""},
      {"status", std::string(kInvoke) + "return await i.invoke('desktop_status');", ""},
      {"not granted",
       std::string(kInvoke) + "try { await i.invoke('plugin:shell|open', {}); return 'resolved'; } catch (e) { return e; }", ""},
      {"bad args",
       std::string(kInvoke) + "try { await i.invoke('realtime_ready', {epoch: 1.5}); return 'resolved'; } catch (e) { return e; }", ""},
      {"stale epoch",
       std::string(kInvoke) + "try { await i.invoke('realtime_ready', {epoch: 7}); return 'resolved'; } catch (e) { return e; }", ""},
      {"maximize", std::string(kInvoke) + "return await i.invoke('window_action', {action: 'toggle_maximize'});", ""},
      {"unmaximize", std::string(kInvoke) + "return await i.invoke('window_action', {action: {toggle_maximize: null}});", ""},
      {"window.open", "const w = window.open('kivra://kivra.localhost/index.html', '_blank'); return w === null;", ""},
      {"navigate away",
       "location.href = 'https://example.com/'; await new Promise((r) => setTimeout(r, 700)); return location.href;", ""},
      {"inline script",
       "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;'; document.head.append(s);"
       "await new Promise((r) => setTimeout(r, 50)); return window.__inlineRan === true;", ""},
      {"network",
       "try { await fetch('https://127.0.0.1:9/healthz'); return 'fetched'; } catch (e) { return 'blocked'; }", ""},
      {"asset type", "const r = await fetch('/messenger.css'); return r.headers.get('content-type');", ""},
      {"notification permission", "return await Notification.requestPermission();", ""},
  };
  ASSERT_EQ(run_program(steps), 0);
  EXPECT_EQ(steps[0].result, "\"Вирк\"");
  EXPECT_TRUE(steps[1].result.starts_with(R"({"gateway_configured":true,"realm":"origin-)")) << steps[1].result;
  EXPECT_TRUE(steps[1].result.ends_with(R"(","session":null})")) << steps[1].result;
  EXPECT_EQ(steps[2].result, "\"Command plugin:shell|open not allowed by ACL\"");
  EXPECT_TRUE(steps[3].result.starts_with("\"invalid args `epoch` for command `realtime_ready`")) << steps[3].result;
  EXPECT_EQ(steps[4].result, R"({"code":"realtime_scope_changed"})");
  EXPECT_EQ(steps[5].result, R"({"maximized":true})");
  EXPECT_EQ(steps[6].result, R"({"maximized":false})");
  EXPECT_EQ(steps[7].result, "true");
  EXPECT_EQ(steps[8].result, "\"kivra://kivra.localhost/index.html\"");
  EXPECT_EQ(steps[9].result, "false");
  EXPECT_EQ(steps[10].result, "\"blocked\"");
  EXPECT_EQ(steps[11].result, "\"text/css\"");
  EXPECT_EQ(steps[12].result, "\"denied\"");
}

// A json success travels to the page as the UTF-8 bytes of its text, not as a JavaScript string; the
// page must receive the same values (Cyrillic, escapes, keys in ascending order, token keys gone),
// small and large (over 1 MiB: read by the page in pieces), and several replies in flight at once each
// their own. A piece ends where a character ends: replies whose first piece would end inside a
// character of 2, 3 or 4 bytes (a run of one character, shifted by one byte after another so that the
// piece's end falls on each of its bytes) arrive whole.
TEST_F(RealWindow, GatewayRepliesReachThePageAsTheSameValues) {
  test::FakeGateway gateway;
  const auto ca_file = temp_.path() / "gateway-ca.pem";
  std::ofstream(ca_file) << test::shared_test_pki().ca.certificate_pem;
  setenv("MSG_KIVRA_GATEWAY_ORIGIN", gateway.origin().c_str(), 1);
  setenv("MSG_KIVRA_GATEWAY_CA_FILE", ca_file.c_str(), 1);
  const std::string small = R"({"sent":true,"note":"Привет, \"мир\"\n","access_token":"t","a":{"z":1,"b":[1.5,null]}})";
  std::string large = R"({"items":[)";
  for (int k = 0; k < 40000; ++k) {
    large += (k > 0 ? "," : "") + std::string(R"({"title":"Беседа )") + std::to_string(k) + R"(","id":)" +
             std::to_string(k) + R"(,"refresh_token":"r"})";
  }
  large += "]}";
  gateway.route("POST", "/v1/auth/register/resend", test::ScriptedReply::json(200, small));
  gateway.route("POST", "/v1/auth/password-recovery/request", test::ScriptedReply::json(200, large));
  // Answers {"text": padding, then the character over the first piece's end}; the request names both.
  constexpr std::size_t kRun = PendingTexts::kPiece + 4096;
  gateway.route("POST", "/v1/auth/password-recovery/confirm", [](const test::RecordedRequest& request) {
    const boost::json::object asked = boost::json::parse(request.body).as_object();
    const std::string character(asked.at("password").as_string());
    std::string text(asked.at("token").as_string());
    for (std::size_t k = kRun / character.size(); k > 0; --k) text += character;
    return test::ScriptedReply::json(200, R"({"text":")" + text + R"("})");
  });
  const std::string resend =
      "i.invoke('gateway_request', {request: {operation: 'registration_resend', body: {email: 'a@b'}}})";
  const std::string recovery =
      "i.invoke('gateway_request', {request: {operation: 'recovery_start', body: {email: 'a@b'}}})";
  std::vector<Step> steps = {
      {"small", std::string(kInvoke) + "return await " + resend + ";", ""},
      {"large, with a small one beside it",
       std::string(kInvoke) + "const [l, s] = await Promise.all([" + recovery + ", " + resend + "]);" +
           "const items = l.body.items; return {status: l.status, count: items.length, first: items[0], " +
           "last: items[items.length - 1], keys: Object.keys(items[1]).join(), small: s.body.note};",
       ""},
      {"a piece's end inside a character",
       std::string(kInvoke) + "const seen = [];"
           "for (const character of ['ж', 'ご', '😀']) {"
           "  const width = new TextEncoder().encode(character).length;"
           "  const count = Math.floor(" + std::to_string(kRun) + " / width);"
           "  for (let shift = 1; shift <= width; shift += 1) {"
           "    const padding = 'x'.repeat(shift);"
           "    let outcome = 'whole';"
           "    try {"
           "      const r = await i.invoke('gateway_request', {request: {operation: 'recovery_complete',"
           "                               body: {token: padding, password: character}}});"
           "      if (r.body.text !== padding + character.repeat(count)) outcome = 'changed to ' + r.body.text.length + ' units';"
           "    } catch (e) { outcome = String(e); }"
           "    seen.push(width + ' bytes, shifted ' + shift + ': ' + outcome);"
           "  }"
           "}"
           "return seen;",
       ""},
  };
  ASSERT_EQ(run_program(steps), 0);
  EXPECT_EQ(steps[0].result, R"({"status":200,"body":{"a":{"b":[1.5,null],"z":1},"note":"Привет, \"мир\"\n","sent":true}})");
  EXPECT_EQ(steps[1].result, R"({"status":200,"count":40000,"first":{"id":0,"title":"Беседа 0"},)"
                             R"("last":{"id":39999,"title":"Беседа 39999"},"keys":"id,title","small":"Привет, \"мир\"\n"})");
  EXPECT_EQ(steps[2].result, R"(["2 bytes, shifted 1: whole","2 bytes, shifted 2: whole",)"
                             R"("3 bytes, shifted 1: whole","3 bytes, shifted 2: whole","3 bytes, shifted 3: whole",)"
                             R"("4 bytes, shifted 1: whole","4 bytes, shifted 2: whole","4 bytes, shifted 3: whole",)"
                             R"("4 bytes, shifted 4: whole"])");
}

// Answers every command in place of the program with text that is not UTF-8, which no command of the
// program writes: "fail" rejects it with that text, any other command resolves to it.
struct AnswersNotUtf8 {
  MainThread* main = nullptr;
  MemoryRelease memory;
  PendingTexts texts;

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<AnswersNotUtf8*>(data);
    LinuxReply answer(*self->main, self->memory, self->texts, reply);
    const TextPtr text(jsc_value_to_string(message));
    if (boost::json::parse(text.get()).as_object().at("cmd").as_string() == "fail") {
      answer.reject_text("not UTF-8: \xff\xfe");
    } else {
      answer.resolve(boost::json::value("not UTF-8: \xff\xfe"));
    }
    return TRUE;
  }
};

// The host's answer reaches the page as the host gave it, and only the host's answer is read as one.
// Text that is not UTF-8 arrives with its faults replaced, as the error a command failed with or as the
// value it gave (the program's own handler is held back and a handler of the test's answers instead).
// A rejection WebKit makes itself (its handler is gone once the program's is unregistered) reaches the
// caller as it is, not read as the text of an answer.
TEST_F(RealWindow, OnlyTheHostsAnswerIsReadAsOneAndItsTextArrivesAsUtf8) {
  setenv("MSG_KIVRA_GATEWAY_ORIGIN", "https://127.0.0.1:9", 1);
  unsetenv("MSG_KIVRA_GATEWAY_CA_FILE");
  AnswersNotUtf8 answers;
  WebKitUserContentManager* content = nullptr;
  const std::string outcome =
      "const outcome = (call) => call.then((value) => ({value}), (e) => (typeof e === 'string' ? {error: e}"
      "    : {thrown: Object.prototype.toString.call(e), name: e.name}));";
  std::vector<Step> steps = {
      {"text that is not UTF-8",
       std::string(kInvoke) + outcome + "return [await outcome(i.invoke('fail')), await outcome(i.invoke('succeed'))];", "",
       [&] {
         content = webkit_web_view_get_user_content_manager(test::find_main_web_view());
         // The program's handler of the command messages is held back (found by its signal and detail:
         // blocking by a match needs its function or data).
         const auto match =
             static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DETAIL | G_SIGNAL_MATCH_UNBLOCKED);
         const guint signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
         const GQuark detail = g_quark_from_static_string("kivra");
         while (const gulong held = g_signal_handler_find(content, match, signal, detail, nullptr, nullptr, nullptr)) {
           g_signal_handler_block(content, held);
         }
         g_signal_connect(content, "script-message-with-reply-received::kivra", G_CALLBACK(AnswersNotUtf8::on_message),
                          &answers);
       }},
      {"WebKit's own rejection", std::string(kInvoke) + outcome + "return await outcome(i.invoke('desktop_status'));", "",
       [&] { webkit_user_content_manager_unregister_script_message_handler(content, "kivra"); }},
  };
  ASSERT_EQ(run_program(steps, [&](GtkHost& host, const auto&) { answers.main = &host.main_thread(); }), 0);
  EXPECT_EQ(steps[0].result, "[{\"error\":\"not UTF-8: \uFFFD\uFFFD\"},{\"value\":\"not UTF-8: \uFFFD\uFFFD\"}]");
  EXPECT_EQ(steps[1].result, R"({"thrown":"[object DOMException]","name":"InvalidAccessError"})");
}

TEST_F(RealWindow, UnusableOriginStillOpensTheWindowUnconfigured) {
  setenv("MSG_KIVRA_GATEWAY_ORIGIN", "", 1);
  std::vector<Step> steps = {
      {"status", std::string(kInvoke) + "return await i.invoke('desktop_status');", ""},
      {"gateway", std::string(kInvoke) +
                      "try { await i.invoke('restore_session'); return 'resolved'; } catch (e) { return e; }", ""},
  };
  ASSERT_EQ(run_program(steps), 0);
  EXPECT_EQ(steps[0].result, R"({"gateway_configured":false,"realm":null,"session":null})");
  EXPECT_EQ(steps[1].result, R"({"code":"gateway_configuration_invalid"})");
  const auto app_data = temp_.path() / "data" / "ru.tovin.messenger.virk";
  EXPECT_TRUE(std::filesystem::is_directory(app_data / "native-webviews" / "unconfigured"));
}

TEST_F(RealWindow, ChannelFramesReachThePageCallbackInOrderWithTheClosingFrame) {
  setenv("MSG_KIVRA_GATEWAY_ORIGIN", "https://127.0.0.1:9", 1);
  GtkHost* host = nullptr;
  std::shared_ptr<NativeWindow> window;
  std::vector<Step> steps = {
      {"register",
       "window.__frames = []; return window.__KIVRA_INTERNALS__.transformCallback((f) => window.__frames.push(f));", ""},
      {"collect", std::string(kUntilEnded) + "await untilEnded(() => window.__frames.some((f) => f.end)); return window.__frames;", "",
       [&] {
         // The page's first callback id is 1; two messages, then the last holder lets the channel go.
         auto channel = std::make_shared<integrations::EventChannel>(host->channels().open(window, page_load_of(window), 1));
         EXPECT_TRUE(channel->send(boost::json::value("first")));
         EXPECT_TRUE(channel->send(boost::json::object{{"kind", "status"}}));
       }},
      // Texts that a page script could mistake for its own syntax arrive as they were sent, a
      // "__proto__" key is an ordinary member of the event, and bytes that are not UTF-8 arrive as
      // replacement characters without taking the other frames of their delivery with them.
      {"awkward texts", "window.__frames = []; return window.__KIVRA_INTERNALS__.transformCallback((f) => window.__frames.push(f));", ""},
      {"collect awkward",
       std::string(kUntilEnded) + "await untilEnded(() => window.__frames.some((f) => f.end));"
       "return window.__frames.map((f) => f.message);", "",
       [&] {
         auto channel = std::make_shared<integrations::EventChannel>(host->channels().open(window, page_load_of(window), 2));
         EXPECT_TRUE(channel->send(boost::json::value("it's \\ \"quoted\"\n\u2028\u2029 </script>")));
         EXPECT_TRUE(channel->send(boost::json::parse(R"({"__proto__":{"polluted":true},"x":1})")));
         EXPECT_TRUE(channel->send(boost::json::value("not UTF-8: \xff\xfe")));
       }},
      // More frames than one delivery carries arrive complete and in order.
      {"many",
       "window.__seen = []; window.__seenEnd = false;"
       "return window.__KIVRA_INTERNALS__.transformCallback((f) => { window.__seen.push(f.index); if (f.end) window.__seenEnd = true; });",
       ""},
      {"collect many",
       std::string(kUntilEnded) + "await untilEnded(() => window.__seenEnd);"
       "return [window.__seen.length, window.__seen.every((v, k) => v === k), ({}).polluted === undefined];", "",
       [&] {
         auto channel = std::make_shared<integrations::EventChannel>(host->channels().open(window, page_load_of(window), 3));
         const std::string padding(200, 'p');
         for (int k = 0; k < 3000; ++k) EXPECT_TRUE(channel->send(boost::json::object{{"k", k}, {"padding", padding}}));
       }},
  };
  ASSERT_EQ(run_program(steps, [&](GtkHost& h, const std::shared_ptr<NativeWindow>& w) {
              host = &h;
              window = w;
            }),
            0);
  EXPECT_EQ(steps[0].result, "1");
  EXPECT_EQ(steps[1].result,
            R"([{"index":0,"message":"first"},{"index":1,"message":{"kind":"status"}},{"index":2,"end":true}])");
  EXPECT_EQ(steps[3].result,
            "[\"it's \\\\ \\\"quoted\\\"\\n\u2028\u2029 </script>\",{\"__proto__\":{\"polluted\":true},\"x\":1},"
            "\"not UTF-8: \uFFFD\uFFFD\",null]");
  EXPECT_EQ(steps[5].result, "[3001,true,true]");  // 3000 messages and the closing frame
}

// A channel belongs to the page load that opened it. The page after a reload numbers its callbacks from
// 1 again; the old page's channel to its callback 1 reaches nothing there, refuses what it is given, and
// its closing frame goes nowhere, while a channel the new page opens works as before.
TEST_F(RealWindow, ChannelFramesNeverReachAPageLoadedAfterTheOneThatOpenedTheChannel) {
  setenv("MSG_KIVRA_GATEWAY_ORIGIN", "https://127.0.0.1:9", 1);
  GtkHost* host = nullptr;
  std::shared_ptr<NativeWindow> window;
  std::shared_ptr<integrations::EventChannel> old_channel;
  bool old_channel_sent = true;
  std::vector<Step> steps = {
      {"register", "return window.__KIVRA_INTERNALS__.transformCallback(() => {});", ""},
      {"reload", "location.reload(); await new Promise(() => {});", "",
       [&] {
         old_channel =
             std::make_shared<integrations::EventChannel>(host->channels().open(window, page_load_of(window), 1));
       }},
      {"register again",
       "for (let k = 0; k < 2400 && document.readyState !== 'complete'; k += 1) await new Promise((r) => setTimeout(r, 25));"
       "window.__frames = []; return window.__KIVRA_INTERNALS__.transformCallback((f) => window.__frames.push(f));", ""},
      {"collect",
       "for (let k = 0; k < 2400 && window.__frames.length < 2; k += 1) await new Promise((r) => setTimeout(r, 25));"
       "return window.__frames;", "",
       [&] {
         // The old page's channel first, then the new page's: what the old one sent would come first.
         old_channel_sent = old_channel->send(boost::json::value("for the old page"));
         old_channel.reset();
         auto channel = std::make_shared<integrations::EventChannel>(host->channels().open(window, page_load_of(window), 1));
         EXPECT_TRUE(channel->send(boost::json::value("for the new page")));
       }},
  };
  ASSERT_EQ(run_program(steps, [&](GtkHost& h, const std::shared_ptr<NativeWindow>& w) {
              host = &h;
              window = w;
            }),
            0);
  EXPECT_EQ(steps[0].result, "1");
  EXPECT_EQ(steps[2].result, "1");
  EXPECT_FALSE(old_channel_sent);
  EXPECT_EQ(steps[3].result, R"([{"index":0,"message":"for the new page"},{"index":1,"end":true}])");
}

// Starting the page frees a few MiB of heap between blocks still in use; once the page has loaded and the
// loop has been quiet for a moment, that memory is handed back, once, without waiting for further input.
TEST_F(RealWindow, HandsTheHeapBackOnceThePageHasLoaded) {
  setenv("MSG_KIVRA_GATEWAY_ORIGIN", "https://127.0.0.1:9", 1);
  // Polls the host's count on the main thread and tells the page the first count above zero.
  struct Watch {
    GtkHost* host = nullptr;
    guint source = 0;
  } watch;
  const auto poll = [](gpointer data) -> gboolean {
    auto* watching = static_cast<Watch*>(data);
    const std::size_t releases = watching->host->memory_releases();
    if (releases == 0) return G_SOURCE_CONTINUE;
    watching->host->run_page_script("window.__released = " + std::to_string(releases) + "; return true;",
                                    [](std::string) {});
    watching->source = 0;
    return G_SOURCE_REMOVE;
  };
  std::vector<Step> steps = {
      {"released",
       "for (const end = Date.now() + 120000; window.__released === undefined;"
       " await new Promise((r) => setTimeout(r, 50))) { if (Date.now() > end) return 'never'; }"
       " return window.__released;",
       ""},
  };
  const int status = run_program(steps, [&](GtkHost& host, const std::shared_ptr<NativeWindow>&) {
    watch.host = &host;
    watch.source = g_timeout_add(50, poll, &watch);
  });
  if (watch.source != 0) g_source_remove(watch.source);  // the host is gone with the program
  ASSERT_EQ(status, 0);
  EXPECT_EQ(steps[0].result, "1");
}

// Frames the page has taken leave nothing behind in the program: after a few hundred deliveries of
// 256 KiB each (the most one delivery carries), the memory the program uses is back where it was.
TEST_F(RealWindow, DeliveredChannelFramesLeaveNoMemoryBehind) {
  setenv("MSG_KIVRA_GATEWAY_ORIGIN", "https://127.0.0.1:9", 1);
  constexpr int kWarmUp = 20;
  constexpr int kDeliveries = 300;
  constexpr long kDeliveryKib = 256;
  GtkHost* host = nullptr;
  std::shared_ptr<NativeWindow> window;
  std::shared_ptr<integrations::EventChannel> channel;
  // One message fills a delivery: two of them never go together.
  const boost::json::value message(std::string(kDeliveryKib * 1024 - 64, 'm'));
  const auto send = [&](int count) {
    for (int k = 0; k < count; ++k) ASSERT_TRUE(channel->send(message));
  };
  // The page counts what it is given and keeps none of it; the step waits (bounded) for the count.
  const auto counted = [](int count) {
    return "for (let k = 0; k < 4800 && window.__count < " + std::to_string(count) +
           "; k += 1) await new Promise((r) => setTimeout(r, 25)); return window.__count;";
  };
  long before = 0;
  long after = 0;
  std::vector<Step> steps = {
      {"register",
       "window.__count = 0; return window.__KIVRA_INTERNALS__.transformCallback((f) => {"
       " if (f.message !== undefined) window.__count += 1; });", ""},
      // The first deliveries set up what every later one reuses.
      {"warm up", counted(kWarmUp), "",
       [&] {
         channel = std::make_shared<integrations::EventChannel>(host->channels().open(window, page_load_of(window), 1));
         send(kWarmUp);
       }},
      {"deliveries", counted(kWarmUp + kDeliveries), "",
       [&] {
         before = resident_in_use_kib();
         send(kDeliveries);
       }},
      {"measure", "return window.__count;", "", [&] { after = resident_in_use_kib(); }},
  };
  ASSERT_EQ(run_program(steps, [&](GtkHost& h, const std::shared_ptr<NativeWindow>& w) {
              host = &h;
              window = w;
            }),
            0);
  EXPECT_EQ(steps[0].result, "1");
  ASSERT_EQ(steps[2].result, std::to_string(kWarmUp + kDeliveries));
  ASSERT_GT(before, 0);
  // Each delivery that stayed would add its 256 KiB: a quarter of them is far more than any noise.
  EXPECT_LT(after - before, kDeliveries * kDeliveryKib / 4)
      << "anonymous PSS " << before << " KiB before " << kDeliveries << " deliveries, " << after << " KiB after";
  std::printf("program anonymous PSS in use: %ld KiB before %d deliveries of %ld KiB, %ld KiB after\n", before, kDeliveries,
              kDeliveryKib, after);
}

}  // namespace
}  // namespace kivra::platform::linux_host
