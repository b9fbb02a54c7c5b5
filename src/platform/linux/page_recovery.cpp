/*
 * Holds the web view and a message page in one stack and decides, each time the web process ends,
 * whether to reload the page at once or show the message. on_page_process_ended asks ReloadBudget;
 * a reload is queued on the main loop by load_page, while a refusal cancels any queued load and
 * shows the message with its button focused. The button notes a load, shows the page again and
 * queues a reload. After on_window_destroyed, a later process end does nothing and no queued load
 * runs.
 */
#include "platform/linux/page_recovery.h"

namespace kivra::platform::linux_host {
namespace {

constexpr const char kPageChild[] = "page";
constexpr const char kMessageChild[] = "message";

// The page's language is kept in its web storage, out of the host's reach, and the page is gone: the
// message says it in both of the interface's languages.
constexpr const char kMessage[] = "Окно перестало отвечать.\nThe window stopped responding.";
constexpr const char kTryAgain[] = "Повторить · Try again";

}  // namespace

bool ReloadBudget::reload_after_death(Clock::time_point now) {
  // The first death, with no load noted, always reloads. Example: a load noted at 0 s and a death
  // at 30 s gives 30 < 60, so false; a death at 90 s reloads.
  if (last_load_ && now - *last_load_ < kQuietPeriod) return false;
  last_load_ = now;
  return true;
}

PageRecovery::PageRecovery(GtkWidget* view, std::string start_url) : view_(view), start_url_(std::move(start_url)) {
  stack_ = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(stack_), view, kPageChild);

  GtkWidget* message = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_widget_set_halign(message, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(message, GTK_ALIGN_CENTER);
  GtkWidget* label = gtk_label_new(kMessage);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  button_ = gtk_button_new_with_label(kTryAgain);
  gtk_widget_set_halign(button_, GTK_ALIGN_CENTER);
  g_signal_connect(button_, "clicked", G_CALLBACK(on_try_again), this);
  gtk_box_pack_start(GTK_BOX(message), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(message), button_, FALSE, FALSE, 0);
  gtk_stack_add_named(GTK_STACK(stack_), message, kMessageChild);
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), kPageChild);
}

// Same cleanup as a destroyed window, so the idle callback never runs on a freed object.
PageRecovery::~PageRecovery() { on_window_destroyed(); }

void PageRecovery::on_window_destroyed() {
  if (pending_load_ != 0) g_source_remove(pending_load_);
  pending_load_ = 0;
  stack_ = view_ = button_ = nullptr;
}

void PageRecovery::on_page_process_ended() {
  if (stack_ == nullptr) return;
  if (budget_.reload_after_death(ReloadBudget::Clock::now())) return load_page();
  // A load still queued would load the page behind the message.
  if (pending_load_ != 0) {
    g_source_remove(pending_load_);
    pending_load_ = 0;
  }
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), kMessageChild);
  gtk_widget_grab_focus(button_);
}

void PageRecovery::on_try_again(GtkButton*, gpointer data) {
  auto* self = static_cast<PageRecovery*>(data);
  self->budget_.note_load(ReloadBudget::Clock::now());
  gtk_stack_set_visible_child_name(GTK_STACK(self->stack_), kPageChild);
  self->load_page();
}

// The load runs from the main loop, after the signal that reported the end has returned to WebKit.
void PageRecovery::load_page() {
  // At most one queued load; a second request while one waits is merged into it.
  if (pending_load_ != 0) return;
  pending_load_ = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<PageRecovery*>(data);
        // Cleared first, so a later death can queue a new load.
        self->pending_load_ = 0;
        gtk_widget_grab_focus(self->view_);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(self->view_), self->start_url_.c_str());
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace kivra::platform::linux_host
