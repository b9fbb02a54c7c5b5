/*
 * Tests the window-policy helpers: reading a WindowAction from JSON, running an action on a
 * window, and the guard that admits only the main window on the local page. run_window_action
 * answers through a callback, and its steps may be deferred onto the window, so the run helper
 * drains the fake window's deferred queue before reading the outcome. The fake window records each
 * platform operation in ops, can be set to fail one chosen operation, and keeps the minimized,
 * maximized, focused and gone flags that the assertions read.
 */
#include "app/window_policy.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/local_window.h"
#include "support/fakes/fake_window.h"

namespace kivra::app {
namespace {

using platform::WindowOp;
using test::FakeWindow;

constexpr const char* kLocal = "kivra://kivra.localhost/index.html";

// Names must match exactly, in lower case. The object form needs exactly one key, and its value
// must be null.
TEST(WindowActionReader, AcceptsNamesAndUnitObjectsOnly) {
  struct Case {
    const char* json;
    std::optional<WindowAction> action;
  };
  const Case cases[] = {
      {R"("minimize")", WindowAction::minimize},
      {R"("toggle_maximize")", WindowAction::toggle_maximize},
      {R"("restore")", WindowAction::restore},
      {R"("close")", WindowAction::close},
      {R"({"close":null})", WindowAction::close},
      {R"({"close":true})", std::nullopt},
      {R"({"close":null,"restore":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("maximise")", std::nullopt},
      {R"("Close")", std::nullopt},
      {R"(3)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto action = read_window_action(boost::json::parse(c.json));
    // Maps a rejection to nullopt so that accepted and refused inputs compare the same way.
    EXPECT_EQ(action.has_value() ? std::optional(*action) : std::nullopt, c.action);
    if (!action && std::string_view(c.json) == R"("maximise")") {
      // A near-miss name gets an error text that points at the accepted spelling.
      EXPECT_NE(action.error().find("`toggle_maximize`"), std::string::npos);
    }
  }
}

struct Outcome {
  // Stays empty when the callback never ran, which is kept apart from a failed result.
  std::optional<Result<bool>> result;
};

Outcome run(const std::shared_ptr<FakeWindow>& window, WindowAction action) {
  Outcome outcome;
  // The callback writes into outcome by reference, which still exists because every deferred step
  // runs before run returns.
  run_window_action(window, action, [&outcome](Result<bool> result) { outcome.result = result; });
  while (!window->deferred.empty()) window->run_deferred();
  return outcome;
}

TEST(WindowAction, ToggleMaximizeTwiceReturnsToTheFirstState) {
  auto window = std::make_shared<FakeWindow>("main", kLocal);
  const auto first = run(window, WindowAction::toggle_maximize);
  const auto second = run(window, WindowAction::toggle_maximize);
  ASSERT_TRUE(first.result && *first.result);
  ASSERT_TRUE(second.result && *second.result);
  // The answer is whether the window ends up maximized: true after the first toggle and false
  // after the second.
  EXPECT_TRUE(**first.result);
  EXPECT_FALSE(**second.result);
  EXPECT_EQ(window->ops, (std::vector{WindowOp::maximize, WindowOp::unmaximize}));
}

TEST(WindowAction, RestoreRunsItsStepsInOrderAndStopsAtTheFirstFailure) {
  auto window = std::make_shared<FakeWindow>("main", kLocal);
  window->minimized = true;
  window->maximized = true;
  const auto restored = run(window, WindowAction::restore);
  ASSERT_TRUE(restored.result && *restored.result);
  EXPECT_FALSE(**restored.result);
  // From minimized and maximized, restore runs unminimize, unmaximize, show and focus in that
  // order, and answers false.
  EXPECT_EQ(window->ops, (std::vector{WindowOp::unminimize, WindowOp::unmaximize, WindowOp::show, WindowOp::focus}));
  EXPECT_TRUE(window->focused);

  auto failing = std::make_shared<FakeWindow>("main", kLocal);
  failing->failing_op = WindowOp::unmaximize;
  const auto failed = run(failing, WindowAction::restore);
  ASSERT_TRUE(failed.result);
  EXPECT_EQ(*failed.result, fail(Code::window_action_failed));
  // The failure at unmaximize leaves show and focus unrun and turns the answer into
  // window_action_failed.
  EXPECT_EQ(failing->ops, (std::vector{WindowOp::unminimize, WindowOp::unmaximize}));
}

TEST(WindowAction, CloseAnswersNotMaximizedAndAGoneWindowFails) {
  auto window = std::make_shared<FakeWindow>("main", kLocal);
  window->maximized = true;
  const auto closed = run(window, WindowAction::close);
  ASSERT_TRUE(closed.result && *closed.result);
  EXPECT_FALSE(**closed.result);
  EXPECT_TRUE(window->gone);

  // Once the window is gone, every action fails, a second close included.
  for (auto action : {WindowAction::minimize, WindowAction::toggle_maximize, WindowAction::restore, WindowAction::close}) {
    const auto outcome = run(window, action);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(*outcome.result, fail(Code::window_action_failed));
  }
}

TEST(WindowGuard, RequiresTheMainLabelAndTheLocalPage) {
  struct Case {
    const char* label;
    std::optional<std::string> url;
    bool passes;
  };
  // The label must be exactly "main". Any path and query on the local host pass, but another
  // scheme, an added port or no URL fails.
  const Case cases[] = {
      {"main", kLocal, true},
      {"main", "kivra://kivra.localhost/other?q=1", true},
      {"main2", kLocal, false},
      {"Main", kLocal, false},
      {"main", std::nullopt, false},
      {"main", "https://example.com/", false},
      {"main", "kivra://kivra.localhost:8080/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeWindow window(c.label, c.url);
    EXPECT_EQ(platform::require_local_window(window).has_value(), c.passes);
    window.focused = true;
    // The focus check holds only when the guard passes and the window is focused, as the unfocused
    // window below confirms.
    EXPECT_EQ(main_window_focused(window), c.passes);
  }
  FakeWindow unfocused("main", kLocal);
  EXPECT_FALSE(main_window_focused(unfocused));
}

}  // namespace
}  // namespace kivra::app
