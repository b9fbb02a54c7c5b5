// Brings the page back when its web process ends while the window is open: a crash of the renderer, the
// kernel's out-of-memory killer, a kill by hand. WebKit leaves the view showing its last picture, taking
// no input, and shows nothing at all once the window is resized; nothing comes back by itself. The page
// is loaded again at once instead, which starts a new web process. Everything the program keeps natively
// (the session, the saved files, the realtime link's state) belongs to the host and outlives the page, so
// the page comes back signed in where the session allows; the host ends what the dead page had started
// (its realtime link, a recording) as for any other page that goes.
//
// A page that dies again soon after it was loaded again (within kQuietPeriod) is not loaded by itself a
// second time: the window shows a plain message with a button that loads it again, so a page that cannot
// live on this machine never loops. A load the user asks for counts as a load again.
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>

namespace kivra::platform::linux_host {

// When a page that died may be loaded again by itself.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuietPeriod{60};

  // The page died at `now`: true when it is loaded again at once (and that load is noted), false when
  // the last load was less than kQuietPeriod before.
  [[nodiscard]] bool reload_after_death(Clock::time_point now);
  // The user asked for the page at `now`.
  void note_load(Clock::time_point now) { last_load_ = now; }

 private:
  std::optional<Clock::time_point> last_load_;
};

// The main window's content: the web view, or in its place the message that the page stopped.
class PageRecovery {
 public:
  // Builds the content around `view` (a floating reference, which the content takes). `start_url` is
  // the page loaded again.
  PageRecovery(GtkWidget* view, std::string start_url);
  ~PageRecovery();
  PageRecovery(const PageRecovery&) = delete;
  PageRecovery& operator=(const PageRecovery&) = delete;

  // The widget the window holds.
  [[nodiscard]] GtkWidget* content() const { return stack_; }

  // The page's web process has ended: loads the page again, or shows the message.
  void on_page_process_ended();
  // The window is gone, and the widgets with it.
  void on_window_destroyed();

 private:
  static void on_try_again(GtkButton* button, gpointer data);
  void load_page();

  GtkWidget* stack_ = nullptr;   // owned by the window once added to it
  GtkWidget* view_ = nullptr;    // borrowed from the stack
  GtkWidget* button_ = nullptr;  // borrowed from the stack
  std::string start_url_;
  ReloadBudget budget_;
  guint pending_load_ = 0;  // an idle source that loads the page, or 0
};

}  // namespace kivra::platform::linux_host
