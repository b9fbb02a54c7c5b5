#include "platform/linux/window.h"

namespace kivra::platform::linux_host {
namespace {

// How long a window operation waits for the window manager to report the new state. Without a window
// manager (or with one that ignores the request) the state never changes; the operation then completes
// and the state query answers what is real.
constexpr guint kWindowStateBoundMillis = 1000;

}  // namespace

std::optional<std::string> LinuxWindow::current_url() const {
  std::lock_guard lock(snapshot_mutex_);
  return url_;
}

void LinuxWindow::apply(WindowOp op, std::function<void(bool)> done) {
  if (window_ == nullptr) {
    main_.post([done = std::move(done)] { done(false); });
    return;
  }
  GtkWindow* window = GTK_WINDOW(window_);
  switch (op) {
    case WindowOp::maximize:
      if (maximized_) return finish_later(std::move(done));
      gtk_window_maximize(window);
      return wait_for_state(op, std::move(done));
    case WindowOp::unmaximize:
      if (!maximized_) return finish_later(std::move(done));
      gtk_window_unmaximize(window);
      return wait_for_state(op, std::move(done));
    case WindowOp::minimize:
      if (iconified_) return finish_later(std::move(done));
      gtk_window_iconify(window);
      return wait_for_state(op, std::move(done));
    case WindowOp::unminimize:
      if (!iconified_) return finish_later(std::move(done));
      gtk_window_deiconify(window);
      return wait_for_state(op, std::move(done));
    case WindowOp::show:
      gtk_widget_show(window_);
      return finish_later(std::move(done));
    case WindowOp::focus:
      gtk_window_present(window);
      return finish_later(std::move(done));
    case WindowOp::close:
      gtk_window_close(window);
      return finish_later(std::move(done));
  }
}

std::optional<bool> LinuxWindow::is_maximized() const {
  if (window_ == nullptr) return std::nullopt;
  return maximized_;
}

std::optional<bool> LinuxWindow::is_focused() const { return focus_snapshot(); }

std::optional<bool> LinuxWindow::focus_snapshot() const {
  switch (focus_.load()) {
    case Focus::focused: return true;
    case Focus::unfocused: return false;
    case Focus::gone: break;
  }
  return std::nullopt;
}

void LinuxWindow::on_uri_changed() {
  const gchar* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  std::lock_guard lock(snapshot_mutex_);
  url_ = uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
}

void LinuxWindow::on_state(GdkWindowState state) {
  maximized_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  iconified_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  settle_pending(false);
}

void LinuxWindow::on_destroyed() {
  window_ = nullptr;
  view_ = nullptr;
  focus_.store(Focus::gone);
  page_load_.fetch_add(1);  // the page has gone with its window
  {
    std::lock_guard lock(snapshot_mutex_);
    url_.reset();
  }
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& entry : pending) {
    if (entry.timeout_source != 0) g_source_remove(entry.timeout_source);
    entry.done(false);
  }
}

void LinuxWindow::finish_later(std::function<void(bool)> done) {
  main_.post([done = std::move(done)] { done(true); });
}

bool LinuxWindow::reached(WindowOp op) const {
  switch (op) {
    case WindowOp::maximize: return maximized_;
    case WindowOp::unmaximize: return !maximized_;
    case WindowOp::minimize: return iconified_;
    case WindowOp::unminimize: return !iconified_;
    default: return true;
  }
}

void LinuxWindow::wait_for_state(WindowOp op, std::function<void(bool)> done) {
  struct Timeout {
    std::weak_ptr<LinuxWindow> window;
  };
  auto* timeout = new Timeout{weak_from_this()};
  const guint source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kWindowStateBoundMillis,
      [](gpointer data) -> gboolean {
        if (auto window = static_cast<Timeout*>(data)->window.lock()) window->settle_pending(true);
        return G_SOURCE_REMOVE;
      },
      timeout, [](gpointer data) { delete static_cast<Timeout*>(data); });
  pending_.push_back(PendingOp{op, std::move(done), source});
}

// Completes the operations whose target state was reached, or all of them when their bound passed.
// Operations complete in the order they were asked for.
void LinuxWindow::settle_pending(bool bound_passed) {
  std::vector<PendingOp> ready;
  auto it = pending_.begin();
  while (it != pending_.end()) {
    if (!bound_passed && !reached(it->op)) break;
    if (!bound_passed && it->timeout_source != 0) g_source_remove(it->timeout_source);
    ready.push_back(std::move(*it));
    it = pending_.erase(it);
    if (bound_passed) break;  // each timer settles only its own (the oldest) operation
  }
  for (auto& entry : ready) entry.done(true);
}

}  // namespace kivra::platform::linux_host
