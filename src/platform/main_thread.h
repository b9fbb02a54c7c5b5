// The seam to the host's event loop: a way to run a function on the main (GTK) thread from any thread.
// Functions run in the order they were posted. Nothing waits for them.
#pragma once

#include <functional>

namespace kivra::platform {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues `fn` to run on the main thread. Safe from any thread. After the event loop has ended
  // queued functions are dropped without running.
  virtual void post(std::function<void()> fn) = 0;
  // Whether the caller runs on the main thread.
  [[nodiscard]] virtual bool on_main_thread() const = 0;
};

}  // namespace kivra::platform
