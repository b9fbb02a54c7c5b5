// The realtime slot of the integrations hub: the process's one realtime task (realtime/realtime_task.h)
// and the epochs that tie the task, the page and the notifications together.
// - The running task's handle, and its lease: a number that stays the slot's lease until that task is
//   aborted, replaced or stopped (every abort moves it on), so a task that was stopped or replaced
//   (abort is cooperative: it may run on for a while) can tell that it no longer holds the slot.
// - The epoch counter: each new epoch is the previous counter value + 1 (the first is 1); never reset.
// - The current epoch: the one the page may confirm, 0 when none is. Set by drawing an epoch, reset to
//   0 whenever the task is aborted (stopped or replaced).
// - The ready-epoch watch: the epoch the page confirmed last; each connection of the task subscribes.
// Aborting the task also drops any recording, in the recording slot given at construction.
//
// Locks: `mutex_` guards the handle and the lease; it is short, never held across a wait, and never held
// together with the hub's desktop-context lock. While it is held, aborting the old task and spawning the
// new one take only the runtime's own locks (neither waits), and dropping the recording takes the
// recording slot's lock, always the last one. The counter and the current epoch are atomics read and
// written without the lock; the watch has its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/async/runtime.h"
#include "base/async/watch.h"
#include "base/result.h"
#include "integrations/voice/recording_slot.h"

namespace kivra::integrations {

class RealtimeSlot {
 public:
  // `recording` must outlive the slot; its recording is dropped at every abort.
  explicit RealtimeSlot(RecordingSlot& recording) : recording_(recording) {}
  RealtimeSlot(const RealtimeSlot&) = delete;
  RealtimeSlot& operator=(const RealtimeSlot&) = delete;

  // Aborts the running task (if any), sets the current epoch to 0 and drops any recording.
  void stop_realtime();
  // The page confirms the current epoch: "realtime_scope_changed" for 0 or any other epoch.
  [[nodiscard]] Result<void> confirm_realtime_epoch(std::uint64_t epoch);
  // Draws a new epoch (previous counter value + 1) and makes it the current one.
  [[nodiscard]] std::uint64_t next_realtime_epoch();
  [[nodiscard]] std::uint64_t current_epoch() const { return current_epoch_.load(); }
  [[nodiscard]] async::Watch<std::uint64_t>& ready_epoch() { return ready_epoch_; }

  // Replaces the running realtime task: with the lock held, aborts the old task, resets the current
  // epoch to 0, drops any recording, then calls `spawn` with the lease of the new task and stores the
  // handle it returns.
  void replace_realtime_task(const std::function<async::TaskHandle(std::uint64_t lease)>& spawn);
  // Draws a new epoch and makes it current only while `lease` is still the slot's lease, as one step
  // under the lock: a task that was stopped or replaced gets nothing and the current epoch stays as stop
  // or the new task left it.
  [[nodiscard]] std::optional<std::uint64_t> next_realtime_epoch_for(std::uint64_t lease);

 private:
  void abort_realtime_task_locked();

  RecordingSlot& recording_;

  std::mutex mutex_;
  std::optional<async::TaskHandle> task_;  // guarded by mutex_
  std::uint64_t lease_ = 0;                // guarded by mutex_; moved on by every abort
  std::atomic<std::uint64_t> epoch_counter_{0};
  std::atomic<std::uint64_t> current_epoch_{0};
  async::Watch<std::uint64_t> ready_epoch_{0};
};

}  // namespace kivra::integrations
