// The integrations hub, `IntegrationRuntime`: everything shared by work that outlives a single command (the realtime task,
// the recording, notification tasks, saved attachments, the page's desktop context). Created once in
// setup, held by the desktop state, the window-event hook and every task that uses it.
//
// Locks (all short and blocking, never held across a wait, a network or a file operation):
//   context_mutex_   - the desktop-context slot
//   realtime_mutex_  - the realtime slot
//   the recording slot's lock (integrations/voice/recording_slot.h) - always taken last (it may be taken while
//                      holding the context or the realtime lock; nothing is taken while it is held)
//   notified_mutex_  - the notified list; taken only after the context lock was released
//   the saved-attachment table's and the staged-view queue's own locks - taken alone (destroying an
//                      evicted staged view, which removes its copy, happens inside the queue's lock)
//   NotificationActivations::mutex_ - the activation table, taken alone
//   services_mutex_ - the platform services, taken alone
// The context lock and the realtime lock are never held together. The session lock is always released
// before the context lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/semaphore.h"
#include "base/async/watch.h"
#include "base/result.h"
#include "integrations/attachments/attachment_services.h"
#include "integrations/desktop_context.h"
#include "integrations/attachments/saved_attachment_table.h"
#include "integrations/attachments/staged_view.h"
#include "integrations/voice/recording_slot.h"
#include "platform/audio_source.h"
#include "platform/main_thread.h"
#include "platform/notifier.h"
#include "platform/random_source.h"
#include "session/session_scope.h"

namespace kivra::integrations {

// The notification activation registry: notification id -> the one-shot sender of the task waiting for
// a click on that notification, with the last id handed out. Ids are never reused: they count up from
// 1 and, once the last one reached the signed 32-bit maximum, no further id is given. Shared through a
// reference-counted handle; the click listener registered with the notification facility holds only
// a weak reference. Thread-safe: one short lock, never held across a wait.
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
  std::int32_t last_id_;                                          // guarded by mutex_
  std::map<std::int32_t, async::OneshotSender<void>> senders_;    // guarded by mutex_
};

// The platform services that tasks started through the hub need: the runtime that runs the realtime
// task, the notification tasks and the voice captures (and whose blocking pool does the attachment file
// work), the main thread for window queries and operations, the desktop-notification facility, the
// audio capture, the random source of the recording ids, and what saving and opening attachments use.
// Set once by setup, before the first command; every pointer must outlive the tasks (the program stops
// the runtime before any of them goes).
struct IntegrationServices {
  async::Runtime* runtime = nullptr;
  platform::MainThread* main = nullptr;
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<platform::AudioSource> audio;
  std::shared_ptr<platform::RandomSource> random;
  std::shared_ptr<const AttachmentServices> attachments;
};

class IntegrationRuntime {
 public:
  static constexpr std::size_t kNotifiedLimit = 256;
  static constexpr std::size_t kNotificationPermits = 4;

  IntegrationRuntime();
  IntegrationRuntime(const IntegrationRuntime&) = delete;
  IntegrationRuntime& operator=(const IntegrationRuntime&) = delete;

  // ---- desktop context ----

  // The stored context if it was stored for exactly this scope (generation, realm and account id),
  // else the empty context.
  [[nodiscard]] DesktopContext desktop_context_for_scope(const session::SessionScope& scope) const;

  // Stores (scope, context) unless `is_current(scope)` is false under the context lock, in which case
  // "realtime_scope_changed" and the slot keeps its content. Drops the recording (context lock held)
  // when voice is no longer allowed, the slot was empty, the scope changed or the active chat changed.
  [[nodiscard]] Result<void> store_desktop_context(const session::SessionScope& scope, DesktopContext context,
                                                   const std::function<bool(const session::SessionScope&)>& is_current);

  // ---- recording slot ----

  // Drops any armed or running recording.
  void disarm_microphone() { recording_slot_.drop_active_recording(); }
  // The voice part: the recording slot with its arming turn.
  [[nodiscard]] RecordingSlot& recording_slot() { return recording_slot_; }
  // The final check of a stopped recording, under the context lock: when `is_current()` holds and a
  // context is stored for exactly `scope` (generation, realm and account id) with voice allowed and
  // `chat_id` as its active chat, runs `release` (which takes the recording slot's lock) and answers
  // its result; false otherwise.
  [[nodiscard]] bool release_recording_for_context(const session::SessionScope& scope, std::string_view chat_id,
                                                   const std::function<bool()>& is_current,
                                                   const std::function<bool()>& release);

  // ---- realtime ----

  // Aborts the running task (if any), sets the current epoch to 0 and drops any recording.
  void stop_realtime();
  // The page confirms the current epoch: "realtime_scope_changed" for 0 or any other epoch.
  [[nodiscard]] Result<void> confirm_realtime_epoch(std::uint64_t epoch);
  // Draws a new epoch (previous counter value + 1) and makes it the current one.
  [[nodiscard]] std::uint64_t next_realtime_epoch();
  [[nodiscard]] std::uint64_t current_epoch() const { return current_epoch_.load(); }
  [[nodiscard]] async::Watch<std::uint64_t>& ready_epoch() { return ready_epoch_; }

  // Replaces the running realtime task: with the realtime lock held, aborts the old task, resets the
  // current epoch to 0, drops any recording, then calls `spawn` with the lease of the new task and stores
  // the handle it returns. The lease is a number that stays the realtime slot's lease until the task is
  // aborted, replaced or stopped (every abort moves it on).
  void replace_realtime_task(const std::function<async::TaskHandle(std::uint64_t lease)>& spawn);
  // Draws a new epoch and makes it current only while `lease` is still the slot's lease, as one step
  // under the realtime lock: a task that was stopped or replaced (abort is cooperative, so it may run
  // on to this point) gets nothing and the current epoch stays as stop or the new task left it.
  [[nodiscard]] std::optional<std::uint64_t> next_realtime_epoch_for(std::uint64_t lease);

  // ---- notifications ----

  [[nodiscard]] async::Semaphore& notification_permits() { return notification_permits_; }
  // Records (generation, message id) unless already recorded; false when it was there. Keeps at most
  // 256 pairs, dropping the oldest first.
  [[nodiscard]] bool record_notified(std::uint64_t generation, const std::string& message_id);
  // The activation registry (shared; the click listener keeps a weak reference).
  [[nodiscard]] const std::shared_ptr<NotificationActivations>& notification_activations() const {
    return activations_;
  }
  // Registers the click listener with `notifier` the first time it is called in the life of the hub;
  // later calls do nothing. The listener forwards activations to the registry through a weak reference.
  void register_activation_listener_once(platform::Notifier& notifier);

  // ---- platform services ----

  void set_services(IntegrationServices services);
  [[nodiscard]] IntegrationServices services() const;

  // ---- saved attachments and their opened copies ----

  [[nodiscard]] SavedAttachmentTable& saved_attachments() { return saved_attachments_; }
  [[nodiscard]] StagedViewQueue& staged_views() { return staged_views_; }

 private:
  void abort_realtime_task_locked();

  mutable std::mutex context_mutex_;
  std::optional<std::pair<session::SessionScope, DesktopContext>> context_;  // guarded by context_mutex_

  RecordingSlot recording_slot_;  // its own lock, always the last one taken

  std::mutex realtime_mutex_;
  std::optional<async::TaskHandle> realtime_task_;  // guarded by realtime_mutex_
  std::atomic<std::uint64_t> epoch_counter_{0};
  std::atomic<std::uint64_t> current_epoch_{0};
  std::uint64_t realtime_lease_ = 0;  // guarded by realtime_mutex_; moved on by every abort
  async::Watch<std::uint64_t> ready_epoch_{0};

  async::Semaphore notification_permits_{kNotificationPermits};
  std::mutex notified_mutex_;
  std::deque<std::pair<std::uint64_t, std::string>> notified_;  // guarded by notified_mutex_
  const std::shared_ptr<NotificationActivations> activations_ = std::make_shared<NotificationActivations>();
  std::once_flag activation_listener_once_;

  mutable std::mutex services_mutex_;
  IntegrationServices services_;  // guarded by services_mutex_

  SavedAttachmentTable saved_attachments_;  // its own lock and counter
  StagedViewQueue staged_views_;            // its own lock
};

// A new hub with every slot empty.
[[nodiscard]] std::shared_ptr<IntegrationRuntime> create_integrations();

}  // namespace kivra::integrations
