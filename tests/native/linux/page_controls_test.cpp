// The main window keeps to the page in the real program and its real window, signed in to the seeded
// development gateway with a chat open and a draft in its composer: a right-click offers no item that
// reloads or navigates the page (on a message, in the composer, on a selected text), yet the composer
// keeps cut, copy, paste and select all and a selection keeps copy; and no key or pointer button that a
// browser binds to reloading or to its history changes the page (its draft, its own state, its address
// and its place in the history all stay). Pointer clicks and keys come through the X server's test
// extension, as a user's would. Needs a display and a session bus (tests/with-desktop.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json_parse.h"
#include "base/json_write.h"
#include "dev_gateway/gateway.h"
#include "support/program/conversation_journey.h"
#include "support/program/desktop_journey.h"
#include "support/fakes/temp_dir.h"

namespace kivra::platform::linux_host {
namespace {

using test::js;
using test::parsed;
using test::run_program;
using test::Step;
using test::transcript;

Step step(std::string name, std::string body) { return test::pane_step(std::move(name), std::move(body)); }

// The nick of `value` of the enumeration `type` ("go-back" for WEBKIT_CONTEXT_MENU_ACTION_GO_BACK).
std::string nick_of(GType type, int value) {
  auto* enumeration = static_cast<GEnumClass*>(g_type_class_ref(type));
  const GEnumValue* found = g_enum_get_value(enumeration, value);
  std::string nick = found != nullptr ? found->value_nick : std::to_string(value);
  g_type_class_unref(enumeration);
  return nick;
}

// The context menus the web view offers, as they are after the program's own handler: every item's
// stock action ("-" for a separator; a submenu's items follow as "<parent>/<item>"), or null when no
// menu was offered at all. The test's handler runs after the program's and keeps the menu from being
// shown; when the program's handler already refused the menu it does not run, which an emission hook
// (run at the start of every emission) tells apart from a click that never came. Each menu reaches the
// page as an entry of `window.__menus` once its emission has ended. Main thread only.
class MenuWatch {
 public:
  MenuWatch() = default;
  MenuWatch(const MenuWatch&) = delete;
  MenuWatch& operator=(const MenuWatch&) = delete;
  ~MenuWatch() {
    if (hook_ != 0) g_signal_remove_emission_hook(signal_, hook_);
  }

  void attach(WebKitWebView* view) {
    signal_ = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
    hook_ = g_signal_add_emission_hook(signal_, 0, &MenuWatch::on_emission, this, nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(&MenuWatch::on_menu), this);
  }

 private:
  static void describe(WebKitContextMenu* menu, const std::string& prefix, boost::json::array& out) {
    for (GList* entry = webkit_context_menu_get_items(menu); entry != nullptr; entry = entry->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
      if (webkit_context_menu_item_is_separator(item)) {
        out.emplace_back(prefix + "-");
        continue;
      }
      const std::string name =
          prefix + nick_of(WEBKIT_TYPE_CONTEXT_MENU_ACTION, webkit_context_menu_item_get_stock_action(item));
      out.emplace_back(name);
      if (WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item)) describe(submenu, name + "/", out);
    }
  }
  static gboolean on_emission(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
    auto* self = static_cast<MenuWatch*>(data);
    self->offered_ = nullptr;
    g_idle_add(&MenuWatch::report, self);  // once this emission has ended
    return TRUE;                           // stay installed
  }
  static gboolean on_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    boost::json::array items;
    describe(menu, "", items);
    static_cast<MenuWatch*>(data)->offered_ = std::move(items);
    return TRUE;  // not shown: a popup would take the pointer
  }
  static gboolean report(gpointer data) {
    auto* self = static_cast<MenuWatch*>(data);
    if (WebKitWebView* view = test::find_main_web_view()) {
      const std::string script = "(window.__menus = window.__menus || []).push(" + serialize_compact(self->offered_) + ");";
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    return G_SOURCE_REMOVE;
  }

  guint signal_ = 0;
  gulong hook_ = 0;
  boost::json::value offered_;
};

// Every navigation the main frame asked to make, as "<navigation type> <address>", whatever the
// program's navigation filter then decided (an emission hook runs before any handler). Main thread only.
class NavigationWatch {
 public:
  NavigationWatch() = default;
  NavigationWatch(const NavigationWatch&) = delete;
  NavigationWatch& operator=(const NavigationWatch&) = delete;
  ~NavigationWatch() {
    if (hook_ != 0) g_signal_remove_emission_hook(signal_, hook_);
  }

  void attach() {
    signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    hook_ = g_signal_add_emission_hook(signal_, 0, &NavigationWatch::on_emission, this, nullptr);
  }
  [[nodiscard]] const std::vector<std::string>& asked() const { return asked_; }

 private:
  static gboolean on_emission(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    if (count < 3 || g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<NavigationWatch*>(data)->asked_.push_back(
        nick_of(WEBKIT_TYPE_NAVIGATION_TYPE, webkit_navigation_action_get_navigation_type(action)) + " " +
        (uri != nullptr ? uri : ""));
    return TRUE;
  }

  guint signal_ = 0;
  gulong hook_ = 0;
  std::vector<std::string> asked_;
};

// Runs `xdotool` with `arguments` on the program's window in the background, as click_window does: the
// program's main loop must go on running meanwhile. "$window" in `arguments` names the window.
bool xdotool(const std::string& arguments) {
  const std::string command = "(window=$(xdotool search --onlyvisible --name '^Вирк$' | head -n 1) && [ -n \"$window\" ] && "
                              "xdotool " + arguments + ") >/dev/null 2>&1 &";
  return std::system(command.c_str()) == 0;
}

// A right-click at the page point `at` ({"x":..,"y":..}, as the pane kit's `centre` answers it).
bool right_click(const std::string& at) {
  const auto point = parse_json(at);
  if (!point || !point->is_object() || !point->as_object().contains("x")) return false;
  const auto coordinate = [&](const char* key) { return std::to_string(point->as_object().at(key).to_number<int>()); };
  return xdotool("mousemove --sync --window \"$window\" " + coordinate("x") + " " + coordinate("y") + " click 3");
}

// What a browser binds to reloading or to its history, and BackSpace (which some engines bind to going
// back), each followed by F2, which the page counts. The pointer's back and forward buttons as well.
const std::vector<std::string> kKeys = {
    "F5",        "shift+F5",   "ctrl+F5",     "ctrl+r",     "ctrl+shift+r", "alt+Left",    "alt+Right",
    "alt+Home",  "XF86Reload", "XF86Refresh", "XF86Back",   "XF86Forward",  "XF86Stop",    "XF86HomePage",
    "BackSpace",
};
const std::vector<std::string> kButtons = {"8", "9"};

class PageControls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs a display and a session bus (run through tests/with-desktop.sh)";
    }
    const auto ca_file = temp_.path() / "gateway-ca.pem";
    std::ofstream(ca_file) << test::shared_test_pki().ca.certificate_pem;
    std::filesystem::create_directories(temp_.path() / "home" / "Downloads");
    test::prepare_user(temp_.path() / "home", gateway_.origin());
    setenv("MSG_KIVRA_GATEWAY_CA_FILE", ca_file.c_str(), 1);
  }
  void TearDown() override { test::forget_gateway(); }

  test::TempDir temp_;
  dev_gateway::DevGateway gateway_;
};

TEST_F(PageControls, NoMenuKeyOrButtonReloadsOrNavigatesThePage) {
  const auto& seed = gateway_.seed();
  // The page's state: a draft in the composer and a value of the page's own, which a reload loses, and
  // two entries of its own history to go back or forward to.
  std::vector<Step> steps = {
      step("sign in", "await signIn(" + js(seed.demo.email) + ", " + js(seed.demo.password) + "); return true;"),
      step("a draft, and a message to right-click", "await openChat(" + js(seed.direct_chat_id) + R"JS();
type(pane().querySelector('textarea[data-focus="composer"]'), 'Черновик, который не должен пропасть');
window.__kept = { by: 'this page' };
await settle(600);
return centre(bubbles().at(-1).querySelector('.bubble-body'));
)JS"),
      step("the composer to right-click", R"JS(
await until('the menu on a message', () => window.__menus?.length === 1);
await settle(300);
return centre(pane().querySelector('textarea[data-focus="composer"]'));
)JS"),
      step("a selection to right-click", R"JS(
await until('the menu in the composer', () => window.__menus?.length === 2);
document.activeElement?.blur();
const body = bubbles().at(-2).querySelector('.bubble-body');
getSelection().selectAllChildren(body);
await settle(300);
return centre(body);
)JS"),
      step("the menus offered", R"JS(
await until('the menu on a selection', () => window.__menus?.length === 3);
getSelection().removeAllRanges();
return window.__menus;
)JS"),
      step("ready for the keys", R"JS(
await window.__KIVRA_INTERNALS__.invoke('window_action', { action: 'restore' });
await until('the window focused', () => document.hasFocus());
document.activeElement?.blur();
history.pushState({ place: 'one' }, '', '#one');
history.pushState({ place: 'two' }, '', '#two');
const back = new Promise((resolve) => addEventListener('popstate', resolve, { once: true }));
history.back();
await back;
// After each key the page notes what it holds when F2 arrives, and which keys reached it.
window.__afterKeys = [];
const since = { keys: [] };
addEventListener('keydown', (event) => {
  if (event.key !== 'F2') return since.keys.push(event.key);
  const draft = document.querySelector('textarea[data-focus="composer"]')?.value ?? null;
  window.__afterKeys.push({ kept: window.__kept?.by === 'this page', draft,
    address: location.pathname + location.hash, place: history.state?.place ?? null, reached: since.keys });
  since.keys = [];
}, true);
return centre(thread());
)JS"),
      step("the keys and buttons", "const expected = " + std::to_string(kKeys.size() + kButtons.size()) + R"JS(;
await until('every key', () => window.__afterKeys.length === expected);
return window.__afterKeys;
)JS"),
      step("afterwards", R"JS(
return { kept: window.__kept?.by === 'this page',
  draft: pane().querySelector('textarea[data-focus="composer"]').value, address: location.pathname + location.hash };
)JS"),
  };
  for (std::size_t at = 1; at <= 3; ++at) {
    steps[at + 1].before = [&steps, at] { EXPECT_TRUE(right_click(steps[at].result)) << steps[at].result; };
  }
  MenuWatch menus;
  NavigationWatch navigations;
  std::size_t navigations_before_keys = 0;
  steps[6].before = [&] {
    navigations_before_keys = navigations.asked().size();
    std::string arguments;
    for (const auto& key : kKeys) arguments += " key " + key + " key F2";
    const auto point = parse_json(steps[5].result);
    ASSERT_TRUE(point && point->is_object() && point->as_object().contains("x")) << steps[5].result;
    arguments += " mousemove --sync --window \"$window\" " + std::to_string(point->as_object().at("x").to_number<int>()) +
                 " " + std::to_string(point->as_object().at("y").to_number<int>());
    for (const auto& button : kButtons) arguments += " click " + button + " key F2";
    EXPECT_TRUE(xdotool(arguments.substr(1)));
  };
  const auto attach = [&](GtkHost&, const std::shared_ptr<NativeWindow>&) {
    menus.attach(test::find_main_web_view());
    navigations.attach();
  };
  ASSERT_EQ(run_program(steps, attach), 0);
  SCOPED_TRACE(transcript(steps));
  ASSERT_EQ(steps[0].result, "true");

  // The menus: nothing that reloads, stops, goes back or forward, opens, downloads or inspects.
  const std::vector<std::string> navigation = {
      "go-back",          "go-forward",         "stop",
      "reload",           "open-link",          "open-link-in-new-window",
      "download-link-to-disk", "open-image-in-new-window", "download-image-to-disk",
      "open-frame-in-new-window", "inspect-element", "open-video-in-new-window",
      "open-audio-in-new-window", "download-video-to-disk", "download-audio-to-disk",
  };
  struct Target {
    const char* name;
    std::vector<std::string> needed;  // what a user expects there
  };
  const Target targets[] = {
      {"a message", {}},
      {"the composer", {"cut", "copy", "paste", "select-all"}},
      {"a selection", {"copy"}},
  };
  const auto offered = parsed(steps[4]);
  ASSERT_TRUE(offered.is_array() && offered.as_array().size() == std::size(targets)) << steps[4].result;
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    SCOPED_TRACE(targets[i].name);
    std::vector<std::string> items;
    if (const auto* menu = offered.as_array()[i].if_array()) {
      for (const auto& item : *menu) {
        const std::string name(item.as_string());
        items.push_back(name.substr(name.rfind('/') + 1));
      }
    }
    for (const auto& item : items) {
      EXPECT_EQ(std::find(navigation.begin(), navigation.end(), item), navigation.end()) << item;
    }
    for (const auto& item : targets[i].needed) {
      EXPECT_NE(std::find(items.begin(), items.end(), item), items.end()) << item << " is not offered";
    }
  }

  // The keys and buttons: after each one the page is the same page, at the same place of its history.
  const auto after = parsed(steps[6]);
  ASSERT_TRUE(after.is_array() && after.as_array().size() == kKeys.size() + kButtons.size()) << steps[6].result;
  for (std::size_t i = 0; i < after.as_array().size(); ++i) {
    SCOPED_TRACE(i < kKeys.size() ? "key " + kKeys[i] : "button " + kButtons[i - kKeys.size()]);
    const auto& state = after.as_array()[i].as_object();
    EXPECT_EQ(state.at("kept"), true);
    EXPECT_EQ(state.at("draft"), "Черновик, который не должен пропасть");
    EXPECT_EQ(state.at("address"), "/index.html#one");
    EXPECT_EQ(state.at("place"), "one");
  }
  EXPECT_EQ(steps[7].result,
            R"({"kept":true,"draft":"Черновик, который не должен пропасть","address":"/index.html#one"})");
  const std::vector<std::string> during_keys(navigations.asked().begin() + navigations_before_keys,
                                             navigations.asked().end());
  EXPECT_EQ(during_keys, std::vector<std::string>{}) << "the main frame was asked to navigate";
}

}  // namespace
}  // namespace kivra::platform::linux_host
