// The main window's policy and window actions: what the page may navigate to, the window_action
// command with its four actions, and the focus test used around voice recordings. New windows,
// downloads and permission requests are refused by the host itself for every request.
#pragma once

#include <boost/json/fwd.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/window.h"

namespace kivra::app {

enum class WindowAction { minimize, toggle_maximize, restore, close };

// Reads the `action` argument: the action's name as a string, or an object with exactly one key, the
// name, whose value is null. Refusals carry the decoder's message naming the four accepted values.
[[nodiscard]] std::expected<WindowAction, std::string> read_window_action(const boost::json::value& value);

// The navigation filter: only the local application origin, any path.
[[nodiscard]] bool allow_navigation(std::string_view url);

// Runs `action` on the window (main thread). `done` gets whether the window is maximised afterwards,
// or "window_action_failed" when an operation or query failed; it runs on the main thread once the
// window manager applied the change or the window's short bound passed (at once when a query fails).
void run_window_action(std::shared_ptr<platform::NativeWindow> window, WindowAction action,
                       std::function<void(Result<bool>)> done);

// Whether `window` is the local main window and has the keyboard focus, as the main thread last recorded
// it from the window's focus signals (the window's focus snapshot); a window that is gone has none. Any
// thread; never fails; takes no lock of the program.
[[nodiscard]] bool main_window_focused(const platform::NativeWindow& window);

}  // namespace kivra::app
