/*
 * Keeps the slot's single recording under current_mutex_. arm_recording stores a new id object
 * with no running phase. start_recording attaches the running phase and starts the capture through
 * the caller's starter. take_recording sends Stop and hands out the capture handle with a fresh
 * guard. Every emptying path goes through take_out_locked, which sends Discard to a running
 * capture. Those paths declare `dropped` before the lock_guard, so the recording is destroyed
 * after the mutex is released.
 */
#include "integrations/voice/recording_slot.h"

#include <array>
#include <cstddef>
#include <utility>

#include "base/base64.h"

namespace kivra::integrations {

ArmGuard::~ArmGuard() {
  // Only an armed guard that still has an id releases: a moved-from or disarmed guard does
  // nothing. The result is ignored because the slot may already hold a later recording.
  if (armed_ && id_) (void)slot_->release_recording_slot(id_);
}

Result<void> release_arm_guard(ArmGuard guard) {
  // Cleared first so that the destructor of `guard`, run when this function returns, does not
  // release a second time.
  guard.armed_ = false;
  if (!guard.slot_->release_recording_slot(guard.id_)) return fail(Code::microphone_unavailable);
  return {};
}

RecordingSlot::~RecordingSlot() { drop_active_recording(); }

Result<ArmGuard> RecordingSlot::arm_recording(platform::RandomSource& random) {
  std::lock_guard lock(current_mutex_);
  if (current_) return fail(Code::microphone_unavailable);
  std::array<std::byte, 16> bytes;
  if (!random.fill(bytes)) return fail(Code::microphone_unavailable);
  // The id object is shared by the slot and the guard; start_recording, running_unstopped and
  // release_recording_slot compare the object itself, not its text.
  auto id = std::make_shared<const std::string>(encode_base64url(bytes));
  current_.emplace(Recording{id, nullptr});
  return ArmGuard(*this, std::move(id));
}

bool RecordingSlot::start_recording(const RecordingId& id, const std::function<bool()>& still_current,
                                    session::SessionScope scope, std::string chat_id, const CaptureStarter& start) {
  std::lock_guard lock(current_mutex_);
  // A second start of the same recording is refused because `active` is already set. An id with
  // equal text but a different object does not match.
  if (!current_ || current_->id != id || current_->active || !still_current()) return false;
  auto active = std::make_unique<ActiveRecording>();
  active->scope = std::move(scope);
  active->chat_id = std::move(chat_id);
  // The starter runs with the lock held, and the handle it returns is stored for take_recording.
  active->capture.emplace(start(active->control.subscribe()));
  current_->active = std::move(active);
  return true;
}

bool RecordingSlot::running_unstopped(const RecordingId& id, const std::function<bool()>& still_current) const {
  std::lock_guard lock(current_mutex_);
  return current_ && current_->id == id && current_->active &&
         current_->active->control.get() == CaptureControl::record && still_current();
}

Result<StoppingRecording> RecordingSlot::take_recording(std::string_view id) {
  std::lock_guard lock(current_mutex_);
  // Compared by text because the page names the recording. A second stop fails because the capture
  // handle is already gone.
  if (!current_ || *current_->id != id || !current_->active || !current_->active->capture) {
    return fail(Code::microphone_unavailable);
  }
  ActiveRecording& active = *current_->active;
  active.control.send(CaptureControl::stop);
  CaptureHandle capture = std::move(*active.capture);
  active.capture.reset();
  // The new guard shares the slot's id object and starts armed, so dropping the StoppingRecording
  // empties the slot.
  return StoppingRecording{active.scope, active.chat_id, ArmGuard(*this, current_->id), std::move(capture)};
}

// Must be called with current_mutex_ held.
std::optional<RecordingSlot::Recording> RecordingSlot::take_out_locked() {
  std::optional<Recording> taken = std::exchange(current_, std::nullopt);
  if (taken && taken->active) taken->active->control.send(CaptureControl::discard);
  return taken;
}

void RecordingSlot::drop_active_recording() {
  std::optional<Recording> dropped;
  std::lock_guard lock(current_mutex_);
  dropped = take_out_locked();
}

void RecordingSlot::drop_recording_with_id(std::string_view id) {
  std::optional<Recording> dropped;
  std::lock_guard lock(current_mutex_);
  if (current_ && *current_->id == id) dropped = take_out_locked();
}

bool RecordingSlot::release_recording_slot(const RecordingId& id) {
  std::optional<Recording> dropped;
  std::lock_guard lock(current_mutex_);
  // Object comparison: an id with equal text from a later arm does not match.
  if (!current_ || current_->id != id) return false;
  dropped = take_out_locked();
  return true;
}

bool RecordingSlot::holds_recording() const {
  std::lock_guard lock(current_mutex_);
  return current_.has_value();
}

}  // namespace kivra::integrations
