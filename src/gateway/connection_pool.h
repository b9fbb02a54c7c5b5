// The idle connections an HTTP client keeps for reuse.
//
// Promises:
// - A connection is handed out only to an exchange running on the same io_context as its socket, only
//   while it has been idle no longer than the client's idle limit, and only when the peer has neither
//   closed it nor sent anything unasked. Connections found otherwise are closed on the way.
// - At most `capacity` connections are kept per io_context; the oldest of that io_context makes room for
//   a newer one. (An exchange can only use connections of its own io_context, so keeping fewer there
//   because another io_context keeps many would only make it connect again.)
// - Sockets are closed while their io_context still exists: when the runtime shuts down first, its
//   connections are closed then (a service of the io_context sees to it).
// Thread-safe.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "gateway/connector.h"

namespace kivra::gateway {

// One TLS connection to the gateway, with the bytes read past the last reply (none when it is idle).
struct Connection {
  explicit Connection(TlsStream tls) : stream(std::move(tls)) {}

  boost::beast::tcp_stream& tcp() { return stream.next_layer(); }

  TlsStream stream;
  boost::beast::flat_buffer buffer;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionPool(std::size_t capacity, Clock::duration idle_limit) : capacity_(capacity), idle_limit_(idle_limit) {}

  // A kept connection whose socket belongs to `context`, or nothing.
  [[nodiscard]] std::unique_ptr<Connection> take(boost::asio::execution_context& context, Clock::time_point now);
  // Keeps `connection` for reuse (or closes it when its io_context is shutting down).
  void put(std::unique_ptr<Connection> connection, Clock::time_point now);
  // Closes every kept connection of `context`.
  void drop_context(boost::asio::execution_context& context);
  // Connections kept right now (a snapshot).
  [[nodiscard]] std::size_t size() const;

 private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
    boost::asio::execution_context* context = nullptr;  // the io_context the socket belongs to
  };

  const std::size_t capacity_;
  const Clock::duration idle_limit_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;  // guarded by `mutex_`, most recently returned last
};

}  // namespace kivra::gateway
