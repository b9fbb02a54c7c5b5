// The main-thread poster of the GTK host: functions posted from any thread run on the GLib main loop of
// the thread that built it, in the order they were posted. Once the event loop has ended (`shut_down`),
// functions still queued are dropped without running.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/main_thread.h"

namespace kivra::platform::linux_host {

class GtkMainThread final : public MainThread {
 public:
  // On the thread that runs the GLib main loop.
  GtkMainThread() : main_id_(std::this_thread::get_id()) {}

  void post(std::function<void()> fn) override;
  [[nodiscard]] bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }

  // Functions queued from now on, or still queued, never run.
  void shut_down() { alive_->store(false); }

 private:
  std::thread::id main_id_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace kivra::platform::linux_host
