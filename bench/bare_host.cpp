// The floor of the program's start-up: a minimal GTK 3 + WebKitGTK 4.1 host with the program's window and
// web-context settings (a website data manager in a data folder, a custom scheme registered secure and
// CORS-enabled, a user script at document start, a script message handler with reply, the same view
// settings, window size and minimum size) that loads a one-line page from its custom scheme and answers
// the page's one command at once. It writes the same start-up marks as the program (platform/linux/startup_marks.h:
// "startup-mark <name> <CLOCK_MONOTONIC microseconds>" on standard error), always, so bench/startup.py
// can set both programs side by side.
//   bare_host <data folder>
// Runs until the window is closed or the process is ended.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace {

void mark(std::string_view name, std::string_view detail = {}) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::string line = "startup-mark " + std::string(name);
  if (!detail.empty()) line += " " + std::string(detail);
  line += " " + std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

// The one-line page: its one command goes out as soon as the script runs, as the program's page does.
constexpr std::string_view kPage =
    "<!doctype html><title>bare</title><script>window.webkit.messageHandlers.bare.postMessage("
    "'{\"cmd\":\"desktop_status\"}').then((reply) => { document.title = reply; });</script>\n";

// The same page-side marks as the program's (platform/linux/startup_trace.cpp).
constexpr const char kMarkScript[] = R"JS((() => {
  const handler = window.webkit.messageHandlers.mark;
  const post = (name) => { try { handler.postMessage(name); } catch (error) { } };
  post('page-first-script');
  document.addEventListener('DOMContentLoaded', () => post('dom-content-loaded'), {once: true});
  window.addEventListener('load', () => post('page-loaded'), {once: true});
})();
)JS";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  mark("served", webkit_uri_scheme_request_get_path(request));
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage.data(), static_cast<gssize>(kPage.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(kPage.size()));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/html; charset=utf-8");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // the response takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  mark("command-received", "desktop_status");
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), R"({"ok":true,"value":{}})");
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  mark("command-answered", "desktop_status");
  return TRUE;
}

void on_page_mark(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(message)) return;
  gchar* text = jsc_value_to_string(message);
  mark(text);
  g_free(text);
}

void on_spawning(WebKitWebContext*, gpointer) { mark("web-process-spawning"); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) mark("load-started");
  if (event == WEBKIT_LOAD_COMMITTED) mark("load-committed");
  if (event == WEBKIT_LOAD_FINISHED) mark("load-finished");
}

gboolean on_first_draw(GtkWidget* widget, cairo_t*, gpointer) {
  mark("first-draw");
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&on_first_draw), nullptr);
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_use(decision);
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  mark("main");
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_host <data folder>\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  mark("gtk-initialised");

  const std::string data_dir = argv[1];
  const std::string cache_dir = data_dir + "/cache";
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(context, "bare", on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  mark("web-context-created");
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_spawning), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kMarkScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_command), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "mark");
  g_signal_connect(content, "script-message-received::mark", G_CALLBACK(on_page_mark), nullptr);

  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 760);
  GdkGeometry geometry{};
  geometry.min_width = 360;
  geometry.min_height = 480;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "draw", G_CALLBACK(on_first_draw), nullptr);

  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_widget_show_all(window);
  mark("window-shown");
  gtk_main();
  g_object_unref(context);
  return 0;
}
