#include "integrations/integration_runtime.h"

#include <algorithm>
#include <limits>

namespace kivra::integrations {

IntegrationRuntime::IntegrationRuntime() = default;

std::shared_ptr<IntegrationRuntime> create_integrations() { return std::make_shared<IntegrationRuntime>(); }

DesktopContext IntegrationRuntime::desktop_context_for_scope(const session::SessionScope& scope) const {
  std::lock_guard lock(context_mutex_);
  if (!context_) return {};
  const auto& stored = context_->first;
  if (stored.generation != scope.generation || stored.realm != scope.realm || stored.account_id != scope.account_id) {
    return {};
  }
  return context_->second;
}

Result<void> IntegrationRuntime::store_desktop_context(
    const session::SessionScope& scope, DesktopContext context,
    const std::function<bool(const session::SessionScope&)>& is_current) {
  std::lock_guard lock(context_mutex_);
  if (!is_current(scope)) return fail(Code::realtime_scope_changed);
  const bool drop = !context.voice_allowed || !context_ || context_->first.generation != scope.generation ||
                    context_->first.realm != scope.realm || context_->first.account_id != scope.account_id ||
                    context_->second.active_chat_id != context.active_chat_id;
  if (drop) disarm_microphone();
  context_ = std::make_pair(scope, std::move(context));
  return {};
}

bool IntegrationRuntime::release_recording_for_context(const session::SessionScope& scope, std::string_view chat_id,
                                                       const std::function<bool()>& is_current,
                                                       const std::function<bool()>& release) {
  std::lock_guard lock(context_mutex_);
  if (!is_current() || !context_) return false;
  const auto& [stored, context] = *context_;
  if (stored.generation != scope.generation || stored.realm != scope.realm || stored.account_id != scope.account_id) {
    return false;
  }
  if (!context.voice_allowed || !context.active_chat_id || *context.active_chat_id != chat_id) return false;
  return release();
}

void IntegrationRuntime::abort_realtime_task_locked() {
  ++realtime_lease_;  // whatever task held the slot is no longer its live task
  if (realtime_task_) {
    realtime_task_->abort();
    realtime_task_.reset();
  }
  current_epoch_.store(0);
  disarm_microphone();
}

void IntegrationRuntime::stop_realtime() {
  std::lock_guard lock(realtime_mutex_);
  abort_realtime_task_locked();
}

Result<void> IntegrationRuntime::confirm_realtime_epoch(std::uint64_t epoch) {
  if (epoch == 0 || epoch != current_epoch_.load()) return fail(Code::realtime_scope_changed);
  ready_epoch_.send(epoch);
  return {};
}

std::uint64_t IntegrationRuntime::next_realtime_epoch() {
  const std::uint64_t epoch = epoch_counter_.fetch_add(1) + 1;
  current_epoch_.store(epoch);
  return epoch;
}

void IntegrationRuntime::replace_realtime_task(const std::function<async::TaskHandle(std::uint64_t)>& spawn) {
  std::lock_guard lock(realtime_mutex_);
  abort_realtime_task_locked();
  realtime_task_ = spawn(realtime_lease_);
}

std::optional<std::uint64_t> IntegrationRuntime::next_realtime_epoch_for(std::uint64_t lease) {
  std::lock_guard lock(realtime_mutex_);
  if (lease != realtime_lease_) return std::nullopt;
  return next_realtime_epoch();
}

bool IntegrationRuntime::record_notified(std::uint64_t generation, const std::string& message_id) {
  std::lock_guard lock(notified_mutex_);
  const auto found = std::find_if(notified_.begin(), notified_.end(), [&](const auto& entry) {
    return entry.first == generation && entry.second == message_id;
  });
  if (found != notified_.end()) return false;
  if (notified_.size() == kNotifiedLimit) notified_.pop_front();
  notified_.emplace_back(generation, message_id);
  return true;
}

void IntegrationRuntime::register_activation_listener_once(platform::Notifier& notifier) {
  std::call_once(activation_listener_once_, [&] {
    notifier.set_activation_listener(
        [weak = std::weak_ptr<NotificationActivations>(activations_)](std::int32_t id, const std::string& argument) {
          if (auto activations = weak.lock()) activations->on_notification_activated(id, argument);
        });
  });
}

void IntegrationRuntime::set_services(IntegrationServices services) {
  std::lock_guard lock(services_mutex_);
  services_ = std::move(services);
}

IntegrationServices IntegrationRuntime::services() const {
  std::lock_guard lock(services_mutex_);
  return services_;
}

// ---- notification activation registry ----

std::optional<NotificationActivations::Registration> NotificationActivations::register_notification_activation() {
  std::lock_guard lock(mutex_);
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
