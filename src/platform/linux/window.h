// The main window of the GTK host as the command surface sees it: window operations asked of the window
// manager and completed when it reports the new state (or after a short bound), the maximised and focus
// state as last reported, and a snapshot of the web view's URL readable from any thread. The host drives
// it from GTK and WebKit signals on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/main_thread.h"
#include "platform/window.h"

namespace kivra::platform::linux_host {

class LinuxWindow final : public NativeWindow, public std::enable_shared_from_this<LinuxWindow> {
 public:
  LinuxWindow(std::string label, MainThread& main) : label_(std::move(label)), main_(main) {}

  // Main thread. The window and its web view, borrowed until `on_destroyed`.
  void attach(GtkWidget* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
    focus_.store(Focus::unfocused);
  }

  [[nodiscard]] std::string label() const override { return label_; }
  [[nodiscard]] std::optional<std::string> current_url() const override;
  void apply(WindowOp op, std::function<void(bool)> done) override;
  [[nodiscard]] std::optional<bool> is_maximized() const override;
  [[nodiscard]] std::optional<bool> is_focused() const override;
  [[nodiscard]] std::optional<bool> focus_snapshot() const override;

  // ---- driven by GTK and WebKit signals, on the main thread ----
  void on_uri_changed();
  void on_state(GdkWindowState state);
  // A focus signal that comes after the window's end (GTK may send one while it takes the window down)
  // changes nothing: the window stays gone.
  void on_focus(bool focused) {
    if (window_ != nullptr) focus_.store(focused ? Focus::focused : Focus::unfocused);
  }
  // The window is gone: operations still waiting complete with false.
  void on_destroyed();

  // Main thread. The web view, or null once the window is gone.
  [[nodiscard]] WebKitWebView* view() const { return view_; }

  // The page the web view shows, as a number that moves on with every page load committed in it, when
  // the page's web process ends and when the window goes: 0 before the first page, never the same for
  // two pages. Any thread.
  [[nodiscard]] std::uint64_t page_load() const { return page_load_.load(); }
  // Main thread, when a page load commits: moves the number on. Whether the new page replaced one (false
  // for the window's first page).
  bool on_page_committed() { return page_load_.fetch_add(1) != 0; }
  // Main thread, when the page's web process has ended: the page is gone, though no other has come yet.
  void on_page_gone() { page_load_.fetch_add(1); }

 private:
  struct PendingOp {
    WindowOp op;
    std::function<void(bool)> done;
    guint timeout_source = 0;
  };

  void finish_later(std::function<void(bool)> done);
  [[nodiscard]] bool reached(WindowOp op) const;
  void wait_for_state(WindowOp op, std::function<void(bool)> done);
  void settle_pending(bool bound_passed);

  const std::string label_;
  MainThread& main_;
  // Main-thread state.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool maximized_ = false;
  bool iconified_ = false;
  std::vector<PendingOp> pending_;
  // Written on the main thread (on_page_committed, on_destroyed), read on any thread.
  std::atomic<std::uint64_t> page_load_{0};
  // The keyboard focus, or the window's end, as the main thread last recorded them (attach, on_focus,
  // on_destroyed): the one focus state, read on the main thread and on any other thread alike.
  enum class Focus : std::uint8_t { unfocused, focused, gone };
  std::atomic<Focus> focus_{Focus::gone};  // no window attached yet
  // The URL snapshot, written on the main thread and read by command tasks on any thread.
  mutable std::mutex snapshot_mutex_;
  std::optional<std::string> url_;
};

}  // namespace kivra::platform::linux_host
