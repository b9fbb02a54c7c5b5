#include "platform/linux/libnotify_notifier.h"

#include <libnotify/notify.h>

#include <deque>
#include <mutex>
#include <utility>

namespace kivra::platform::linux_host {
namespace {

// Notification objects kept alive so that a click on them still reaches us.
constexpr std::size_t kKeptNotifications = 16;

// The action a server invokes for a click on the notification's body.
constexpr const char kDefaultAction[] = "default";

// Shared by the notifier and every action callback. `mutex` guards `listener` and `kept`.
struct NotifierState {
  std::mutex mutex;
  Notifier::ActivationListener listener;
  std::deque<NotifyNotification*> kept;  // one reference each
  std::mutex show_mutex;                 // serialises libnotify calls made off the main loop
};

// What the "default" action's callback knows: the notifier (weakly) and the notification's id.
struct ActionData {
  std::weak_ptr<NotifierState> state;
  std::int32_t id;
};

// Releases a notification object on the main loop, where its signals are delivered.
void release_on_main_loop(NotifyNotification* notification) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      notification, nullptr);
}

void on_default_action(NotifyNotification*, char* action, gpointer data) {
  auto* action_data = static_cast<ActionData*>(data);
  if (g_strcmp0(action, kDefaultAction) != 0) return;
  auto state = action_data->state.lock();
  if (!state) return;
  Notifier::ActivationListener listener;
  {
    std::lock_guard lock(state->mutex);
    listener = state->listener;
  }
  if (listener) listener(action_data->id, "tap");
}

// Main loop: the service closed the notification; nothing can be clicked on it any more.
void on_closed(NotifyNotification* notification, gpointer data) {
  auto state = static_cast<std::weak_ptr<NotifierState>*>(data)->lock();
  if (!state) return;
  bool found = false;
  {
    std::lock_guard lock(state->mutex);
    for (auto it = state->kept.begin(); it != state->kept.end(); ++it) {
      if (*it == notification) {
        state->kept.erase(it);
        found = true;
        break;
      }
    }
  }
  if (found) release_on_main_loop(notification);
}

class LibnotifyNotifier final : public Notifier {
 public:
  bool show(std::int32_t id, const std::string& title, const std::string& body) override {
    std::lock_guard serial(state_->show_mutex);
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    if (notification == nullptr) return false;
    notify_notification_add_action(notification, kDefaultAction, title.c_str(), on_default_action,
                                   new ActionData{state_, id},
                                   [](gpointer data) { delete static_cast<ActionData*>(data); });
    g_signal_connect_data(notification, "closed", G_CALLBACK(on_closed),
                          new std::weak_ptr<NotifierState>(state_),
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<NotifierState>*>(data); },
                          GConnectFlags(0));
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      if (error != nullptr) g_error_free(error);
      release_on_main_loop(notification);
      return false;
    }
    NotifyNotification* evicted = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      state_->kept.push_back(notification);
      if (state_->kept.size() > kKeptNotifications) {
        evicted = state_->kept.front();
        state_->kept.pop_front();
      }
    }
    if (evicted != nullptr) release_on_main_loop(evicted);
    return true;
  }

  void set_activation_listener(ActivationListener listener) override {
    std::lock_guard lock(state_->mutex);
    state_->listener = std::move(listener);
  }

  ~LibnotifyNotifier() override {
    std::deque<NotifyNotification*> kept;
    {
      std::lock_guard lock(state_->mutex);
      kept.swap(state_->kept);
    }
    for (auto* notification : kept) release_on_main_loop(notification);
  }

 private:
  std::shared_ptr<NotifierState> state_ = std::make_shared<NotifierState>();
};

}  // namespace

std::shared_ptr<Notifier> make_libnotify_notifier(const std::string& application_name) {
  if (!notify_is_initted()) notify_init(application_name.c_str());
  return std::make_shared<LibnotifyNotifier>();
}

}  // namespace kivra::platform::linux_host
