/*
 * Hands out increasing ids, each paired with a fresh one-shot channel, and keeps the sending half
 * in a map keyed by id until a "tap" fires it or unregistration removes it. Whichever call takes
 * an entry first wins, and a later one finds nothing. Registering at the id limit fails instead of
 * handing out an id.
 */
#include "integrations/realtime/notification_activations.h"

#include <limits>
#include <utility>

namespace kivra::integrations {

std::optional<NotificationActivations::Registration> NotificationActivations::register_notification_activation() {
  std::lock_guard lock(mutex_);
  // Checking before the increment keeps ++last_id_ from overflowing, so ids never wrap to a reused
  // or negative value.
  if (last_id_ == std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  const std::int32_t id = ++last_id_;
  auto [sender, receiver] = async::oneshot<void>();
  senders_.insert_or_assign(id, std::move(sender));
  return Registration{id, std::move(receiver)};
}

void NotificationActivations::unregister_notification_activation(std::int32_t id) {
  std::optional<async::OneshotSender<void>> removed;  // dropped after the lock is released
  std::lock_guard lock(mutex_);
  if (auto found = senders_.find(id); found != senders_.end()) {
    removed.emplace(std::move(found->second));
    senders_.erase(found);
  }
}

void NotificationActivations::on_notification_activated(std::int32_t id, std::string_view argument) {
  if (argument != "tap") return;
  std::optional<async::OneshotSender<void>> fired;
  {
    std::lock_guard lock(mutex_);
    auto found = senders_.find(id);
    if (found == senders_.end()) return;
    fired.emplace(std::move(found->second));
    senders_.erase(found);
  }
  (void)std::move(*fired).send();
}

std::size_t NotificationActivations::waiting() const {
  std::lock_guard lock(mutex_);
  return senders_.size();
}

}  // namespace kivra::integrations
