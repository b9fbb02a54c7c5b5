// The seam to the page's event channels. The page registers a callback and passes its id as
// "__CHANNEL__:<id>"; the host hands back a port through which native code delivers frames to that
// callback. Delivery order to the page is not guaranteed; the page restores it by frame index.
//
// A channel belongs to the page load that opened it: callback ids start again in every page the window
// loads, so once that page has been unloaded (a reload, another page of the local origin, the window's
// end) the channel reaches nothing and its frames are never shown to a later page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/window.h"

namespace kivra::platform {

class ChannelPort {
 public:
  virtual ~ChannelPort() = default;
  // Queues one frame (compact JSON text) for the page. Safe from any thread; frames to a page that
  // has gone are dropped.
  virtual void deliver(std::string frame_json) = 0;
  // Whether frames can still reach the page that opened the channel: false for good once that page was
  // unloaded or its window is gone. Any thread.
  [[nodiscard]] virtual bool reaches_page() const { return true; }
  // The bytes of frame text handed to `deliver` that wait for the page to take them. A page that falls
  // behind lets this grow; whoever sends keeps it bounded. Any thread.
  [[nodiscard]] virtual std::size_t waiting_bytes() const { return 0; }
};

class ChannelOpener {
 public:
  virtual ~ChannelOpener() = default;
  // A port to the callback `callback_id` of the page in `window`, bound to that page's load `page_load`
  // (the invocation's, see Invocation::page_load): frames never reach a page loaded after it.
  [[nodiscard]] virtual std::shared_ptr<ChannelPort> open(const std::shared_ptr<NativeWindow>& window,
                                                          std::uint64_t page_load, std::uint64_t callback_id) = 0;
};

}  // namespace kivra::platform
