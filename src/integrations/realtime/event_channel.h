// The native end of one page event channel: numbers every message it is handed from 0 and, when the
// last holder lets it go, sends the closing frame {"index": <count>, "end": true}. Once the page that
// opened the channel has been unloaded, the channel refuses every message.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/channel.h"

namespace kivra::integrations {

class EventChannel {
 public:
  explicit EventChannel(std::shared_ptr<platform::ChannelPort> port) : port_(std::move(port)) {}
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;
  ~EventChannel();

  // Sends {"index": n, "message": message}; n counts the messages handed over so far. False, with nothing
  // sent or counted, when the channel no longer reaches its page. Any thread.
  [[nodiscard]] bool send(const boost::json::value& message);
  // The bytes of frames handed over that still wait for the page. Any thread.
  [[nodiscard]] std::size_t waiting_bytes() const { return port_->waiting_bytes(); }

 private:
  std::shared_ptr<platform::ChannelPort> port_;
  std::mutex mutex_;        // guards next_index_ and keeps frames numbered in hand-over order
  std::uint64_t next_index_ = 0;
};

}  // namespace kivra::integrations
