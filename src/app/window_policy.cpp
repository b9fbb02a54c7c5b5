/*
 * Decodes the window_action argument to an enum by its position among four names and limits
 * navigation to the local origin. Actions run as a chain of asynchronous window operations that
 * stops at the first refusal and ends by reporting the maximised state; close reports false
 * instead. The focus test combines the local-window check with the last focus snapshot.
 */
#include "app/window_policy.h"

#include <array>
#include <vector>
#include <boost/json/value.hpp>

#include "base/json_read.h"
#include "platform/local_window.h"

namespace kivra::app {
namespace {

// The accepted names, in the order of `WindowAction`.
constexpr std::string_view kActionNames[] = {"minimize", "toggle_maximize", "restore", "close"};

using Done = std::function<void(Result<bool>)>;

// Answers the maximised state as the final step of an action.
void answer_maximized(const std::shared_ptr<platform::NativeWindow>& window, const Done& done) {
  // A failed maximised query turns an otherwise successful action into window_action_failed.
  const auto maximized = window->is_maximized();
  if (!maximized) return done(fail(Code::window_action_failed));
  done(*maximized);
}

// Applies `ops` one after another, each only if the one before succeeded, then answers the state.
void apply_in_order(std::shared_ptr<platform::NativeWindow> window, std::vector<platform::WindowOp> ops,
                    std::size_t next, Done done) {
  // next indexes into ops. Reaching the end reports the state, so an empty list would only query.
  if (next == ops.size()) return answer_maximized(window, done);
  // The op is copied out first because ops is moved into the callback below.
  const auto op = ops[next];
  // The callback owns the window, the ops and done, carrying the chain from one asynchronous
  // completion to the next.
  window->apply(op, [window, ops = std::move(ops), next, done = std::move(done)](bool ok) mutable {
    if (!ok) return done(fail(Code::window_action_failed));
    apply_in_order(std::move(window), std::move(ops), next + 1, std::move(done));
  });
}

}  // namespace

std::expected<WindowAction, std::string> read_window_action(const boost::json::value& value) {
  auto index = read_unit_variant(value, kActionNames);
  if (!index) return std::unexpected(index.error());
  // The cast relies on kActionNames listing names in enum order; for example, index 2 becomes
  // restore.
  return static_cast<WindowAction>(*index);
}

bool allow_navigation(std::string_view url) { return platform::is_local_app_url(url); }

void run_window_action(std::shared_ptr<platform::NativeWindow> window, WindowAction action, Done done) {
  using platform::WindowOp;
  switch (action) {
    case WindowAction::minimize:
      return apply_in_order(std::move(window), {WindowOp::minimize}, 0, std::move(done));
    case WindowAction::toggle_maximize: {
      // The current state picks the direction: maximised gives unmaximize, otherwise maximize.
      const auto maximized = window->is_maximized();
      if (!maximized) return done(fail(Code::window_action_failed));
      return apply_in_order(std::move(window), {*maximized ? WindowOp::unmaximize : WindowOp::maximize}, 0,
                            std::move(done));
    }
    case WindowAction::restore:
      // Restore runs four steps in this order and stops at the first refusal.
      return apply_in_order(std::move(window),
                            {WindowOp::unminimize, WindowOp::unmaximize, WindowOp::show, WindowOp::focus}, 0,
                            std::move(done));
    case WindowAction::close:
      // Close reports false on success without querying the maximised state.
      return window->apply(WindowOp::close, [done = std::move(done)](bool ok) {
        if (!ok) return done(fail(Code::window_action_failed));
        done(false);
      });
  }
}

bool main_window_focused(const platform::NativeWindow& window) {
  if (!platform::require_local_window(window)) return false;
  // A missing snapshot counts as not focused.
  return window.focus_snapshot().value_or(false);
}
}  // namespace kivra::app
