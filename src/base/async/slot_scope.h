// Clears a cancellation handler installed on a coroutine's cancellation slot when the step it served
// ends, so a later cancellation cannot reach a handler whose step is over.
#pragma once

#include <boost/asio/cancellation_signal.hpp>

namespace kivra::async {

class SlotHandlerScope {
 public:
  explicit SlotHandlerScope(boost::asio::cancellation_slot slot) : slot_(slot) {}
  ~SlotHandlerScope() {
    if (slot_.is_connected()) slot_.clear();
  }
  SlotHandlerScope(const SlotHandlerScope&) = delete;
  SlotHandlerScope& operator=(const SlotHandlerScope&) = delete;

 private:
  boost::asio::cancellation_slot slot_;
};

}  // namespace kivra::async
