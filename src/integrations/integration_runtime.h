// The integrations hub, `IntegrationRuntime`: everything shared by work that outlives a single command (the realtime task,
// the recording, notification tasks, saved attachments, the page's desktop context). Created once in
// setup, held by the desktop state, the window-event hook and every task that uses it. Each part owns
// its state and its lock in a file of its own; the hub holds one of each, the desktop-context slot and
// the platform services, and keeps the order of their locks.
//
// Locks (all short and blocking, never held across a wait, a network or a file operation):
//   context_mutex_  - the desktop-context slot
//   the realtime slot's lock (integrations/realtime/realtime_slot.h)
//   the recording slot's lock (integrations/voice/recording_slot.h) - always taken last (it may be taken while
//                      holding the context or the realtime lock; nothing is taken while it is held)
//   the notified list's lock (integrations/realtime/notification_state.h) - taken only after the context
//                      lock was released
//   the saved-attachment table's and the staged-view queue's own locks - taken alone (destroying an
//                      evicted staged view, which removes its copy, happens inside the queue's lock)
//   the activation registry's lock (integrations/realtime/notification_activations.h) - taken alone
//   services_mutex_ - the platform services, taken alone
// The context lock and the realtime lock are never held together. The session lock is always released
// before the context lock is taken.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/async/runtime.h"
#include "base/result.h"
#include "integrations/attachments/attachment_services.h"
#include "integrations/desktop_context.h"
#include "integrations/attachments/saved_attachment_table.h"
#include "integrations/attachments/staged_view.h"
#include "integrations/realtime/notification_state.h"
#include "integrations/realtime/realtime_slot.h"
#include "integrations/voice/recording_slot.h"
#include "platform/audio_source.h"
#include "platform/main_thread.h"
#include "platform/notifier.h"
#include "platform/random_source.h"
#include "session/session_scope.h"

namespace kivra::integrations {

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

  // The realtime task, its lease and the epochs; aborting the task drops the recording.
  [[nodiscard]] RealtimeSlot& realtime_slot() { return realtime_slot_; }

  // ---- notifications ----

  // The notification permits, the notified list and the activation registry.
  [[nodiscard]] NotificationState& notification_state() { return notification_state_; }

  // ---- platform services ----

  void set_services(IntegrationServices services);
  [[nodiscard]] IntegrationServices services() const;

  // ---- saved attachments and their opened copies ----

  [[nodiscard]] SavedAttachmentTable& saved_attachments() { return saved_attachments_; }
  [[nodiscard]] StagedViewQueue& staged_views() { return staged_views_; }

 private:
  mutable std::mutex context_mutex_;
  std::optional<std::pair<session::SessionScope, DesktopContext>> context_;  // guarded by context_mutex_

  RecordingSlot recording_slot_;                 // its own lock, always the last one taken
  RealtimeSlot realtime_slot_{recording_slot_};  // its own lock; drops the recording at every abort
  NotificationState notification_state_;         // the permits; the notified list and the registry, each its lock

  mutable std::mutex services_mutex_;
  IntegrationServices services_;  // guarded by services_mutex_

  SavedAttachmentTable saved_attachments_;  // its own lock and counter
  StagedViewQueue staged_views_;            // its own lock
};

// A new hub with every slot empty.
[[nodiscard]] std::shared_ptr<IntegrationRuntime> create_integrations();

}  // namespace kivra::integrations
