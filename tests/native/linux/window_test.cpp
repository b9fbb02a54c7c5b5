// The real program in a real window: the GTK host, the WebKit web view, the packaged page and the command
// surface, driven from inside the page. Needs a display (tests/with-desktop.sh provides Xvfb, openbox and
// a private D-Bus session).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integrations/event_channel.h"
#include "platform/linux/webview_host.h"
#include "program/desktop_program.h"
#include "support/page_driver.h"
#include "support/temp_dir.h"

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

// Waits, two minutes at most, until `ended()` is true: a channel's frames are read once its closing
// frame has come, however long a loaded machine takes to deliver them.
const char* const kUntilEnded =
    "const untilEnded = async (ended) => {"
    "  for (const end = Date.now() + 120000; !ended(); await new Promise((r) => setTimeout(r, 20))) {"
    "    if (Date.now() > end) throw new Error('no closing frame');"
    "  }"
    "};";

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
         auto channel = std::make_shared<integrations::EventChannel>(host->channels().open(window, 1));
         channel->send(boost::json::value("first"));
         channel->send(boost::json::object{{"kind", "status"}});
       }},
      // Texts that a page script could mistake for its own syntax arrive as they were sent, a
      // "__proto__" key is an ordinary member of the event, and bytes that are not UTF-8 arrive as
      // replacement characters without taking the other frames of their delivery with them.
      {"awkward texts", "window.__frames = []; return window.__KIVRA_INTERNALS__.transformCallback((f) => window.__frames.push(f));", ""},
      {"collect awkward",
       std::string(kUntilEnded) + "await untilEnded(() => window.__frames.some((f) => f.end));"
       "return window.__frames.map((f) => f.message);", "",
       [&] {
         auto channel = std::make_shared<integrations::EventChannel>(host->channels().open(window, 2));
         channel->send(boost::json::value("it's \\ \"quoted\"\n\u2028\u2029 </script>"));
         channel->send(boost::json::parse(R"({"__proto__":{"polluted":true},"x":1})"));
         channel->send(boost::json::value("not UTF-8: \xff\xfe"));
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
         auto channel = std::make_shared<integrations::EventChannel>(host->channels().open(window, 3));
         const std::string padding(200, 'p');
         for (int k = 0; k < 3000; ++k) channel->send(boost::json::object{{"k", k}, {"padding", padding}});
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

}  // namespace
}  // namespace kivra::platform::linux_host
