// The seam to the desktop-notification facility: shows a notification with an id, a title and a body,
// and tells one registered listener the id and an activation argument when a notification is activated
// ("tap" for a click on its body). Nothing else of the facility is relied upon.
//
// Showing never blocks the caller and never borrows a thread of the program's pools: a notification
// service that does not answer must not hold up anything else (the session's vault and keyring steps
// run on the blocking pool). The facility answers every show within its own bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kivra::platform {

// The longest a show waits for the notification service before it counts as not shown.
inline constexpr std::chrono::milliseconds kNotificationShowTimeout{3000};

class Notifier {
 public:
  using ActivationListener = std::function<void(std::int32_t id, const std::string& argument)>;
  // Told once whether the notification was shown: false when the service refused it, could not be
  // reached, or did not answer within the facility's bound. Runs on the facility's own thread (the main
  // thread on Linux) and must only hand the answer on.
  using ShownCallback = std::function<void(bool shown)>;

  virtual ~Notifier() = default;

  // Asks for one notification to be shown and returns at once; `shown` follows. Safe from any thread.
  virtual void show(std::int32_t id, const std::string& title, const std::string& body, ShownCallback shown) = 0;

  // Registers the listener of activations, replacing an earlier one. The listener runs on the thread
  // the facility reports on (the main thread on Linux) and must only hand the activation on.
  virtual void set_activation_listener(ActivationListener listener) = 0;
};

}  // namespace kivra::platform
