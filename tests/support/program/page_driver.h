// Drives the page of the real program from native code: waits until the page and its bridge are ready,
// runs a list of scripts one after another (each the body of an async function, its result kept as
// JSON text), then closes the window. `run_program` runs the whole program driven that way. Shared by the
// whole-program tests and benchmarks.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/webview_host.h"
#include "platform/window.h"
#include "program/desktop_program.h"

namespace kivra::test {

using platform::NativeWindow;
using platform::WindowOp;
using platform::linux_host::GtkHost;

// The first web view inside `widget` (itself included), or null.
inline WebKitWebView* find_web_view_in(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* item = children; item != nullptr && found == nullptr; item = item->next) {
    found = find_web_view_in(GTK_WIDGET(item->data));
  }
  g_list_free(children);
  return found;
}

// The main window's web view (main thread, while the window exists), or null.
inline WebKitWebView* find_main_web_view() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
    found = find_web_view_in(GTK_WIDGET(item->data));
  }
  g_list_free(windows);
  return found;
}

// The program's main window (main thread, while it exists), or null.
inline GtkWindow* main_window() {
  WebKitWebView* view = find_main_web_view();
  return view == nullptr ? nullptr : GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

struct Step {
  std::string name;
  std::string script;  // body of an async function run in the page
  std::string result;
  std::function<void()> before;  // native work done on the main thread before the script runs
  // When given, the step waits (on the main thread, two minutes at most) until this holds, then runs
  // `before` and the script: for steps that must wait for the program itself, not for its page.
  std::function<bool()> ready;
};

// Runs the steps one after another once the page is ready, then closes the window.
class PageDriver {
 public:
  PageDriver(GtkHost& host, std::shared_ptr<NativeWindow> window, std::vector<Step>& steps)
      : host_(host), window_(std::move(window)), steps_(steps) {}

  // The page is waited for two minutes at most (a loaded machine starts the web view slowly); the steps
  // run after that even if it never got ready, and fail there.
  void start() { wait_for_page(g_get_monotonic_time() + 120 * G_USEC_PER_SEC); }

 private:
  void wait_for_page(gint64 deadline) {
    host_.run_page_script(
        "return typeof window.__KIVRA_INTERNALS__ === 'object' && document.readyState === 'complete' "
        "&& location.href;",
        [this, deadline](std::string ready) {
          if (ready.starts_with("\"kivra://") || g_get_monotonic_time() > deadline) return run_step(0);
          g_timeout_add(50, [](gpointer data) -> gboolean {
            auto* self = static_cast<std::pair<PageDriver*, gint64>*>(data);
            self->first->wait_for_page(self->second);
            delete self;
            return G_SOURCE_REMOVE;
          }, new std::pair<PageDriver*, gint64>(this, deadline));
        });
  }

  void run_step(std::size_t index) {
    if (index == steps_.size()) {
      return window_->apply(WindowOp::close, [](bool) {});
    }
    if (steps_[index].ready) return wait_until_ready(index, g_get_monotonic_time() + 120 * G_USEC_PER_SEC);
    start_step(index);
  }

  void wait_until_ready(std::size_t index, gint64 deadline) {
    if (steps_[index].ready() || g_get_monotonic_time() > deadline) return start_step(index);
    struct Wait {
      PageDriver* driver;
      std::size_t index;
      gint64 deadline;
    };
    g_timeout_add(50, [](gpointer data) -> gboolean {
      const std::unique_ptr<Wait> wait(static_cast<Wait*>(data));
      wait->driver->wait_until_ready(wait->index, wait->deadline);
      return G_SOURCE_REMOVE;
    }, new Wait{this, index, deadline});
  }

  void start_step(std::size_t index) {
    if (steps_[index].before) steps_[index].before();
    host_.run_page_script(steps_[index].script, [this, index](std::string result) {
      steps_[index].result = std::move(result);
      run_step(index + 1);
    });
  }

  GtkHost& host_;
  std::shared_ptr<NativeWindow> window_;
  std::vector<Step>& steps_;
};

// Native work on the main thread once the program has set up its window, before the page is driven.
using AfterSetup = std::function<void(GtkHost&, const std::shared_ptr<NativeWindow>&)>;

// Runs the whole program with `steps` driven in its page (`after_setup`, when given, first); answers the
// program's exit status. The steps' results are filled in.
inline int run_program(std::vector<Step>& steps, const AfterSetup& after_setup = {}) {
  std::unique_ptr<PageDriver> driver;
  program::ProgramHooks hooks;
  hooks.after_setup = [&](GtkHost& host, const std::shared_ptr<NativeWindow>& window) {
    if (after_setup) after_setup(host, window);
    driver = std::make_unique<PageDriver>(host, window, steps);
    driver->start();
  };
  return program::run_desktop_program(hooks);
}

}  // namespace kivra::test
