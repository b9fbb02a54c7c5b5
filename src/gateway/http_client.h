// The HTTP client of a gateway configuration: the transport's time limits and the connections it keeps
// for reuse. Shared by every exchange of the configuration; safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "gateway/configuration.h"
#include "gateway/connection_pool.h"

namespace kivra::gateway {

// The longest wait for a request slot.
inline constexpr std::chrono::seconds kSlotWait{3};

// The time limits of the HTTP client. The defaults are the program's policy; tests shorten them.
struct ExchangeTimings {
  std::chrono::steady_clock::duration slot_wait = kSlotWait;
  std::chrono::steady_clock::duration connect = kConnectTimeout;  // resolution, TCP and TLS established
  std::chrono::steady_clock::duration read = kReadTimeout;        // until the head; between body pieces
  std::chrono::steady_clock::duration total = kTotalTimeout;      // connecting until the body is read
  // How long an idle connection is kept for reuse.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
};

// Idle connections are closed when the client goes away, or when the runtime they were made on shuts
// down, whichever comes first. At most one idle connection per request slot is kept on each lane of the
// runtime (an exchange reuses only connections of its own lane).
class HttpClient {
 public:
  explicit HttpClient(ExchangeTimings timings = {})
      : timings_(timings), pool_(std::make_shared<ConnectionPool>(kGatewayRequestSlots, timings.idle)) {}
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] const ExchangeTimings& timings() const noexcept { return timings_; }
  [[nodiscard]] ConnectionPool& pool() const noexcept { return *pool_; }
  // Idle connections held right now (a snapshot).
  [[nodiscard]] std::size_t idle_connections() const { return pool_->size(); }

 private:
  ExchangeTimings timings_;
  std::shared_ptr<ConnectionPool> pool_;  // shared with the shutdown hook of each runtime it holds connections of
};

}  // namespace kivra::gateway
