/*
 * Wraps each message in a compact JSON frame with a running index and hands it to the port;
 * destruction sends a final end frame.
 */
#include "app/event_channel.h"

#include "base/json.h"

namespace kivra::app {

void EventChannel::send(const boost::json::value& message) {
  std::lock_guard lock(mutex_);
  boost::json::object frame;
  frame["index"] = next_index_++;
  frame["message"] = message;
  port_->deliver(serialize_compact(frame));
}

EventChannel::~EventChannel() {
  boost::json::object frame;
  frame["index"] = next_index_;
  frame["end"] = true;
  port_->deliver(serialize_compact(frame));
}

}  // namespace kivra::app
