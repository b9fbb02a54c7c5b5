#include "platform/linux/webview_host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/json_parse.h"
#include "platform/linux/startup_marks.h"
#include "platform/linux/bridge_script.h"
#include "platform/linux/channel.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/memory_release.h"
#include "platform/linux/page_controls.h"
#include "platform/linux/page_recovery.h"
#include "platform/linux/reply.h"
#include "platform/linux/rendering_probe.h"
#include "platform/linux/startup_trace.h"
#include "platform/linux/window.h"

namespace kivra::platform::linux_host {
namespace {

// The name of the script message handler the injected interface posts to.
constexpr const char kMessageHandler[] = "kivra";

// How many command names start-up marks follow (the first command of each name).
constexpr std::size_t kMarkedCommands = 16;

}  // namespace

struct GtkHost::State {
  HostingConfig config;
  GtkMainThread main;
  MemoryRelease memory;
  PendingTexts texts;  // main thread
  LinuxChannelOpener channels{main, memory};
  std::shared_ptr<LinuxWindow> window;
  std::unique_ptr<PageRecovery> recovery;  // the window's content, once it is built
  MainWindowHooks hooks;
  // Started with the host, read when the window is built.
  RenderingProbe rendering;
  ObjectPtr<WebKitWebContext> context;
  GtkWidget* gtk_window = nullptr;
  // Main thread; start-up marks only: the names of the commands marked so far (the first of each name,
  // at most kMarkedCommands names, so a page sending made-up names cannot grow it).
  std::vector<std::string> commands_marked;
};

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<GtkHost::State*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const GlibPtr<GUri, g_uri_unref> parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr));
  const bool our_host = parsed != nullptr && g_uri_get_host(parsed.get()) != nullptr &&
                        state->config.host == g_uri_get_host(parsed.get()) && g_uri_get_port(parsed.get()) == -1 &&
                        g_uri_get_userinfo(parsed.get()) == nullptr;
  std::optional<ServedResource> resource;
  if (our_host) resource = state->config.serve(webkit_uri_scheme_request_get_path(request));
  if (startup_marks::enabled()) {
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    startup_marks::mark("served", path != nullptr ? path : "");
  }
  if (!resource) {
    const ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const ObjectPtr<GInputStream> stream = adopt_object(g_memory_input_stream_new_from_data(
      resource->bytes.data(), static_cast<gssize>(resource->bytes.size()), nullptr));
  const ObjectPtr<WebKitURISchemeResponse> response =
      adopt_object(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(resource->bytes.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  // The content type goes into the headers: once headers are set, a type set apart from them is dropped.
  GlibPtr<SoupMessageHeaders, soup_message_headers_unref> headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Content-Type", resource->content_type.c_str());
  soup_message_headers_append(headers.get(), "X-Content-Type-Options", "nosniff");
  if (!resource->content_security_policy.empty()) {
    soup_message_headers_append(headers.get(), "Content-Security-Policy", resource->content_security_policy.c_str());
  }
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<GtkHost::State*>(data);
  std::shared_ptr<Reply> answer =
      std::make_shared<LinuxReply>(state->main, state->memory, state->texts, reply);
  if (!jsc_value_is_string(message)) {
    answer->reject_text("invalid args: the command message is not text");
    return TRUE;
  }
  const TextPtr text(jsc_value_to_string(message));
  state->memory.note(std::strlen(text.get()));
  auto parsed = parse_json(text.get());
  boost::json::object* object = parsed ? parsed->if_object() : nullptr;
  const boost::json::string* command = object != nullptr && object->contains("cmd") ? object->at("cmd").if_string() : nullptr;
  if (command == nullptr) {
    answer->reject_text("invalid args: the command message is malformed");
    return TRUE;
  }
  const std::string_view name(command->data(), command->size());
  if (startup_marks::enabled() && state->commands_marked.size() < kMarkedCommands &&
      std::find(state->commands_marked.begin(), state->commands_marked.end(), name) == state->commands_marked.end()) {
    state->commands_marked.emplace_back(name);
    startup_marks::mark("command-received", name);
    answer = mark_answer(std::move(answer), state->main, name);
  }
  Invocation invocation;
  invocation.command = std::string(*command);
  // The arguments are moved out of the parsed message, not copied: a large argument is held once.
  invocation.args = object->contains("args") ? std::move(object->at("args")) : boost::json::value(boost::json::object());
  invocation.window = state->window;
  invocation.reply = std::move(answer);
  invocation.page_load = state->window ? state->window->page_load() : 0;
  state->config.on_command(std::move(invocation));
  return TRUE;
}

// The page reads the next piece of a large reply: the message is the number its envelope named.
gboolean on_piece_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<GtkHost::State*>(data);
  const double id = jsc_value_is_number(message) ? jsc_value_to_double(message) : 0;
  // Each piece is input like the reply it belongs to: the release waits until the page has read the
  // last one, so that it finds the text gone and its block kept for the next reply, and gives it back.
  state->memory.note(PendingTexts::kPiece);
  state->texts.answer_next(id, jsc_value_get_context(message), reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* state = static_cast<GtkHost::State*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && state->hooks.allow_navigation && state->hooks.allow_navigation(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // A response the web view cannot show would become a download: refused.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

void on_uri_notify(GObject*, GParamSpec*, gpointer data) {
  auto* state = static_cast<GtkHost::State*>(data);
  if (state->window) state->window->on_uri_changed();
}

// A page load commits: the page shown so far is gone, and with it what it started and the reply
// pieces it had still to read. A page load that finishes makes a memory release due.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<GtkHost::State*>(data);
  if (event == WEBKIT_LOAD_FINISHED) state->memory.note_page_loaded();
  if (event != WEBKIT_LOAD_COMMITTED) return;
  state->texts.clear();
  if (!state->window || !state->window->on_page_committed()) return;
  if (state->hooks.on_event) state->hooks.on_event(WindowEvent::page_unloaded);
}

// The page's web process has ended while the window is open: the page is gone as if another had
// replaced it (what it started ends, nothing more reaches it), and it is loaded again.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* state = static_cast<GtkHost::State*>(data);
  if (state->gtk_window == nullptr || !state->window) return;
  state->texts.clear();
  state->window->on_page_gone();
  if (state->hooks.on_event) state->hooks.on_event(WindowEvent::page_unloaded);
  if (state->recovery) state->recovery->on_page_process_ended();
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* state = static_cast<GtkHost::State*>(data);
  if (state->window) state->window->on_state(event->new_window_state);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<GtkHost::State*>(data);
  if (state->window) state->window->on_focus(true);
  if (state->hooks.on_event) state->hooks.on_event(WindowEvent::focus_gained);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<GtkHost::State*>(data);
  if (state->window) state->window->on_focus(false);
  if (state->hooks.on_event) state->hooks.on_event(WindowEvent::focus_lost);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<GtkHost::State*>(data);
  if (state->window) state->window->on_destroyed();
  if (state->recovery) state->recovery->on_window_destroyed();
  state->gtk_window = nullptr;
  if (state->hooks.on_event) state->hooks.on_event(WindowEvent::destroyed);
  gtk_main_quit();
}

}  // namespace

GtkHost::GtkHost(std::shared_ptr<State> state) : state_(std::move(state)) {}

GtkHost::~GtkHost() = default;

std::expected<std::unique_ptr<GtkHost>, std::string> GtkHost::build(HostingConfig config) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(std::string("cannot open display: ") + (display != nullptr ? display : ""));
  }
  startup_marks::mark("gtk-initialised");
  auto state = std::make_shared<State>();
  state->config = std::move(config);
  return std::unique_ptr<GtkHost>(new GtkHost(std::move(state)));
}

MainThread& GtkHost::main_thread() { return state_->main; }

ChannelOpener& GtkHost::channels() { return state_->channels; }

IoResult<std::shared_ptr<NativeWindow>> GtkHost::build_main_window(const MainWindowSettings& settings,
                                                                   MainWindowHooks hooks) {
  State& state = *state_;
  if (state.window) return fail(IoError::rule("the main window exists already"));
  state.hooks = std::move(hooks);

  const std::string data_dir = settings.data_directory.string();
  const std::string cache_dir = (settings.data_directory / "cache").string();
  {
    const ObjectPtr<WebKitWebsiteDataManager> data_manager = adopt_object(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    state.context = adopt_object(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  }
  WebKitWebContext* context = state.context.get();
  startup_marks::mark("web-context-created");
  webkit_web_context_register_uri_scheme(context, state.config.scheme.c_str(), on_scheme_request, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, state.config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, state.config.scheme.c_str());
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

  const ObjectPtr<WebKitUserContentManager> content = adopt_object(webkit_user_content_manager_new());
  {
    const GlibPtr<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kMessageHandler, nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::kivra", G_CALLBACK(on_script_message), &state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), PendingTexts::kPieceHandler,
                                                                          nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::kivraPiece", G_CALLBACK(on_piece_message),
                   &state);

  auto window = std::make_shared<LinuxWindow>(settings.label, state.main);
  state.window = window;

  // The view is a floating reference: the window's content takes it below.
  GtkWidget* view_widget = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(), nullptr));
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* web_settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, FALSE);
  // Where only a software rasteriser is there, WebKit's GL compositing brings no speed and its web
  // process does not survive long on it (rendering_probe.h): the page is painted without GL.
  if (state.rendering.result() == Rendering::software_only) {
    webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  startup_marks::mark("rendering-chosen");

  // Hooks in this order: navigation filter, new windows, downloads (above, on the context), permissions.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &state);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &state);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_notify), &state);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &state);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &state);

  GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state.gtk_window = gtk_window;
  gtk_window_set_title(GTK_WINDOW(gtk_window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(gtk_window), settings.width, settings.height);
  GdkGeometry geometry{};
  geometry.min_width = settings.min_width;
  geometry.min_height = settings.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(gtk_window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  state.recovery = std::make_unique<PageRecovery>(view_widget, settings.start_url);
  gtk_container_add(GTK_CONTAINER(gtk_window), state.recovery->content());
  window->attach(gtk_window, view);

  g_signal_connect(gtk_window, "window-state-event", G_CALLBACK(on_window_state), &state);
  g_signal_connect(gtk_window, "focus-in-event", G_CALLBACK(on_focus_in), &state);
  g_signal_connect(gtk_window, "focus-out-event", G_CALLBACK(on_focus_out), &state);
  g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_destroy), &state);
  refuse_browser_controls(gtk_window, view);

  if (startup_marks::enabled()) observe_startup(context, content.get(), view, gtk_window);
  webkit_web_view_load_uri(view, settings.start_url.c_str());
  gtk_widget_show_all(gtk_window);
  startup_marks::mark("window-shown");
  return std::shared_ptr<NativeWindow>(window);
}

std::size_t GtkHost::memory_releases() const { return state_->memory.releases(); }

void GtkHost::run_page_script(const std::string& body, std::function<void(std::string)> done) {
  WebKitWebView* view = state_->window ? state_->window->view() : nullptr;
  if (view == nullptr) return done("exception: no window");
  auto* callback = new std::function<void(std::string)>(std::move(done));
  // The result is written by the page's JSON.stringify, so keys keep the order the page sees.
  const std::string wrapped = "const __result = await (async () => {" + body +
                              "\n})(); return __result === undefined ? 'undefined' : JSON.stringify(__result);";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> finish(static_cast<std::function<void(std::string)>*>(data));
        std::string text;
        {
          GError* error = nullptr;
          const ObjectPtr<JSCValue> value = adopt_object(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
          const ErrorPtr failure(error);
          if (value == nullptr) {
            text = std::string("exception: ") + (failure != nullptr ? failure->message : "unknown");
          } else {
            const TextPtr json(jsc_value_to_string(value.get()));
            text = json != nullptr ? json.get() : "undefined";
          }
        }
        (*finish)(text);
      },
      callback);
}

void GtkHost::set_on_memory_release(std::function<void()> release) { state_->memory.set_on_release(std::move(release)); }

void GtkHost::run(std::function<std::expected<void, std::string>()> setup,
                  std::function<void(const std::string&)> on_setup_failure) {
  struct SetupCall {
    std::function<std::expected<void, std::string>()> setup;
    std::function<void(const std::string&)> on_failure;
  };
  auto* call = new SetupCall{std::move(setup), std::move(on_setup_failure)};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* current = static_cast<SetupCall*>(data);
        if (auto outcome = current->setup(); !outcome) {
          current->on_failure(outcome.error());
          gtk_main_quit();
        }
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer data) { delete static_cast<SetupCall*>(data); });
  gtk_main();
  state_->main.shut_down();
  // The texts still waiting for the page go now, while the owners of their memory are alive.
  state_->texts.clear();
  state_->memory.set_on_release(nullptr);
  if (state_->gtk_window != nullptr) gtk_widget_destroy(state_->gtk_window);
  state_->context.reset();
  // Let WebKit reap its child processes before the process ends.
  for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace kivra::platform::linux_host
