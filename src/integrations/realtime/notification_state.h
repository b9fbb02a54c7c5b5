// The notification state of the integrations hub: what bounds the new-message notifications of the whole
// process (realtime/notifications.h) across realtime tasks and sessions.
// - The notification permits: 4, one held by each running notification task; a notification is skipped
//   when none is free (they are only tried, never waited for).
// - The notified list: at most 256 (session generation, message id) pairs in arrival order, so a message
//   is notified at most once per session generation; when full, the oldest pair goes first.
// - The activation registry (realtime/notification_activations.h), shared, and the one-time
//   registration of the click listener that forwards the facility's activations to it.
//
// Locks: `notified_mutex_` guards the notified list; it is short, never held across a wait, taken only
// after the hub's desktop-context lock was released, and nothing else is taken while it is held. The
// permits are the semaphore's own; the registry has its own lock (taken alone); the listener's
// registration runs once under `activation_listener_once_`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/async/semaphore.h"
#include "integrations/realtime/notification_activations.h"
#include "platform/notifier.h"

namespace kivra::integrations {

class NotificationState {
 public:
  static constexpr std::size_t kNotifiedLimit = 256;
  static constexpr std::size_t kNotificationPermits = 4;

  NotificationState() = default;
  NotificationState(const NotificationState&) = delete;
  NotificationState& operator=(const NotificationState&) = delete;

  [[nodiscard]] async::Semaphore& notification_permits() { return notification_permits_; }
  // Records (generation, message id) unless already recorded; false when it was there. Keeps at most
  // 256 pairs, dropping the oldest first.
  [[nodiscard]] bool record_notified(std::uint64_t generation, const std::string& message_id);
  // The activation registry (shared; the click listener keeps a weak reference).
  [[nodiscard]] const std::shared_ptr<NotificationActivations>& notification_activations() const {
    return activations_;
  }
  // Registers the click listener with `notifier` the first time it is called in the life of this state;
  // later calls do nothing. The listener forwards activations to the registry through a weak reference.
  void register_activation_listener_once(platform::Notifier& notifier);

 private:
  async::Semaphore notification_permits_{kNotificationPermits};
  std::mutex notified_mutex_;
  std::deque<std::pair<std::uint64_t, std::string>> notified_;  // guarded by notified_mutex_
  const std::shared_ptr<NotificationActivations> activations_ = std::make_shared<NotificationActivations>();
  std::once_flag activation_listener_once_;
};

}  // namespace kivra::integrations
