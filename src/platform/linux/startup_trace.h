// Start-up marks of the GTK host (see platform/linux/startup_marks.h): when marks are enabled, the web context, the
// web view and the page report the moments of start-up that only they see: the web process being
// spawned, the load's progress, every resource served, the window's first draw, the page's first script,
// DOMContentLoaded and the load event, the signed-in screen shown and drawn, and the answer to the first
// command of each name. With marks disabled nothing here is installed.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string_view>

#include "platform/invocation.h"
#include "platform/main_thread.h"

namespace kivra::platform::linux_host {

// Main thread, before the page is loaded. Installs the observers of start-up on the context, the content
// manager (a small script at document start and its message handler), the view and the window.
void observe_startup(WebKitWebContext* context, WebKitUserContentManager* content, WebKitWebView* view,
                     GtkWidget* window);

// The same reply, marking "command-answered" once its answer has been handed to the page: the mark is
// posted to the main thread after the answer, and functions posted there run in order.
[[nodiscard]] std::shared_ptr<Reply> mark_answer(std::shared_ptr<Reply> reply, MainThread& main,
                                                 std::string_view command);

}  // namespace kivra::platform::linux_host
