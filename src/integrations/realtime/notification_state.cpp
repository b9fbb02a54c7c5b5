/*
 * Keeps the bounded notified list and registers, once, the click listener that feeds the shared
 * activation registry.
 */
#include "integrations/realtime/notification_state.h"

#include <algorithm>

namespace kivra::integrations {

bool NotificationState::record_notified(std::uint64_t generation, const std::string& message_id) {
  std::lock_guard lock(notified_mutex_);
  const auto found = std::find_if(notified_.begin(), notified_.end(), [&](const auto& entry) {
    return entry.first == generation && entry.second == message_id;
  });
  if (found != notified_.end()) return false;
  // At 256 pairs the oldest is popped before appending, so a pair dropped this way can be recorded
  // again.
  if (notified_.size() == kNotifiedLimit) notified_.pop_front();
  notified_.emplace_back(generation, message_id);
  return true;
}

void NotificationState::register_activation_listener_once(platform::Notifier& notifier) {
  std::call_once(activation_listener_once_, [&] {
    notifier.set_activation_listener(
        [weak = std::weak_ptr<NotificationActivations>(activations_)](std::int32_t id, const std::string& argument) {
          // Once the registry is freed, the lock fails and later clicks are ignored.
          if (auto activations = weak.lock()) activations->on_notification_activated(id, argument);
        });
  });
}

}  // namespace kivra::integrations
