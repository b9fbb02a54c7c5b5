#include "platform/linux/gtk_host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json_parse.h"
#include "base/json_write.h"
#include "platform/linux/bridge_script.h"
#include "platform/linux/memory_release.h"

namespace kivra::platform::linux_host {
namespace {

// How long a window operation waits for the window manager to report the new state. Without a window
// manager (or with one that ignores the request) the state never changes; the operation then completes
// and the state query answers what is real.
constexpr guint kWindowStateBoundMillis = 1000;

// The name of the script message handler the injected interface posts to.
constexpr const char kMessageHandler[] = "kivra";

// ---------------------------------------------------------------------------------------------------
// Main-thread poster. `alive` turns false when the event loop has ended; functions still queued then
// are dropped without running.

class GtkMainThread final : public MainThread {
 public:
  GtkMainThread() : main_id_(std::this_thread::get_id()) {}

  void post(std::function<void()> fn) override {
    struct Item {
      std::function<void()> fn;
      std::shared_ptr<std::atomic<bool>> alive;
    };
    auto* item = new Item{std::move(fn), alive_};
    // g_idle_add_full is safe from any thread and never runs the function before it returns.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* current = static_cast<Item*>(data);
          if (current->alive->load()) current->fn();
          return G_SOURCE_REMOVE;
        },
        item, [](gpointer data) { delete static_cast<Item*>(data); });
  }

  [[nodiscard]] bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }

  void shut_down() { alive_->store(false); }

 private:
  std::thread::id main_id_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

std::string envelope_ok(boost::json::value value) {
  boost::json::object envelope;
  envelope["ok"] = true;
  envelope["value"] = std::move(value);
  return serialize_compact(envelope);
}

std::string envelope_error(boost::json::value error) {
  boost::json::object envelope;
  envelope["ok"] = false;
  envelope["error"] = std::move(error);
  return serialize_compact(envelope);
}

// ---------------------------------------------------------------------------------------------------
// The page's pending promise. The WebKit reply and the JavaScript context are main-thread objects: they
// are handed, exactly once, to a function posted to the main thread, which answers and releases them.

class LinuxReply final : public Reply {
 public:
  LinuxReply(MainThread& main, MemoryRelease& memory, WebKitScriptMessageReply* reply, JSCContext* context)
      : main_(main),
        memory_(memory),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~LinuxReply() override { answer(envelope_error(boost::json::value("Command ended without a reply"))); }

  void resolve(boost::json::value value) override { answer(envelope_ok(std::move(value))); }

  void reject(Code code) override {
    boost::json::object error;
    error["code"] = code_text(code);
    answer(envelope_error(std::move(error)));
  }

  void reject_text(std::string text) override { answer(envelope_error(boost::json::value(text))); }

 private:
  void answer(std::string envelope) {
    if (answered_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    main_.post([reply, context, memory = &memory_, envelope = std::move(envelope)] {
      // The envelope travels as text and is parsed by the page's own JSON.parse, which keeps every
      // object's keys in the order they were written.
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      memory->note(envelope.size());
    });
  }

  MainThread& main_;
  MemoryRelease& memory_;  // the host's, which outlives every answer the main loop runs
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

// ---------------------------------------------------------------------------------------------------

struct PendingOp {
  WindowOp op;
  std::function<void(bool)> done;
  guint timeout_source = 0;
};

class LinuxWindow final : public NativeWindow, public std::enable_shared_from_this<LinuxWindow> {
 public:
  LinuxWindow(std::string label, MainThread& main) : label_(std::move(label)), main_(main) {}

  void attach(GtkWidget* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
  }

  [[nodiscard]] std::string label() const override { return label_; }

  [[nodiscard]] std::optional<std::string> current_url() const override {
    std::lock_guard lock(snapshot_mutex_);
    return url_;
  }

  void apply(WindowOp op, std::function<void(bool)> done) override {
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

  [[nodiscard]] std::optional<bool> is_maximized() const override {
    if (window_ == nullptr) return std::nullopt;
    return maximized_;
  }

  [[nodiscard]] std::optional<bool> is_focused() const override {
    if (window_ == nullptr) return std::nullopt;
    return focused_;
  }

  // ---- driven by GTK and WebKit signals, on the main thread ----

  void on_uri_changed() {
    const gchar* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    std::lock_guard lock(snapshot_mutex_);
    url_ = uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
  }

  void on_state(GdkWindowState state) {
    maximized_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    iconified_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    settle_pending(false);
  }

  void on_focus(bool focused) { focused_ = focused; }

  void on_destroyed() {
    window_ = nullptr;
    view_ = nullptr;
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

  [[nodiscard]] WebKitWebView* view() const { return view_; }

 private:
  void finish_later(std::function<void(bool)> done) {
    main_.post([done = std::move(done)] { done(true); });
  }

  [[nodiscard]] bool reached(WindowOp op) const {
    switch (op) {
      case WindowOp::maximize: return maximized_;
      case WindowOp::unmaximize: return !maximized_;
      case WindowOp::minimize: return iconified_;
      case WindowOp::unminimize: return !iconified_;
      default: return true;
    }
  }

  void wait_for_state(WindowOp op, std::function<void(bool)> done) {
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
  void settle_pending(bool bound_passed) {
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

  const std::string label_;
  MainThread& main_;
  // Main-thread state.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool maximized_ = false;
  bool iconified_ = false;
  bool focused_ = false;
  std::vector<PendingOp> pending_;
  // The URL snapshot, written on the main thread and read by command tasks on any thread.
  mutable std::mutex snapshot_mutex_;
  std::optional<std::string> url_;
};

// ---------------------------------------------------------------------------------------------------
// Channel ports: frames are batched and delivered with one script call. At most one delivery
// per channel is in flight: frames handed over meanwhile wait for its completion and go together in the
// next one, so a fast sender makes larger batches instead of a queue of page tasks that starves the
// page's rendering and its command replies. A delivery carries at most about kDeliveryBytes of frames (a
// larger single frame goes alone), so the page is never busy with one delivery for long. An idle channel
// delivers a frame at the next main-loop turn.

constexpr std::size_t kDeliveryBytes = 256 * 1024;

class LinuxChannelPort final : public ChannelPort, public std::enable_shared_from_this<LinuxChannelPort> {
 public:
  LinuxChannelPort(MainThread& main, std::weak_ptr<LinuxWindow> window, std::uint64_t id)
      : main_(main),
        window_(std::move(window)),
        body_("const internals = window.__KIVRA_INTERNALS__;\nif (internals) internals.deliver(" + std::to_string(id) +
              ", JSON.parse(frames));") {}

  void deliver(std::string frame_json) override {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(frame_json));
    if (flush_posted_ || in_flight_) return;
    flush_posted_ = true;
    main_.post([self = shared_from_this()] { self->flush(); });
  }

 private:
  // Main thread.
  void flush() {
    const auto window = window_.lock();
    const bool page_open = window && window->view() != nullptr;
    std::vector<std::string> frames;
    {
      std::lock_guard lock(mutex_);
      flush_posted_ = false;
      if (!page_open) queued_.clear();  // frames to a page that has gone are dropped
      std::size_t bytes = 0;
      while (!queued_.empty() && (frames.empty() || bytes + queued_.front().size() <= kDeliveryBytes)) {
        bytes += queued_.front().size();
        frames.push_back(std::move(queued_.front()));
        queued_.pop_front();
      }
      in_flight_ = !frames.empty();
      if (!in_flight_) return;
    }
    // The frames travel as one JSON text, handed to a fixed function body as its argument and parsed
    // there with JSON.parse: the page compiles the body once and reuses it, no script text has to be
    // escaped or lexed per delivery, and a "__proto__" key stays an ordinary member.
    std::string text = "[";
    std::size_t size = 2;
    for (const auto& frame : frames) size += frame.size() + 1;
    text.reserve(size);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (i != 0) text += ',';
      text += frames[i];
    }
    text += ']';
    frames.clear();
    // The frames' strings come from this program's JSON writer and are UTF-8; a GVariant string must be.
    if (!g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
      text = valid;
      g_free(valid);
    }
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "frames", g_variant_new_string(text.c_str()));
    // WebKit completes every call, with an error when the page or its process has gone.
    webkit_web_view_call_async_javascript_function(window->view(), body_.data(), static_cast<gssize>(body_.size()),
                                                   g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
                                                   &LinuxChannelPort::delivered,
                                                   new std::shared_ptr<LinuxChannelPort>(shared_from_this()));
  }

  static void delivered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<LinuxChannelPort>> self(static_cast<std::shared_ptr<LinuxChannelPort>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    (*self)->flush();
  }

  MainThread& main_;
  std::weak_ptr<LinuxWindow> window_;
  const std::string body_;  // the page function that hands a delivery to the channel's callback
  std::mutex mutex_;      // guards queued_, flush_posted_ and in_flight_
  std::deque<std::string> queued_;
  bool flush_posted_ = false;
  bool in_flight_ = false;  // a delivery is running in the page; its completion flushes what queued meanwhile
};

class LinuxChannelOpener final : public ChannelOpener {
 public:
  explicit LinuxChannelOpener(MainThread& main) : main_(main) {}

  std::shared_ptr<ChannelPort> open(const std::shared_ptr<NativeWindow>& window, std::uint64_t callback_id) override {
    return std::make_shared<LinuxChannelPort>(main_, std::dynamic_pointer_cast<LinuxWindow>(window), callback_id);
  }

 private:
  MainThread& main_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------

struct GtkHost::State {
  HostingConfig config;
  GtkMainThread main;
  MemoryRelease memory;
  LinuxChannelOpener channels{main};
  std::shared_ptr<LinuxWindow> window;
  MainWindowHooks hooks;
  WebKitWebContext* context = nullptr;
  GtkWidget* gtk_window = nullptr;
};

namespace {

struct MessageContext {
  GtkHost::State* state;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<GtkHost::State*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const bool our_host = parsed != nullptr && g_uri_get_host(parsed) != nullptr &&
                        state->config.host == g_uri_get_host(parsed) && g_uri_get_port(parsed) == -1 &&
                        g_uri_get_userinfo(parsed) == nullptr;
  if (parsed != nullptr) g_uri_unref(parsed);
  std::optional<ServedResource> resource;
  if (our_host) resource = state->config.serve(webkit_uri_scheme_request_get_path(request));
  if (!resource) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(resource->bytes.data(),
                                                             static_cast<gssize>(resource->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resource->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The content type goes into the headers: once headers are set, a type set apart from them is dropped.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", resource->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!resource->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", resource->content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<GtkHost::State*>(data);
  auto answer = std::make_shared<LinuxReply>(state->main, state->memory, reply, jsc_value_get_context(message));
  if (!jsc_value_is_string(message)) {
    answer->reject_text("invalid args: the command message is not text");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(message);
  state->memory.note(std::strlen(text));
  auto parsed = parse_json(text);
  g_free(text);
  boost::json::object* object = parsed ? parsed->if_object() : nullptr;
  const boost::json::string* command = object != nullptr && object->contains("cmd") ? object->at("cmd").if_string() : nullptr;
  if (command == nullptr) {
    answer->reject_text("invalid args: the command message is malformed");
    return TRUE;
  }
  Invocation invocation;
  invocation.command = std::string(*command);
  // The arguments are moved out of the parsed message, not copied: a large argument is held once.
  invocation.args = object->contains("args") ? std::move(object->at("args")) : boost::json::value(boost::json::object());
  invocation.window = state->window;
  invocation.reply = std::move(answer);
  state->config.on_command(std::move(invocation));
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
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  state.context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(state.context, state.config.scheme.c_str(), on_scheme_request, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, state.config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, state.config.scheme.c_str());
  g_signal_connect(state.context, "download-started", G_CALLBACK(on_download_started), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kivra", G_CALLBACK(on_script_message), &state);

  auto window = std::make_shared<LinuxWindow>(settings.label, state.main);
  state.window = window;

  GtkWidget* view_widget = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* web_settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, FALSE);

  // Hooks in this order: navigation filter, new windows, downloads (above, on the context), permissions.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &state);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &state);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_notify), &state);

  GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state.gtk_window = gtk_window;
  gtk_window_set_title(GTK_WINDOW(gtk_window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(gtk_window), settings.width, settings.height);
  GdkGeometry geometry{};
  geometry.min_width = settings.min_width;
  geometry.min_height = settings.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(gtk_window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(gtk_window), view_widget);
  window->attach(gtk_window, view);

  g_signal_connect(gtk_window, "window-state-event", G_CALLBACK(on_window_state), &state);
  g_signal_connect(gtk_window, "focus-in-event", G_CALLBACK(on_focus_in), &state);
  g_signal_connect(gtk_window, "focus-out-event", G_CALLBACK(on_focus_out), &state);
  g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_destroy), &state);

  webkit_web_view_load_uri(view, settings.start_url.c_str());
  gtk_widget_show_all(gtk_window);
  return std::shared_ptr<NativeWindow>(window);
}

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
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string message = std::string("exception: ") + (error != nullptr ? error->message : "unknown");
          if (error != nullptr) g_error_free(error);
          return (*finish)(message);
        }
        gchar* json = jsc_value_to_string(value);
        std::string text = json != nullptr ? json : "undefined";
        g_free(json);
        g_object_unref(value);
        (*finish)(text);
      },
      callback);
}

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
  if (state_->gtk_window != nullptr) gtk_widget_destroy(state_->gtk_window);
  if (state_->context != nullptr) {
    g_object_unref(state_->context);
    state_->context = nullptr;
  }
  // Let WebKit reap its child processes before the process ends.
  for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace kivra::platform::linux_host
