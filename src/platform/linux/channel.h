// The page's event channels in the GTK host. Frames are batched and delivered with one
// script call. At most one delivery per channel is in flight: frames handed over meanwhile
// wait for its completion and go together in the next one, so a fast sender makes larger batches instead
// of a queue of page tasks that starves the page's rendering and its command replies. A delivery carries
// at most about 256 KiB of frames (a larger single frame goes alone), so the page is never busy with one
// delivery for long. An idle channel delivers a frame at the next main-loop turn.
//
// A port belongs to the page load that opened it: once the window has committed another page (or is
// gone) the port reaches nothing, and frames still waiting are dropped instead of being run in the page
// shown now, whose callbacks are numbered afresh. The bytes waiting for the page are counted
// (`waiting_bytes`); the realtime link keeps them bounded.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/channel.h"
#include "platform/linux/memory_release.h"
#include "platform/linux/window.h"
#include "platform/main_thread.h"

namespace kivra::platform::linux_host {

class LinuxChannelPort final : public ChannelPort, public std::enable_shared_from_this<LinuxChannelPort> {
 public:
  LinuxChannelPort(MainThread& main, MemoryRelease& memory, std::weak_ptr<LinuxWindow> window, std::uint64_t page_load,
                   std::uint64_t id)
      : main_(main),
        memory_(memory),
        window_(std::move(window)),
        page_load_(page_load),
        body_("const internals = window.__KIVRA_INTERNALS__;\nif (internals) internals.deliver(" + std::to_string(id) +
              ", JSON.parse(frames));") {}

  void deliver(std::string frame_json) override;
  [[nodiscard]] bool reaches_page() const override;
  [[nodiscard]] std::size_t waiting_bytes() const override { return queued_bytes_.load(); }

 private:
  // Main thread.
  void flush();
  static void delivered(GObject* view, GAsyncResult* result, gpointer data);

  MainThread& main_;
  MemoryRelease& memory_;  // the host's; counts every delivery (main thread)
  std::weak_ptr<LinuxWindow> window_;
  const std::uint64_t page_load_;  // the window's page load that opened the channel
  const std::string body_;  // the page function that hands a delivery to the channel's callback
  std::mutex mutex_;        // guards queued_, flush_posted_ and in_flight_, and every write of queued_bytes_
  std::deque<std::string> queued_;
  std::atomic<std::size_t> queued_bytes_{0};  // the text bytes in queued_; read without the lock
  bool flush_posted_ = false;
  bool in_flight_ = false;  // a delivery is running in the page; its completion flushes what queued meanwhile
};

class LinuxChannelOpener final : public ChannelOpener {
 public:
  LinuxChannelOpener(MainThread& main, MemoryRelease& memory) : main_(main), memory_(memory) {}

  // A port to a window of another host reaches no page: its frames are dropped.
  std::shared_ptr<ChannelPort> open(const std::shared_ptr<NativeWindow>& window, std::uint64_t page_load,
                                    std::uint64_t callback_id) override;

 private:
  MainThread& main_;
  MemoryRelease& memory_;
};

}  // namespace kivra::platform::linux_host
