// The seam to one native window with its web view, as the command surface and the window policy see it.
// `label()`, `current_url()` and `focus_snapshot()` may be read from any thread (they read a snapshot the
// main thread keeps up to date); every other member is called on the main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivra::platform {

enum class WindowOp { minimize, unminimize, maximize, unmaximize, show, focus, close };

// The window events the program reacts to; every other event is `other`. `page_unloaded`: the page the
// window showed has been replaced by another page load (a reload, another page of the local origin);
// what that page started ends with it.
enum class WindowEvent { destroyed, focus_gained, focus_lost, page_unloaded, other };

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  // The window's label ("main" for the one window setup builds). Any thread.
  [[nodiscard]] virtual std::string label() const = 0;
  // The web view's current URL, or nothing when it cannot be read (no page yet, window gone). Any thread.
  [[nodiscard]] virtual std::optional<std::string> current_url() const = 0;

  // Main thread only. Asks the window manager for `op` and calls `done` on the main thread once the
  // change has been applied or a short bound has passed; `done(false)` when the window is gone or
  // the request could not be made. `done` never runs before `apply` returns.
  virtual void apply(WindowOp op, std::function<void(bool ok)> done) = 0;
  // Main thread only. The window's maximised state as last reported; nothing when the window is gone.
  [[nodiscard]] virtual std::optional<bool> is_maximized() const = 0;
  // Main thread only. Whether the window has the keyboard focus; nothing when the window is gone.
  [[nodiscard]] virtual std::optional<bool> is_focused() const = 0;
  // Any thread. The same answer as `is_focused` as the main thread last recorded it from the window
  // system's focus signals (the main thread's answer at that moment, without a hop to it): a focus
  // change that the main thread has not handled yet is not seen, exactly as a query queued behind it
  // would not see it either.
  [[nodiscard]] virtual std::optional<bool> focus_snapshot() const = 0;
};

}  // namespace kivra::platform
