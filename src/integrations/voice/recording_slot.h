// The recording slot of the integrations hub: at most one voice recording in the process, armed (the
// slot is reserved while the arming command checks its chat) or running (a capture feeds it), and the
// one-permit arming turn that serialises captures.
//
// A recording is known by its id object, a shared text of 22 characters (16 random bytes in URL-safe
// base64 without padding). The object decides ownership: a command's ArmGuard empties the slot only while
// the slot still holds that very object, never a later recording with another id. The page names a
// recording by its text.
//
// Dropping a running recording, on any path, first sets its capture control to Discard and then lets go
// of the capture's result without waiting: the capture ends by itself and gives back the arming turn,
// whose permit it holds until it has closed its stream. So a new recording may reserve the slot at once
// but starts its capture only after the previous one has let the device go.
//
// Lock: `current_mutex_` guards the recording; it is short, never held across a wait, and the last lock
// of the hub taken (callers may hold the hub's context or realtime lock). While it is held, only these
// leaf locks are taken, each released before the next: the control channel's own lock (reading it,
// subscribing to it, sending Stop or Discard; a send that wakes the capture's wait posts its resumption,
// taking the queue lock of the runtime lane that wait runs on), the session-change channel's lock (the
// `still_current` checks of start_recording and running_unstopped, and the capture's subscription made
// in start_recording) and the blocking pool's queue lock (start_recording posts the capture there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/oneshot.h"
#include "base/async/semaphore.h"
#include "base/async/watch.h"
#include "base/result.h"
#include "integrations/voice/voice_capture.h"
#include "platform/random_source.h"
#include "session/session_scope.h"

namespace kivra::integrations {

using RecordingId = std::shared_ptr<const std::string>;
// The capture task's result: the PCM bytes or its code; Closed when the task did not run to its end.
using CaptureResult = Result<std::vector<std::uint8_t>>;
using CaptureHandle = async::OneshotReceiver<CaptureResult>;

// Characters of a recording id.
inline constexpr std::size_t kRecordingIdLength = 22;

class RecordingSlot;

// Held by a command while it owns a recording: while armed, dropping it empties the slot of that
// recording (setting Discard when it runs).
class ArmGuard {
 public:
  ArmGuard(RecordingSlot& slot, RecordingId id) : slot_(&slot), id_(std::move(id)) {}
  ArmGuard(ArmGuard&& other) noexcept
      : slot_(other.slot_), id_(std::move(other.id_)), armed_(std::exchange(other.armed_, false)) {}
  ArmGuard& operator=(ArmGuard&&) = delete;
  ArmGuard(const ArmGuard&) = delete;
  ~ArmGuard();

  [[nodiscard]] const RecordingId& id() const { return id_; }
  // The recording stays in the slot when the guard goes.
  void disarm() { armed_ = false; }

 private:
  friend Result<void> release_arm_guard(ArmGuard guard);
  RecordingSlot* slot_;
  RecordingId id_;
  bool armed_ = true;
};

// Empties the slot of the guard's recording: success, or "microphone_unavailable" when the slot no
// longer held it.
[[nodiscard]] Result<void> release_arm_guard(ArmGuard guard);

// What microphone_stop takes out of the slot: copies of the recording's scope and chat, a guard for it,
// and the capture's result handle. The recording stays in the slot (its control set to Stop) until the
// guard is released or dropped.
struct StoppingRecording {
  session::SessionScope scope;
  std::string chat_id;
  ArmGuard guard;
  CaptureHandle capture;
};

// What a capture is started with, under the slot's lock: the receiving end of the recording's new
// control channel. Answers the capture's result handle; must not wait.
using CaptureStarter = std::function<CaptureHandle(async::Watch<CaptureControl>::Receiver control)>;

class RecordingSlot {
 public:
  RecordingSlot() = default;
  RecordingSlot(const RecordingSlot&) = delete;
  RecordingSlot& operator=(const RecordingSlot&) = delete;
  ~RecordingSlot();

  // Reserves the empty slot for a new recording whose id is drawn from `random`: an armed guard, or
  // "microphone_unavailable" when the slot holds a recording (left untouched) or the random source
  // failed.
  [[nodiscard]] Result<ArmGuard> arm_recording(platform::RandomSource& random);

  // Puts the armed recording `id` into the running phase, as one step under the lock: only while the
  // slot still holds `id` and `still_current()` holds (it must not wait or take a lock). Creates the
  // control channel at Record and calls `start` with its receiver. False when it did not start.
  [[nodiscard]] bool start_recording(const RecordingId& id, const std::function<bool()>& still_current,
                                     session::SessionScope scope, std::string chat_id, const CaptureStarter& start);

  // Whether the slot holds the running recording `id` with its control still at Record, and
  // `still_current()` holds, judged under the lock.
  [[nodiscard]] bool running_unstopped(const RecordingId& id, const std::function<bool()>& still_current) const;

  // For microphone_stop: the running recording whose id text is `id`, with its capture handle still
  // there, set to Stop and its handle taken out; "microphone_unavailable" otherwise (slot unchanged).
  [[nodiscard]] Result<StoppingRecording> take_recording(std::string_view id);

  // Empties the slot whatever it holds.
  void drop_active_recording();
  // Empties the slot if it holds a recording whose id text is `id`.
  void drop_recording_with_id(std::string_view id);
  // Empties the slot if it holds the recording with this very id object; whether it did.
  bool release_recording_slot(const RecordingId& id);

  [[nodiscard]] bool holds_recording() const;
  // The arming turn: one permit, moved into the capture worker while a capture runs.
  [[nodiscard]] const std::shared_ptr<async::Semaphore>& arming_turn() const { return arming_turn_; }

 private:
  // The running phase of a recording.
  struct ActiveRecording {
    session::SessionScope scope;
    std::string chat_id;
    async::Watch<CaptureControl> control{CaptureControl::record};
    std::optional<CaptureHandle> capture;  // taken out by take_recording
  };
  struct Recording {
    RecordingId id;
    std::unique_ptr<ActiveRecording> active;  // empty while armed
  };

  // Takes the recording out (Discard set when it runs); the caller destroys it after the lock.
  [[nodiscard]] std::optional<Recording> take_out_locked();

  mutable std::mutex current_mutex_;
  std::optional<Recording> current_;  // guarded by current_mutex_
  const std::shared_ptr<async::Semaphore> arming_turn_ = std::make_shared<async::Semaphore>(1);
};

}  // namespace kivra::integrations
