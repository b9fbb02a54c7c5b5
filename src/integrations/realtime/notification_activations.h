// The notification activation registry: how a click on a desktop notification reaches the task waiting
// for it. Maps notification id -> the one-shot sender of the task waiting for a click on that
// notification, with the last id handed out. Ids are never reused: they count up from 1 and, once the
// last one reached the signed 32-bit maximum, no further id is given.
//
// Shared through a reference-counted handle (the hub's notification state holds it); the click listener
// registered with the notification facility holds only a weak reference.
//
// Lock: `mutex_` guards the table and the last id; it is short, never held across a wait, and taken
// alone (no other lock is taken while it is held, and it is taken while holding none). A sender taken
// out of the table is fired or dropped after the lock is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/async/oneshot.h"

namespace kivra::integrations {

class NotificationActivations {
 public:
  struct Registration {
    std::int32_t id = 0;
    async::OneshotReceiver<void> clicked;  // completes when the notification is clicked
  };

  // `last_id` is the id handed out last (0: none yet).
  explicit NotificationActivations(std::int32_t last_id = 0) : last_id_(last_id) {}
  NotificationActivations(const NotificationActivations&) = delete;
  NotificationActivations& operator=(const NotificationActivations&) = delete;

  // A new id with the receiving side of a fresh one-shot channel; nothing once the ids are exhausted.
  [[nodiscard]] std::optional<Registration> register_notification_activation();
  // Removes the id's entry, if it is still there.
  void unregister_notification_activation(std::int32_t id);
  // A notification was activated. Only the argument "tap" (a click on its body) counts: the id's entry
  // is removed and its one-shot fired. A second click finds no entry and does nothing.
  void on_notification_activated(std::int32_t id, std::string_view argument);
  // Entries still waiting for a click (a snapshot).
  [[nodiscard]] std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::int32_t last_id_;                                        // guarded by mutex_
  std::map<std::int32_t, async::OneshotSender<void>> senders_;  // guarded by mutex_
};

}  // namespace kivra::integrations
