#include "platform/linux/dbus_notifier.h"

#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/glib_ptr.h"

namespace kivra::platform::linux_host {
namespace {

constexpr const char kService[] = "org.freedesktop.Notifications";
constexpr const char kPath[] = "/org/freedesktop/Notifications";
constexpr const char kInterface[] = "org.freedesktop.Notifications";
// The action a server invokes for a click on the notification's body.
constexpr const char kDefaultAction[] = "default";
// Notifications whose click is still listened for.
constexpr std::size_t kKeptNotifications = 16;

struct NotifierState;

// One show on its way: answered once, by the service's reply or by its timer, whichever comes first.
// Main loop only.
struct PendingShow {
  std::weak_ptr<NotifierState> state;
  std::int32_t id = 0;
  std::string title;
  std::string body;
  Notifier::ShownCallback shown;
  guint timer = 0;
  bool answered = false;

  void answer(bool ok) {
    if (answered) return;
    answered = true;
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    if (shown) shown(ok);
    shown = nullptr;
  }
};
using ShowPtr = std::shared_ptr<PendingShow>;

// A GLib callback's hold on a show: a heap copy of the shared pointer, freed by the callback's destroy
// notification (or by the callback itself when it has none).
gpointer hold(const ShowPtr& show) { return new ShowPtr(show); }
void release_hold(gpointer data) { delete static_cast<ShowPtr*>(data); }

// Shared by the notifier and its callbacks. `connection`, `connecting`, `waiting`, `kept` and the
// subscriptions belong to the main loop; `mutex` guards `listener`, which any thread may set.
struct NotifierState : std::enable_shared_from_this<NotifierState> {
  std::string application_name;
  int timeout_ms = 0;

  ObjectPtr<GDBusConnection> connection;
  bool connecting = false;
  std::vector<ShowPtr> waiting;  // shows that came before the bus connection
  guint action_subscription = 0;
  guint closed_subscription = 0;
  std::deque<std::pair<guint32, std::int32_t>> kept;  // the service's id -> our id, oldest first

  std::mutex mutex;
  Notifier::ActivationListener listener;

  ~NotifierState() {
    if (!connection) return;
    if (action_subscription != 0) g_dbus_connection_signal_unsubscribe(connection.get(), action_subscription);
    if (closed_subscription != 0) g_dbus_connection_signal_unsubscribe(connection.get(), closed_subscription);
  }

  // Main loop: sends the show, connecting to the bus first when needed.
  void start(const ShowPtr& show) {
    if (connection) return notify(show);
    waiting.push_back(show);
    if (connecting) return;
    connecting = true;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new std::weak_ptr<NotifierState>(weak_from_this()));
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::weak_ptr<NotifierState>> weak(static_cast<std::weak_ptr<NotifierState>*>(data));
    GError* raw_error = nullptr;
    ObjectPtr<GDBusConnection> connection(g_bus_get_finish(result, &raw_error));
    ErrorPtr error(raw_error);
    auto self = weak->lock();
    if (!self) return;
    self->connecting = false;
    std::vector<ShowPtr> waiting = std::exchange(self->waiting, {});
    if (!connection) {
      for (const auto& show : waiting) show->answer(false);
      return;
    }
    self->connection = std::move(connection);
    self->subscribe();
    for (const auto& show : waiting) self->notify(show);
  }

  // Listens for clicks and closings, from the service's name owner only.
  void subscribe() {
    auto* weak = new std::weak_ptr<NotifierState>(weak_from_this());
    action_subscription = g_dbus_connection_signal_subscribe(
        connection.get(), kService, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_action,
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<NotifierState>*>(data); });
    weak = new std::weak_ptr<NotifierState>(weak_from_this());
    closed_subscription = g_dbus_connection_signal_subscribe(
        connection.get(), kService, kInterface, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_closed, weak, [](gpointer data) { delete static_cast<std::weak_ptr<NotifierState>*>(data); });
  }

  void notify(const ShowPtr& show) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", show->title.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", application_name.c_str(), 0u, "", show->title.c_str(),
                                         show->body.c_str(), &actions, &hints, -1);
    g_dbus_connection_call(connection.get(), kService, kPath, kInterface, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, on_notify_reply, hold(show));
  }

  static void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<ShowPtr> show(static_cast<ShowPtr*>(data));
    GError* raw_error = nullptr;
    const GlibPtr<GVariant, g_variant_unref> reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    ErrorPtr error(raw_error);
    if (!reply) return (*show)->answer(false);
    guint32 service_id = 0;
    g_variant_get(reply.get(), "(u)", &service_id);
    if (auto self = (*show)->state.lock()) {
      self->kept.emplace_back(service_id, (*show)->id);
      if (self->kept.size() > kKeptNotifications) self->kept.pop_front();
    }
    (*show)->answer(true);
  }

  static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    auto self = static_cast<std::weak_ptr<NotifierState>*>(data)->lock();
    if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 service_id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &service_id, &action);
    if (g_strcmp0(action, kDefaultAction) != 0) return;
    const auto id = self->ours(service_id);
    if (!id) return;
    Notifier::ActivationListener listener;
    {
      std::lock_guard lock(self->mutex);
      listener = self->listener;
    }
    if (listener) listener(*id, "tap");
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    auto self = static_cast<std::weak_ptr<NotifierState>*>(data)->lock();
    if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 service_id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &service_id, &reason);
    std::erase_if(self->kept, [service_id](const auto& entry) { return entry.first == service_id; });
  }

  // Our id of a notification the service knows as `service_id`, if it is one of ours.
  [[nodiscard]] std::optional<std::int32_t> ours(guint32 service_id) const {
    for (const auto& [theirs, id] : kept) {
      if (theirs == service_id) return id;
    }
    return std::nullopt;
  }
};

class DbusNotifier final : public Notifier {
 public:
  explicit DbusNotifier(DbusNotifierSettings settings) : state_(std::make_shared<NotifierState>()) {
    state_->application_name = std::move(settings.application_name);
    state_->timeout_ms = static_cast<int>(settings.call_timeout.count());
  }

  void show(std::int32_t id, const std::string& title, const std::string& body, ShownCallback shown) override {
    auto show = std::make_shared<PendingShow>();
    show->state = state_;
    show->id = id;
    show->title = title;
    show->body = body;
    show->shown = std::move(shown);
    // Runs on the main loop (at once when called there).
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          const ShowPtr& show = *static_cast<ShowPtr*>(data);
          auto state = show->state.lock();
          if (!state) {
            show->answer(false);
            return G_SOURCE_REMOVE;
          }
          // The bound covers connecting too: whatever the bus or the service does, the answer comes.
          show->timer = g_timeout_add_full(
              G_PRIORITY_DEFAULT, static_cast<guint>(state->timeout_ms),
              [](gpointer held) -> gboolean {
                const ShowPtr& timed = *static_cast<ShowPtr*>(held);
                timed->timer = 0;  // this source ends by returning G_SOURCE_REMOVE
                timed->answer(false);
                return G_SOURCE_REMOVE;
              },
              hold(show), release_hold);
          state->start(show);
          return G_SOURCE_REMOVE;
        },
        hold(show), release_hold);
  }

  void set_activation_listener(ActivationListener listener) override {
    std::lock_guard lock(state_->mutex);
    state_->listener = std::move(listener);
  }

 private:
  std::shared_ptr<NotifierState> state_;
};

}  // namespace

std::shared_ptr<Notifier> make_dbus_notifier(DbusNotifierSettings settings) {
  return std::make_shared<DbusNotifier>(std::move(settings));
}

}  // namespace kivra::platform::linux_host
