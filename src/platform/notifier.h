// The seam to the desktop-notification facility: shows a notification with an id, a title and a body,
// and tells one registered listener the id and an activation argument when a notification is activated
// ("tap" for a click on its body). Nothing else of the facility is relied upon.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kivra::platform {

class Notifier {
 public:
  using ActivationListener = std::function<void(std::int32_t id, const std::string& argument)>;

  virtual ~Notifier() = default;

  // Shows one notification. May block for a round trip to the notification service, so it is called
  // from the blocking pool, never from the main thread or a runtime worker. False when it could not be
  // shown. Safe from any thread; calls are serialised inside.
  [[nodiscard]] virtual bool show(std::int32_t id, const std::string& title, const std::string& body) = 0;

  // Registers the listener of activations, replacing an earlier one. The listener runs on the thread
  // the facility reports on (the main thread on Linux) and must only hand the activation on.
  virtual void set_activation_listener(ActivationListener listener) = 0;
};

}  // namespace kivra::platform
