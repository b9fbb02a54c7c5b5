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

#include <deque>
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

// The link's state. Owner: the RealtimeSocket, and the pending read's completion handler (which keeps it
// alive until the read ends, after the socket was dropped). Every field is touched only on the lane
// the socket was made on: the task's own, where the reads complete too.
struct RealtimeSocket::Impl : std::enable_shared_from_this<RealtimeSocket::Impl> {
  explicit Impl(gateway::TlsStream tls) : ws(std::move(tls)), waiting(ws.get_executor()) {}

  websocket::stream<gateway::TlsStream> ws;
  asio::steady_timer waiting;    // the bound of next_within(); an arriving item cancels it
  beast::flat_buffer buffer{kRealtimeMaxMessageBytes};
  std::deque<SocketItem> inbox;  // what was read and not yet handed out
  std::size_t inbox_bytes = 0;   // the text held in `inbox`
  async::Notify arrived;         // notified whenever the inbox grows
  bool reading = false;          // a read is in flight
  bool finished = false;         // closed or failed: no further read

  void push(SocketItem item) {
    inbox_bytes += item.text.size();
    inbox.push_back(std::move(item));
    arrived.notify_one();
    waiting.cancel();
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
    waiting.cancel();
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
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto item = try_next()) co_return item;
    if (impl->finished) co_return SocketItem{SocketItem::Kind::failed, {}};
    impl->start_read();
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    impl->waiting.expires_at(deadline);
    // Ends with success at the deadline, or with operation_aborted when an item arrived, the socket was
    // dropped or this call was cancelled; the loop tells them apart.
    auto [ec] = co_await impl->waiting.async_wait(kAwait);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (!ec && impl->inbox.empty()) co_return std::nullopt;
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
