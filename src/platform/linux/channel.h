// The page's event channels in the GTK host. Frames are batched and delivered with one
// script call. At most one delivery per channel is in flight: frames handed over meanwhile
// wait for its completion and go together in the next one, so a fast sender makes larger batches instead
// of a queue of page tasks that starves the page's rendering and its command replies. A delivery carries
// at most about 256 KiB of frames (a larger single frame goes alone), so the page is never busy with one
// delivery for long. An idle channel delivers a frame at the next main-loop turn.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/channel.h"
#include "platform/linux/window.h"
#include "platform/main_thread.h"

namespace kivra::platform::linux_host {

class LinuxChannelPort final : public ChannelPort, public std::enable_shared_from_this<LinuxChannelPort> {
 public:
  LinuxChannelPort(MainThread& main, std::weak_ptr<LinuxWindow> window, std::uint64_t id)
      : main_(main),
        window_(std::move(window)),
        body_("const internals = window.__KIVRA_INTERNALS__;\nif (internals) internals.deliver(" + std::to_string(id) +
              ", JSON.parse(frames));") {}

  void deliver(std::string frame_json) override;

 private:
  // Main thread.
  void flush();
  static void delivered(GObject* view, GAsyncResult* result, gpointer data);

  MainThread& main_;
  std::weak_ptr<LinuxWindow> window_;
  const std::string body_;  // the page function that hands a delivery to the channel's callback
  std::mutex mutex_;        // guards queued_, flush_posted_ and in_flight_
  std::deque<std::string> queued_;
  bool flush_posted_ = false;
  bool in_flight_ = false;  // a delivery is running in the page; its completion flushes what queued meanwhile
};

class LinuxChannelOpener final : public ChannelOpener {
 public:
  explicit LinuxChannelOpener(MainThread& main) : main_(main) {}

  // A port to a window of another host reaches no page: its frames are dropped.
  std::shared_ptr<ChannelPort> open(const std::shared_ptr<NativeWindow>& window, std::uint64_t callback_id) override;

 private:
  MainThread& main_;
};

}  // namespace kivra::platform::linux_host
