// The native end of one page event channel: numbers every message it is handed from 0 and, when the
// last holder lets it go, sends the closing frame {"index": <count>, "end": true}.
#pragma once

#include <boost/json/value.hpp>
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

  // Sends {"index": n, "message": message}; n counts the messages handed over so far. Any thread.
  void send(const boost::json::value& message);

 private:
  std::shared_ptr<platform::ChannelPort> port_;
  std::mutex mutex_;        // guards next_index_ and keeps frames numbered in hand-over order
  std::uint64_t next_index_ = 0;
};

}  // namespace kivra::integrations
