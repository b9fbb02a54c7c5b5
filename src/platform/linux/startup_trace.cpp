/*
 * Marks the start-up moments that only WebKit, GTK and the page see. observe_startup connects one
 * handler each to the context, the view and the window. It also injects a script that posts fixed
 * mark names through a message handler, and only names listed in kPageMarks are written.
 * mark_answer wraps a reply so that its first answer, or its release, posts a "command-answered"
 * mark to the main thread after the answer.
 */
#include "platform/linux/startup_trace.h"

#include <array>
#include <atomic>
#include <boost/json/value.hpp>
#include <string>

#include "platform/linux/startup_marks.h"
#include "platform/linux/glib_ptr.h"

namespace kivra::platform::linux_host {
namespace {

// This name must match the handler read by kMarkScript and the signal detail connected in
// observe_startup. Otherwise the page's messages are never delivered.
constexpr const char kMarkHandler[] = "kivraStartupMark";

// Runs before every other script of the top frame. Posts plain names only; the host accepts the names
// listed in kPageMarks and nothing else.
constexpr const char kMarkScript[] = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kivraStartupMark;
  if (!handler) return;
  const mark = (name) => { try { handler.postMessage(name); } catch (error) { /* marks are best effort */ } };
  mark('page-first-script');
  document.addEventListener('DOMContentLoaded', () => mark('dom-content-loaded'), {once: true});
  window.addEventListener('load', () => mark('page-loaded'), {once: true});
  // The signed-in screen: when it enters the document, when the frame holding it has been drawn (the
  // second animation frame after it), and when its conversation list first holds a row.
  const watch = (selector, found) => {
    const seen = () => document.querySelector(selector) !== null && (found(), true);
    if (seen()) return;
    const observer = new MutationObserver(() => seen() && observer.disconnect());
    observer.observe(document, {childList: true, subtree: true});
  };
  const drawn = (name) => requestAnimationFrame(() => requestAnimationFrame(() => mark(name)));
  watch('[data-testid="desktop-workspace"]', () => { mark('workspace-shown'); drawn('workspace-drawn'); });
  watch('[data-chat-row]', () => drawn('chat-list-drawn'));
})();
)JS";

// These must be the exact strings kMarkScript posts. Any other message is dropped without a mark.
constexpr std::array<std::string_view, 6> kPageMarks = {"page-first-script", "dom-content-loaded", "page-loaded",
                                                        "workspace-shown",   "workspace-drawn",    "chat-list-drawn"};

void on_page_mark(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(message)) return;
  const TextPtr text(jsc_value_to_string(message));
  // The mark takes the name from this static table, not the page's text, so only known names reach
  // standard error.
  for (const std::string_view name : kPageMarks) {
    if (name == text.get()) return startup_marks::mark(name);
  }
}

void on_spawning(WebKitWebContext*, gpointer) { startup_marks::mark("web-process-spawning"); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  switch (event) {
    // All four load events are listed, and each maps to its own mark.
    case WEBKIT_LOAD_STARTED: return startup_marks::mark("load-started");
    case WEBKIT_LOAD_REDIRECTED: return startup_marks::mark("load-redirected");
    case WEBKIT_LOAD_COMMITTED: return startup_marks::mark("load-committed");
    case WEBKIT_LOAD_FINISHED: return startup_marks::mark("load-finished");
  }
}

void on_resource(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
  const gchar* uri = webkit_web_resource_get_uri(resource);
  // A null URI becomes an empty detail, which mark leaves out of the line.
  startup_marks::mark("resource-requested", uri != nullptr ? uri : "");
}

gboolean on_first_draw(GtkWidget* widget, cairo_t*, gpointer) {
  startup_marks::mark("first-draw");
  // The handler disconnects itself so that only the first draw is marked. Returning FALSE lets the
  // window's other draw handlers still run.
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&on_first_draw), nullptr);
  return FALSE;
}

class MarkedReply final : public Reply {
 public:
  MarkedReply(std::shared_ptr<Reply> inner, MainThread& main, std::string_view command)
      : inner_(std::move(inner)), main_(main), command_(command) {}

  ~MarkedReply() override {
    // Unanswered: the inner reply rejects the promise as it goes.
    inner_.reset();
    marked();
  }

  void resolve(boost::json::value value) override {
    inner_->resolve(std::move(value));
    marked();
  }
  void resolve_text(JsonText text) override {
    inner_->resolve_text(std::move(text));
    marked();
  }
  void reject(Code code) override {
    inner_->reject(code);
    marked();
  }
  void reject_text(std::string text) override {
    inner_->reject_text(std::move(text));
    marked();
  }

 private:
  void marked() {
    // The destructor calls this too, so after an answer the exchange turns its call into a no-op.
    // Only the first of the answer and the release ever marks.
    if (done_.exchange(true)) return;
    // The command is captured by copy because the posted function may run after this reply has
    // been destroyed.
    main_.post([command = command_] { startup_marks::mark("command-answered", command); });
  }

  std::shared_ptr<Reply> inner_;
  MainThread& main_;
  // The class keeps an owned copy because the string_view it was given need not outlive the reply.
  const std::string command_;
  std::atomic<bool> done_{false};
};

}  // namespace

void observe_startup(WebKitWebContext* context, WebKitUserContentManager* content, WebKitWebView* view,
                     GtkWidget* window) {
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_spawning), nullptr);
  const GlibPtr<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(kMarkScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
  // Without this registration, window.webkit.messageHandlers.kivraStartupMark is undefined and the
  // injected script returns before posting anything.
  webkit_user_content_manager_register_script_message_handler(content, kMarkHandler);
  g_signal_connect(content, "script-message-received::kivraStartupMark", G_CALLBACK(on_page_mark), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource), nullptr);
  g_signal_connect(window, "draw", G_CALLBACK(on_first_draw), nullptr);
}

// The wrapper forwards every answer to `reply` unchanged. It only adds the mark.
std::shared_ptr<Reply> mark_answer(std::shared_ptr<Reply> reply, MainThread& main, std::string_view command) {
  return std::make_shared<MarkedReply>(std::move(reply), main, command);
}

}  // namespace kivra::platform::linux_host
