#include "integrations/realtime/realtime_socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "base/async/notify.h"
#include "base/secret.h"
#include "gateway/connector.h"

namespace kivra::integrations {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A read buffer that held a large message is given back once it is no longer needed.
constexpr std::size_t kKeptBufferBytes = 131072;

}  // namespace

// The link's state. Owner: the RealtimeSocket, and the pending read's and idle watch's completion
// handlers (which keep it alive until they end, after the socket was dropped). Every field is touched
// only on the lane the socket was made on: the task's own, where the reads and the idle watch complete
// too. No lock: nothing here is reached from another thread.
struct RealtimeSocket::Impl : std::enable_shared_from_this<RealtimeSocket::Impl> {
  using Clock = std::chrono::steady_clock;

  explicit Impl(gateway::TlsStream tls) : ws(std::move(tls)), idle_watch(ws.get_executor()) {}

  websocket::stream<gateway::TlsStream> ws;
  beast::flat_buffer buffer{kRealtimeMaxMessageBytes};
  std::deque<SocketItem> inbox;  // what was read and not yet handed out
  std::size_t inbox_bytes = 0;   // the text held in `inbox`
  async::Notify arrived;         // notified when the inbox grows, the idle limit passes, the link is dropped
  bool reading = false;          // a read is in flight
  bool finished = false;         // closed or failed: no further read

  // The bound of next_within(). Each call only moves `idle_deadline` (a plain value, no system call);
  // one timer wait follows it lazily: it is armed when none is pending or the pending one would fire
  // after the deadline, and when it fires before the deadline it is armed again for the deadline. An
  // arriving item never touches the timer, so a steady stream of items arms it about once per limit
  // instead of once per item.
  asio::steady_timer idle_watch;
  Clock::time_point idle_deadline;               // the current call's deadline
  std::optional<Clock::time_point> watch_until;  // when the pending timer wait fires; empty: none pending
  std::uint64_t watch_generation = 0;            // tells the pending wait from the ones it replaced
  bool idle_expired = false;                     // the watch saw `idle_deadline` pass; reset by each call

  void push(SocketItem item) {
    inbox_bytes += item.text.size();
    inbox.push_back(std::move(item));
    arrived.notify_one();
  }

  // Makes sure a timer wait will fire no later than `idle_deadline`.
  void watch_idle_deadline() {
    if (finished || idle_expired) return;
    if (watch_until && *watch_until <= idle_deadline) return;
    // Replaces a pending wait that would fire too late (a call with a shorter limit): its handler sees
    // that it is no longer the current generation and does nothing.
    watch_until = idle_deadline;
    idle_watch.expires_at(idle_deadline);
    idle_watch.async_wait([self = shared_from_this(), generation = ++watch_generation](error_code ec) {
      self->on_idle_watch(ec, generation);
    });
  }

  void on_idle_watch(error_code ec, std::uint64_t generation) {
    if (generation != watch_generation) return;  // replaced by a wait for an earlier deadline
    watch_until.reset();
    if (ec || finished) return;  // the socket was dropped, or the link has ended
    if (Clock::now() < idle_deadline) {
      // A later call moved the deadline on since this wait was armed.
      watch_idle_deadline();
      return;
    }
    idle_expired = true;
    arrived.notify_one();
  }

  SocketItem pop() {
    SocketItem item = std::move(inbox.front());
    inbox.pop_front();
    inbox_bytes -= item.text.size();
    return item;
  }

  [[nodiscard]] bool room_to_read_ahead() const {
    return inbox.size() < kRealtimeReadAheadItems && inbox_bytes < kRealtimeReadAheadBytes;
  }

  // Pings and pongs arriving during one read are reported once each: what matters is that something
  // arrived (a flood of pings cannot grow the inbox).
  void push_control(SocketItem::Kind kind) {
    if (!inbox.empty() && inbox.back().kind == kind) return;
    push(SocketItem{kind, {}});
  }

  void start_read() {
    if (reading || finished) return;
    reading = true;
    ws.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    reading = false;
    if (finished) return;
    if (ec) {
      finished = true;
      const bool closed = ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      push(SocketItem{closed ? SocketItem::Kind::closed : SocketItem::Kind::failed, {}});
      return;
    }
    if (ws.got_text()) {
      push(SocketItem{SocketItem::Kind::text, beast::buffers_to_string(buffer.data())});
    } else {
      push(SocketItem{SocketItem::Kind::binary, {}});
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
    if (room_to_read_ahead()) start_read();
  }

  void on_control(websocket::frame_type kind) {
    if (finished) return;
    switch (kind) {
      case websocket::frame_type::ping:
        push_control(SocketItem::Kind::ping);
        break;
      case websocket::frame_type::pong:
        push_control(SocketItem::Kind::pong);
        break;
      case websocket::frame_type::close:
        // The link ends here; the closing handshake is not waited for (the socket is dropped).
        finished = true;
        push(SocketItem{SocketItem::Kind::closed, {}});
        break;
    }
  }

  void drop() {
    finished = true;
    idle_watch.cancel();
    arrived.notify_one();  // a call still waiting on the dropped socket answers `failed`
    beast::get_lowest_layer(ws).close();
  }
};

RealtimeSocket::RealtimeSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RealtimeSocket::~RealtimeSocket() {
  if (impl_) impl_->drop();
}

RealtimeSocket::RealtimeSocket(RealtimeSocket&&) noexcept = default;

RealtimeSocket& RealtimeSocket::operator=(RealtimeSocket&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

asio::awaitable<std::expected<RealtimeSocket, ConnectFailure>> RealtimeSocket::connect(
    const gateway::RealtimeEndpoint& endpoint, std::string authorization,
    std::chrono::steady_clock::time_point deadline) {
  const auto fail = std::unexpected(ConnectFailure::failed);
  const WipeOnExit wipe_authorization(authorization);
  if (!endpoint.tls_context || !endpoint.resolver) co_return fail;

  const asio::any_io_executor lane = co_await asio::this_coro::executor;
  const gateway::GatewayPeer peer{endpoint.origin, *endpoint.tls_context, *endpoint.resolver};
  auto tls = co_await gateway::connect_to_gateway(peer, lane, deadline);
  if (!tls) co_return fail;
  auto impl = std::make_shared<Impl>(std::move(*tls));

  // The upgrade runs under what is left of the connect deadline (the TCP stream's expiry).
  impl->ws.read_message_max(kRealtimeMaxMessageBytes);
  impl->ws.write_buffer_bytes(kRealtimeWriteBufferBytes);
  impl->ws.set_option(websocket::stream_base::decorator([&authorization](websocket::request_type& request) {
    request.erase(http::field::user_agent);
    request.set(http::field::authorization, authorization);
  }));
  std::string host_field = endpoint.origin.host;
  if (endpoint.origin.port) host_field += ":" + std::to_string(*endpoint.origin.port);
  websocket::response_type response;
  auto [ec] = co_await impl->ws.async_handshake(response, host_field, endpoint.target, kAwait);
  // The decorator refers to the token: it is used by the handshake only and replaced now.
  impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  if (ec) {
    ERR_clear_error();
    if (ec == websocket::error::upgrade_declined && response.result() == http::status::unauthorized) {
      co_return std::unexpected(ConnectFailure::unauthorized);
    }
    co_return fail;
  }
  beast::get_lowest_layer(impl->ws).expires_never();  // the connect deadline ends with the upgrade
  impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view) { raw->on_control(kind); });
  co_return RealtimeSocket(std::move(impl));
}

std::optional<SocketItem> RealtimeSocket::try_next() {
  if (!impl_ || impl_->inbox.empty()) return std::nullopt;
  SocketItem item = impl_->pop();
  // The next messages are read while this one is handled.
  if (impl_->room_to_read_ahead()) impl_->start_read();
  return item;
}

asio::awaitable<std::optional<SocketItem>> RealtimeSocket::next_within(std::chrono::steady_clock::duration limit) {
  // The state is held by this call too: the socket may be moved or dropped while the call waits.
  const std::shared_ptr<Impl> impl = impl_;
  if (!impl) co_return SocketItem{SocketItem::Kind::failed, {}};
  // The limit counts from this call: every item, whatever its kind, is a sign of life.
  impl->idle_deadline = std::chrono::steady_clock::now() + limit;
  impl->idle_expired = false;
  for (;;) {
    // An item that is there wins over an idle limit that passed at the same moment.
    if (auto item = try_next()) co_return item;
    if (impl->finished) co_return SocketItem{SocketItem::Kind::failed, {}};
    impl->start_read();
    if (impl->idle_expired) co_return std::nullopt;
    impl->watch_idle_deadline();
    // Woken by an arriving item, the idle watch, or the socket being dropped; the loop tells them
    // apart. Cancelling this call throws operation_aborted here.
    co_await impl->arrived.notified();
  }
}

asio::awaitable<SocketItem> RealtimeSocket::next() {
  // The state is held by this call too: the socket may be moved or dropped while the call waits.
  const std::shared_ptr<Impl> impl = impl_;
  if (!impl) co_return SocketItem{SocketItem::Kind::failed, {}};
  for (;;) {
    if (auto item = try_next()) co_return std::move(*item);
    if (impl->finished) co_return SocketItem{SocketItem::Kind::failed, {}};
    impl->start_read();
    co_await impl->arrived.notified();
  }
}

}  // namespace kivra::integrations
