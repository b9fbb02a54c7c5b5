/*
 * Keeps the page's desktop context for one session scope under context_mutex_, and the platform
 * services under services_mutex_. store_desktop_context writes that slot and drops the recording
 * while holding the context lock. desktop_context_for_scope and release_recording_for_context read
 * the slot back only when generation, realm and account id all match the stored scope, so a
 * context stored for an older session never counts.
 */
#include "integrations/integration_runtime.h"

#include <utility>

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
  // A recording survives only when voice stays allowed and the previous entry had the same scope
  // and the same active chat; switching from chat "a" to "b" with voice still allowed drops it.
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
  // release runs under the context lock, so the recording slot's lock is taken after it, as the
  // hub's lock order requires.
  return release();
}

void IntegrationRuntime::set_services(IntegrationServices services) {
  std::lock_guard lock(services_mutex_);
  services_ = std::move(services);
}

IntegrationServices IntegrationRuntime::services() const {
  std::lock_guard lock(services_mutex_);
  return services_;
}

}  // namespace kivra::integrations
