#include "gateway/connection_pool.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kivra::gateway {

namespace asio = boost::asio;

namespace {

// True while the peer has neither closed the connection nor sent anything unasked: the socket has
// nothing to read and TLS holds nothing, decrypted or not (a record that came in the same read as the
// end of the last reply waits undecrypted in the TLS layer's input, out of sight of the socket).
bool idle_and_open(Connection& connection) {
  SSL* ssl = connection.stream.native_handle();
  if (SSL_has_pending(ssl) == 1) return false;
  if (BIO* received = SSL_get_rbio(ssl); received != nullptr && BIO_ctrl_pending(received) > 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(connection.tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::execution_context& context_of(Connection& connection) {
  return asio::query(connection.tcp().get_executor(), asio::execution::context);
}

// A socket must be closed while its io_context still exists. The runtime usually outlives the gateway
// configuration, but not always (tests, shutdown order): this service of each io_context closes the idle
// connections it owns when the io_context shuts down, before the socket services go away. Owner: the
// io_context. `mutex_` guards both fields.
class PoolReaper final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit PoolReaper(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Registers `pool` for the shutdown; false once the io_context is shutting down.
  bool watch(const std::shared_ptr<ConnectionPool>& pool) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    for (const auto& known : pools_) {
      if (!known.owner_before(pool) && !pool.owner_before(known)) return true;
    }
    std::erase_if(pools_, [](const auto& known) { return known.expired(); });
    pools_.push_back(pool);
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ConnectionPool>> pools;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      pools.swap(pools_);
    }
    for (const auto& weak : pools) {
      if (auto pool = weak.lock()) pool->drop_context(context());
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ConnectionPool>> pools_;
  bool shut_down_ = false;
};

}  // namespace

std::unique_ptr<Connection> ConnectionPool::take(asio::execution_context& context, Clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> discarded;  // closed after the lock is released
  std::unique_ptr<Connection> found;
  std::lock_guard lock(mutex_);
  for (auto i = idle_.size(); i-- > 0;) {
    if (idle_[i].context != &context) continue;
    Idle entry = std::move(idle_[i]);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    if (now - entry.since <= idle_limit_ && idle_and_open(*entry.connection)) {
      found = std::move(entry.connection);
      break;
    }
    discarded.push_back(std::move(entry.connection));
  }
  return found;
}

void ConnectionPool::put(std::unique_ptr<Connection> connection, Clock::time_point now) {
  asio::execution_context& context = context_of(*connection);
  if (!asio::use_service<PoolReaper>(context).watch(shared_from_this())) return;  // closed here
  std::unique_ptr<Connection> evicted;
  std::lock_guard lock(mutex_);
  const auto same_context = [&context](const Idle& entry) { return entry.context == &context; };
  if (static_cast<std::size_t>(std::count_if(idle_.begin(), idle_.end(), same_context)) >= capacity_) {
    const auto oldest = std::find_if(idle_.begin(), idle_.end(), same_context);
    evicted = std::move(oldest->connection);
    idle_.erase(oldest);
  }
  idle_.push_back(Idle{std::move(connection), now, &context});
}

void ConnectionPool::drop_context(asio::execution_context& context) {
  std::vector<std::unique_ptr<Connection>> discarded;
  std::lock_guard lock(mutex_);
  for (auto i = idle_.size(); i-- > 0;) {
    if (idle_[i].context != &context) continue;
    discarded.push_back(std::move(idle_[i].connection));
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::size_t ConnectionPool::size() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace kivra::gateway
