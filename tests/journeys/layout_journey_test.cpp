// The signed-in screen's layout follows the real window's width, whatever steps the window takes to get
// there: maximized and restored by the window manager, and resized by the program in steps that change
// the width alone, or the width and the height at once. It starts in the one-pane layout with the chat
// list shown (a chat opened, then "‹" pressed), against the seeded development gateway. Needs a display
// and a session bus (tests/with-desktop.sh).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "dev_gateway/gateway.h"
#include "support/program/conversation_journey.h"
#include "support/program/desktop_journey.h"
#include "support/fakes/temp_dir.h"

namespace kivra::platform::linux_host {
namespace {

using test::js;
using test::main_window;
using test::run_program;
using test::Step;
using test::transcript;

// What the page shows of the layout: the rail's width, whether the chat list, the conversation pane and
// the pane's back button are on screen. `settled(expected)` answers that layout once it is the expected
// one, or as it is after five seconds (a window manager and WebKit on a loaded machine take their time).
constexpr const char* kLayoutKit = R"JS(
const shown = (node) => Boolean(node) && node.getClientRects().length > 0 && getComputedStyle(node).display !== 'none';
const layout = () => ({
  rail: Math.round(document.querySelector('.workspace > .rail').getBoundingClientRect().width),
  list: shown(document.querySelector('.workspace > .navigator')),
  conversation: shown(document.querySelector('.workspace > .conversation')),
  back: getComputedStyle(document.querySelector('.workspace .mobile-back')).display !== 'none',
});
const settled = async (expected) => {
  const end = Date.now() + 5000;
  for (;;) {
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const now = layout();
    if (JSON.stringify(now) === expected || Date.now() > end) return now;
    await sleep(50);
  }
};
)JS";

constexpr const char* kOnePane = R"({"rail":58,"list":true,"conversation":false,"back":true})";
constexpr const char* kThreeColumns = R"({"rail":77,"list":true,"conversation":true,"back":false})";
constexpr const char* kNarrowColumns = R"({"rail":69,"list":true,"conversation":true,"back":false})";

// One change of the window: made on the main thread before its step, then waited for in the page until
// the page's width is as `width` says.
struct WindowChange {
  std::string name;
  std::function<void(GtkWindow*)> apply;
  std::string width;  // a condition on innerWidth
  const char* expected;
};

WindowChange resize(int width, int height, const char* expected) {
  return {"resize to " + std::to_string(width) + "x" + std::to_string(height),
          [=](GtkWindow* window) { gtk_window_resize(window, width, height); },
          "innerWidth === " + std::to_string(width), expected};
}

class LayoutJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVRA_REQUIRE_DESKTOP(true);
    test::prepare_user(temp_.path(), gateway_.origin());
  }
  void TearDown() override { test::forget_gateway(); }

  test::TempDir temp_;
  dev_gateway::DevGateway gateway_;
};

TEST_F(LayoutJourney, TheLayoutFollowsTheWindowsWidthWhateverStepsItTakes) {
  const auto& seed = gateway_.seed();
  // From 600x700 with the list shown. Maximizing changes the width and the height at once.
  const std::vector<WindowChange> changes = {
      {"maximize", [](GtkWindow* window) { gtk_window_maximize(window); }, "innerWidth > 1000", kThreeColumns},
      {"restore", [](GtkWindow* window) { gtk_window_unmaximize(window); }, "innerWidth === 600", kOnePane},
      resize(1400, 950, kThreeColumns),
      resize(800, 700, kNarrowColumns),
      resize(600, 950, kOnePane),
      resize(1000, 700, kThreeColumns),
      resize(600, 700, kOnePane),
      {"maximize again", [](GtkWindow* window) { gtk_window_maximize(window); }, "innerWidth > 1000", kThreeColumns},
  };
  std::vector<Step> steps = {
      test::pane_step("sign in", "await signIn(" + js(seed.demo.email) + ", " + js(seed.demo.password) + "); return true;"),
      test::pane_step("the list in one pane", std::string(kLayoutKit) +
                                                  "await until('a narrow page', () => innerWidth === 600);\n"
                                                  "await openChat(" + js(seed.direct_chat_id) + R"JS();
button(t('back'), pane()).click();
await until('the list', () => workspace().getAttribute('data-detail') === 'false');
return await settled()JS" + js(kOnePane) + ");",
                      [] { gtk_window_resize(main_window(), 600, 700); }),
  };
  for (const auto& change : changes) {
    steps.push_back(test::pane_step(change.name, std::string(kLayoutKit) + "await until('the window\\'s new width', () => " +
                                                     change.width + ");\nreturn await settled(" + js(change.expected) + ");",
                                    [apply = change.apply] { apply(main_window()); }));
  }
  ASSERT_EQ(run_program(steps), 0);
  SCOPED_TRACE(transcript(steps));
  EXPECT_EQ(steps[0].result, "true");
  EXPECT_EQ(steps[1].result, kOnePane);
  for (std::size_t n = 0; n < changes.size(); ++n) EXPECT_EQ(steps[n + 2].result, changes[n].expected) << changes[n].name;
}

}  // namespace
}  // namespace kivra::platform::linux_host
