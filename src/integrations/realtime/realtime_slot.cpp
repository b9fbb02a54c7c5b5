/*
 * Carries out the slot's rules. Every abort, done under the mutex, moves the lease on, aborts and
 * forgets the task, clears the current epoch and drops the recording. Epochs come from the atomic
 * counter without the lock.
 */
#include "integrations/realtime/realtime_slot.h"

namespace kivra::integrations {

void RealtimeSlot::abort_realtime_task_locked() {
  ++lease_;  // whatever task held the slot is no longer its live task
  if (task_) {
    task_->abort();
    task_.reset();
  }
  current_epoch_.store(0);
  recording_.drop_active_recording();
}

void RealtimeSlot::stop_realtime() {
  std::lock_guard lock(mutex_);
  abort_realtime_task_locked();
}

Result<void> RealtimeSlot::confirm_realtime_epoch(std::uint64_t epoch) {
  // Only the epoch that is still current can be confirmed; after an abort it is 0, so a late
  // confirmation fails.
  if (epoch == 0 || epoch != current_epoch_.load()) return fail(Code::realtime_scope_changed);
  ready_epoch_.send(epoch);
  return {};
}

std::uint64_t RealtimeSlot::next_realtime_epoch() {
  const std::uint64_t epoch = epoch_counter_.fetch_add(1) + 1;
  current_epoch_.store(epoch);
  return epoch;
}

void RealtimeSlot::replace_realtime_task(const std::function<async::TaskHandle(std::uint64_t)>& spawn) {
  std::lock_guard lock(mutex_);
  abort_realtime_task_locked();
  task_ = spawn(lease_);
}

std::optional<std::uint64_t> RealtimeSlot::next_realtime_epoch_for(std::uint64_t lease) {
  std::lock_guard lock(mutex_);
  // For example, a task spawned with lease 1 gets nothing once stop_realtime moves the lease to 2.
  if (lease != lease_) return std::nullopt;
  return next_realtime_epoch();
}

}  // namespace kivra::integrations
