// The seam to the page's event channels. The page registers a callback and passes its id as
// "__CHANNEL__:<id>"; the host hands back a port through which native code delivers frames to that
// callback. Delivery order to the page is not guaranteed; the page restores it by frame index.
#pragma once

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
};

class ChannelOpener {
 public:
  virtual ~ChannelOpener() = default;
  // A port to the callback `callback_id` of the page in `window`.
  [[nodiscard]] virtual std::shared_ptr<ChannelPort> open(const std::shared_ptr<NativeWindow>& window,
                                                          std::uint64_t callback_id) = 0;
};

}  // namespace kivra::platform
