// The whole program in its real window when the page's web process dies under it (killed here, as the
// kernel's out-of-memory killer or a crash of the renderer would end it), against the development
// gateway in this process: the window shows the signed-in page again by itself, with the same native
// session and no new sign-in, and a recording the dead page had started is gone; a page that dies again
// soon after coming back is not loaded again by itself: the window says so, its realtime link is closed,
// and its button brings the page back. Needs a display and a session bus (tests/with-desktop.sh) and,
// for the recording, the private PulseAudio server of tests/with-pulse.sh.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "dev_gateway/gateway.h"
#include "support/fakes/temp_dir.h"
#include "support/peers/pactl.h"
#include "support/program/conversation_journey.h"
#include "support/program/desktop_journey.h"
#include "support/program/screenshot.h"
#include "support/program/web_process.h"

namespace kivra::platform::linux_host {
namespace {

using namespace std::chrono_literals;
using test::js;
using test::pane_step;
using test::parsed;
using test::Step;

const char* const kRecoveryKit = R"JS(
const answer = async (command, args) => {
  try { return { ok: await window.__KIVRA_INTERNALS__.invoke(command, args) }; } catch (failure) { return { code: failure?.code ?? String(failure) }; }
};
// The signed-in screen drawn: the workspace with its chat list.
const signedInScreen = () => until('the signed-in screen', () => workspace() && document.querySelector('[data-chat-row]'));
)JS";

Step step(std::string name, const std::string& body) { return pane_step(std::move(name), kRecoveryKit + body); }

// The window's content while the page is replaced by the message: the message's text, or nothing while
// the page is shown.
struct MessageView {
  std::string text;
  GtkWidget* button = nullptr;
};

void find_message(GtkWidget* widget, MessageView& found) {
  if (GTK_IS_LABEL(widget) && gtk_widget_is_visible(widget)) found.text += gtk_label_get_text(GTK_LABEL(widget));
  if (GTK_IS_BUTTON(widget) && gtk_widget_is_visible(widget)) found.button = widget;
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* item = children; item != nullptr; item = item->next) find_message(GTK_WIDGET(item->data), found);
  g_list_free(children);
}

std::optional<MessageView> shown_message() {
  std::optional<MessageView> shown;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && !shown; item = item->next) {
    GtkWidget* child = GTK_IS_BIN(item->data) ? gtk_bin_get_child(GTK_BIN(item->data)) : nullptr;
    if (child == nullptr || !GTK_IS_STACK(child)) continue;
    GtkWidget* visible = gtk_stack_get_visible_child(GTK_STACK(child));
    if (visible == nullptr || test::find_web_view_in(visible) != nullptr) continue;
    shown.emplace();
    find_message(visible, *shown);
  }
  g_list_free(windows);
  return shown;
}

// The centre of `widget` in its window's coordinates, as the pointer kit takes a point.
std::string centre_of(GtkWidget* widget) {
  int x = 0, y = 0;
  GtkAllocation box{};
  gtk_widget_get_allocation(widget, &box);
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), box.width / 2, box.height / 2, &x, &y);
  return R"({"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + "}";
}

class PageRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVRA_REQUIRE_DESKTOP(true);
    test::prepare_user(temp_.path(), gateway_.origin());
  }
  void TearDown() override { test::forget_gateway(); }

  // A step that kills the page's web process right before its script, which then meets a page that is
  // gone or already its successor: its result is not looked at.
  Step kill_step(std::string name) {
    Step made = step(std::move(name), "return 'after the kill';");
    made.before = [this] {
      WebKitWebView* view = test::find_main_web_view();
      if (view != nullptr && !watching_) {
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        watching_ = true;
      }
      loaded_again_ = false;
      test::kill_web_processes();
    };
    return made;
  }

  // Whether a page has been loaded, to its end, since the last kill.
  [[nodiscard]] bool loaded_again() const { return loaded_again_; }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<PageRecovery*>(data)->loaded_again_ = true;
  }

  test::TempDir temp_;
  dev_gateway::DevGateway gateway_;
  bool watching_ = false;       // main thread
  bool loaded_again_ = false;   // main thread
};

TEST_F(PageRecovery, AKilledWebProcessBringsTheSignedInPageBackWithoutARecordingItStarted) {
  const bool pulse = std::getenv("KIVRA_TEST_PULSE") != nullptr && test::pactl("info");
  if (!pulse && std::getenv("CI") != nullptr) FAIL() << "CI runs this test against PulseAudio (tests/with-pulse.sh)";
  std::optional<std::string> module;
  if (pulse) {
    module = test::pactl("load-module module-sine-source source_name=recovery_mic rate=48000 frequency=440");
    ASSERT_TRUE(module && test::pactl("set-default-source recovery_mic"));
  }
  struct Unload {
    std::optional<std::string> module;
    ~Unload() {
      if (module) (void)test::pactl("unload-module " + module->substr(0, module->find('\n')));
    }
  } unload{module};

  const auto& seed = gateway_.seed();
  std::vector<Step> steps = {
      step("sign in, open the chat", "await signIn(" + js(seed.demo.email) + ", " + js(seed.demo.password) + ");"
                                         "await openChat(" + js(seed.direct_chat_id) + ");"
                                         "return (await answer('desktop_status')).ok.session.account_id;"),
      step("record", pulse ? "await answer('window_action', { action: 'restore' });"
                             "await until('the window focused', () => document.hasFocus());"
                             "const ticket = await answer('microphone_arm', { chatId: " + js(seed.direct_chat_id) + " });"
                             "return ticket.ok?.recording_id ?? ticket.code;"
                           : "return 'no microphone here';"),
      kill_step("kill"),
      step("back", ""),
  };
  steps[3].ready = [this] { return loaded_again(); };
  steps[3].before = [&steps] {
    steps[3].script = test::pane_step("", kRecoveryKit).script + R"JS(
await signedInScreen();
const desktop = (await answer('desktop_status')).ok;
const stopped = await answer('microphone_stop', { recordingId: )JS" + js(steps[1].result.empty() ? "" : parsed(steps[1]).is_string() ? std::string(parsed(steps[1]).as_string()) : "") + R"JS( });
return { account: desktop.session?.account_id ?? null, stopped: stopped.code ?? 'a clip' };
)JS";
  };
  ASSERT_EQ(test::run_program(steps), 0);
  SCOPED_TRACE(test::transcript(steps));
  const auto account = parsed(steps[0]);
  ASSERT_TRUE(account.is_string());
  const auto back = parsed(steps[3]);
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(back.at("account"), account) << "the page came back with the session it had";
  if (pulse) {
    EXPECT_TRUE(parsed(steps[1]).is_string()) << "the recording started";
    EXPECT_EQ(back.at("stopped"), "microphone_unavailable") << "the dead page's recording was still there";
  }
  EXPECT_EQ(gateway_.active_sessions(), 1u) << "the page signed in again instead of using the native session";
}

TEST_F(PageRecovery, APageThatDiesAgainSoonShowsAMessageWhoseButtonBringsItBack) {
  const auto& seed = gateway_.seed();
  std::optional<MessageView> message;
  std::size_t links_while_shown = 99;
  std::vector<Step> steps = {
      step("sign in", "await signIn(" + js(seed.demo.email) + ", " + js(seed.demo.password) + "); return true;"),
      kill_step("first kill"),
      step("back by itself", "await signedInScreen(); return true;"),
      kill_step("second kill"),
      // The message is shown instead of the page, and the dead page's realtime link is closed: the
      // button is clicked (the script meets no page).
      step("the message", "return 'no page';"),
      step("after the button", "await signedInScreen(); return (await answer('desktop_status')).ok.session !== null;"),
  };
  steps[2].ready = [this] { return loaded_again(); };
  steps[4].ready = [this] { return shown_message() && gateway_.realtime_links() == 0; };
  steps[5].ready = [this] { return !shown_message() && loaded_again(); };
  steps[4].before = [&] {
    message = shown_message();
    links_while_shown = gateway_.realtime_links();
    test::screenshot("page-recovery-message");
    if (message && message->button != nullptr) test::click_window(centre_of(message->button));
  };
  ASSERT_EQ(test::run_program(steps), 0);
  SCOPED_TRACE(test::transcript(steps));
  EXPECT_EQ(steps[2].result, "true") << "the page did not come back after the first kill";
  ASSERT_TRUE(message) << "no message replaced the page after the second kill";
  EXPECT_NE(message->text.find("The window stopped responding."), std::string::npos) << message->text;
  EXPECT_NE(message->button, nullptr);
  EXPECT_EQ(links_while_shown, 0u) << "the dead page's realtime link stayed open";
  EXPECT_EQ(steps[5].result, "true") << "the button did not bring the signed-in page back";
  EXPECT_EQ(gateway_.active_sessions(), 1u);
}

}  // namespace
}  // namespace kivra::platform::linux_host
