#include "integrations/realtime/event_channel.h"

#include <string>

#include "base/json_write.h"

namespace kivra::integrations {

bool EventChannel::send(const boost::json::value& message) {
  if (!port_->reaches_page()) return false;
  // The message is written once, straight into the frame's text (no copy of the value, no frame object);
  // only the numbering and the hand-over happen under the lock, so frames keep the hand-over order.
  std::string body;
  body.reserve(128);
  write_json(body, message, JsonKeyOrder::stored);
  std::string frame;
  frame.reserve(body.size() + 40);
  std::lock_guard lock(mutex_);
  frame += R"({"index":)";
  frame += std::to_string(next_index_++);
  frame += R"(,"message":)";
  frame += body;
  frame += '}';
  port_->deliver(std::move(frame));
  return true;
}

EventChannel::~EventChannel() {
  boost::json::object frame;
  frame["index"] = next_index_;
  frame["end"] = true;
  port_->deliver(serialize_compact(frame));
}

}  // namespace kivra::integrations
