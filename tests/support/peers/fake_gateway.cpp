/*
 * Runs the HTTPS test server on a private io_context thread, and also provides a test gateway
 * configuration builder and a silent TCP listener. The accept loop numbers each connection and
 * spawns a coroutine for it. That coroutine waits on the optional handshake gate, completes TLS,
 * then reads requests with Beast one at a time. Each request is recorded under the mutex by
 * `answer`, matched on method and query-less path, and answered by writing the scripted reply in
 * the order its delays, gates, pieces and framing dictate. Every growth of the accepted, closed or
 * recorded counts notifies `changed`, which the `wait_for_*` methods block on.
 */
#include "support/peers/fake_gateway.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/ascii.h"

namespace kivra::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Each awaited operation completes as a tuple with the error code first instead of throwing, so a
// failed read or write simply ends the coroutine after its caller tests the code.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Zero or negative durations return without making a timer, so the default zero delays cost
// nothing; the wait's error is ignored, so cancellation just ends the sleep.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kAwait);
}

// Gates are polled: simple, and precise enough for a test server.
asio::awaitable<void> wait_for(const std::shared_ptr<Gate>& gate) {
  // A null gate means no hold, so unset `hold_*` fields never wait.
  if (!gate) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Each round rearms the timer for 2 ms and checks again; a released gate stays open, so a
  // release between checks cannot be missed.
  while (!gate->is_open()) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(kAwait);
  }
}

// Only the listed statuses get their usual phrase; any other, e.g. 500, yields "HTTP/1.1 500
// Status".
std::string status_reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Status line, then the script's headers in order, then the framing field, then "Connection:
// close" when needed. Example: pieces "ab" and "cde" with content_length give "Content-Length: 5",
// while declared_length 10 announces 10 though only 5 bytes follow.
std::string reply_head(const ScriptedReply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + status_reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  std::uint64_t length = 0;
  for (const auto& piece : reply.pieces) length += piece.size();
  switch (reply.framing) {
    case Framing::content_length:
      head += "Content-Length: " + std::to_string(reply.declared_length.value_or(length)) + "\r\n";
      break;
    case Framing::chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::until_close:
    case Framing::until_tcp_close:
      break;
  }
  // Close-delimited bodies always announce "Connection: close", even with keep_alive true, because
  // the close itself marks the body's end.
  const bool until_close = reply.framing == Framing::until_close || reply.framing == Framing::until_tcp_close;
  if (!reply.keep_alive || until_close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// The size is written in lowercase hex, e.g. 300 becomes "12c\r\n"; 32 bytes hold any size_t in
// hex plus CRLF and the terminator.
std::string chunk_header(std::size_t size) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%zx\r\n", size);
  return buffer;
}

}  // namespace

// ---- Gate ----------------------------------------------------------------------------------------

struct Gate::State {
  // Starts closed and is never reset once released.
  std::atomic<bool> open{false};
};

// Each default-constructed Gate gets its own state; copies of a Gate share it through the
// shared_ptr.
std::shared_ptr<Gate::State> Gate::make_state() { return std::make_shared<State>(); }
void Gate::release() { state_->open.store(true); }
bool Gate::is_open() const { return state_->open.load(); }

// ---- RecordedRequest and ScriptedReply -----------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Scans in arrival order and returns the first match; repeated headers stay visible to
  // `header_count`.
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& entry : headers) count += equals_ignoring_ascii_case(entry.first, name) ? 1 : 0;
  return count;
}

// Without a '?', find gives npos and the whole target is kept; "/v1/items?page=2" gives
// "/v1/items".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

ScriptedReply ScriptedReply::json(unsigned status, std::string body) {
  return bytes(status, "application/json", std::move(body));
}

ScriptedReply ScriptedReply::bytes(unsigned status, std::string content_type, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  // An empty content type adds no header, and an empty body adds no piece, so such a reply
  // announces "Content-Length: 0".
  if (!content_type.empty()) reply.headers.emplace_back("Content-Type", std::move(content_type));
  if (!body.empty()) reply.pieces.push_back(std::move(body));
  return reply;
}

// ---- FakeGateway ---------------------------------------------------------------------------------

// Owner: the FakeGateway. The server thread runs `io`; `mutex` guards the routes and the recordings
// and `changed` is notified whenever a count grows.
struct FakeGateway::Impl {
  // Members are built in declaration order: `context` reads `this->options` because the parameter
  // has already been moved from, and `acceptor` needs `io` to exist first. Port 0 asks for an
  // ephemeral port.
  explicit Impl(Options options)
      : options(std::move(options)),
        context(make_server_context(this->options.identity != nullptr ? *this->options.identity
                                                                      : shared_test_pki().server)),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Set before the thread starts, so `port()` reads it without a lock.
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
    // Started after the accept loop is spawned, so `io.run` has work and does not return at once.
    thread = std::thread([this] { io.run(); });
  }

  // `io.stop` halts every coroutine at its next suspension; the join must finish before members
  // die, since the coroutines use `this`.
  ~Impl() {
    io.stop();
    thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // An accept error ends the loop for good, and no further connections are taken.
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      std::size_t id = 0;
      {
        std::lock_guard lock(mutex);
        // Ids start at 1 in accept order and become `RecordedRequest::connection`.
        id = ++accepted;
      }
      changed.notify_all();
      asio::co_spawn(io, serve(std::move(socket), id), asio::detached);
    }
  }

  // A route: a fixed reply (shared, never copied: bodies can be large) or a handler.
  struct Route {
    std::shared_ptr<const ScriptedReply> fixed;
    RouteHandler handler;
  };

  // The request is recorded before the route lookup, so unrouted requests are counted too. The
  // route is copied under the lock, and the handler runs after the lock is released, so it may
  // call `route` or `requests` without deadlock.
  std::shared_ptr<const ScriptedReply> answer(const RecordedRequest& request) {
    Route route;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      if (auto found = routes.find({request.method, request.path()}); found != routes.end()) route = found->second;
    }
    changed.notify_all();
    // `route()` never sets both fields; a fixed reply is shared as is.
    if (route.fixed) return route.fixed;
    if (route.handler) return std::make_shared<const ScriptedReply>(route.handler(request));
    return std::make_shared<const ScriptedReply>(ScriptedReply::json(404, R"({"error":"not_found"})"));
  }

  // One connection: TLS, then requests one after another until a script or the client ends it.
  asio::awaitable<void> serve(tcp::socket socket, std::size_t id) {
    // The connection already counts as accepted while TLS waits here.
    co_await wait_for(options.hold_before_handshake);
    boost::system::error_code option_error;
    socket.set_option(tcp::no_delay(true), option_error);  // a reply's pieces go out at once
    SSL* ssl = SSL_new(context.get());
    if (ssl == nullptr) co_return;
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    // Drops the OpenSSL error queue left by a failed handshake, so it cannot surface in later
    // OpenSSL calls on the server thread.
    ERR_clear_error();
    // A failed handshake still reaches the close below and is counted as closed.
    if (!handshake_error) co_await serve_requests(stream, id);
    boost::system::error_code ignored;
    // Closes the TCP socket without a TLS shutdown; `closed` grows only afterwards, so waiters see
    // the socket already shut.
    stream.next_layer().close(ignored);
    {
      std::lock_guard lock(mutex);
      ++closed;
    }
    changed.notify_all();
  }

  asio::awaitable<void> serve_requests(asio::ssl::stream<tcp::socket>& stream, std::size_t id) {
    // Kept across requests, so bytes read past one request stay for the next.
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser for each request, since a Beast parser handles one message.
      http::request_parser<http::string_body> parser;
      // A head over 1 MiB or a body over 128 MiB fails the read, and the connection ends without a
      // reply.
      parser.header_limit(1 << 20);
      parser.body_limit(std::uint64_t{128} << 20);
      auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kAwait);
      if (read_error) co_return;
      RecordedRequest request;
      const auto& message = parser.get();
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      // Field names as sent and duplicates kept, in arrival order.
      for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
      request.body = message.body();
      request.connection = id;

      // The realtime side plugs in here: a request asking for a WebSocket upgrade would be handed,
      // with the stream, to a realtime script instead of the HTTP routes.
      const std::shared_ptr<const ScriptedReply> scripted = answer(request);
      const ScriptedReply& reply = *scripted;
      // The request is already recorded when the connection is dropped here.
      if (reply.close_before_head) co_return;
      // The order is delay, then gate, then each interim head, then the reply's head.
      co_await sleep_for(reply.delay_before_head);
      co_await wait_for(reply.hold_before_head);
      for (const std::string& interim : reply.interim_heads) {
        co_await sleep_for(reply.delay_before_each_interim);
        const bool interim_written = co_await write(stream, interim);
        if (!interim_written) co_return;
      }
      const std::string head = reply_head(reply);
      // Each awaited result is bound to a named local before it is tested: g++ 12 mishandles a
      // co_await inside a condition together with temporaries of the same expression.
      const bool head_written = co_await write(stream, head);
      if (!head_written) co_return;
      for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
        const std::string& piece = reply.pieces[i];
        // The delay falls only between pieces, never before the first.
        if (i > 0) co_await sleep_for(reply.delay_between_pieces);
        bool piece_written = true;
        if (reply.framing == Framing::chunked) {
          if (piece.empty()) continue;  // an empty chunk would end the body
          const std::string header = chunk_header(piece.size());
          // The size line, the data and the closing CRLF go out in one write.
          piece_written = co_await write(stream, header, piece, "\r\n");
        } else {
          piece_written = co_await write(stream, piece);
        }
        if (!piece_written) co_return;
        // Only after the first piece can the reply close early or wait on the gate.
        if (i == 0) {
          if (reply.close_after_first_piece) co_return;
          co_await wait_for(reply.hold_after_first_piece);
        }
      }
      // The terminating chunk is sent even when there were no pieces.
      if (reply.framing == Framing::chunked) {
        const bool ended = co_await write(stream, "0\r\n\r\n");
        if (!ended) co_return;
      }
      if (reply.framing == Framing::until_close) {
        // The shutdown's result is ignored; the connection ends either way.
        co_await stream.async_shutdown(kAwait);  // close_notify tells the client the body is complete
        co_return;
      }
      if (reply.framing == Framing::until_tcp_close) co_return;  // the caller closes the socket bare
      // Otherwise the loop reads the next request on the same connection.
      if (!reply.keep_alive || reply.close_after_reply) co_return;
    }
  }

  // Writes the pieces in one go. They must stay alive until the write ends (the caller awaits it).
  static asio::awaitable<bool> write(asio::ssl::stream<tcp::socket>& stream, std::string_view first,
                                     std::string_view second = {}, std::string_view third = {}) {
    // Empty views give zero-size buffers that add nothing to the write.
    const std::array<asio::const_buffer, 3> buffers{asio::buffer(first), asio::buffer(second), asio::buffer(third)};
    auto [ec, written] = co_await asio::async_write(stream, buffers, kAwait);
    co_return !ec;
  }

  Options options;
  std::shared_ptr<SSL_CTX> context;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  // Mutable so the const accessors and waits can lock and wait.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Route> routes;  // guarded by `mutex`
  std::vector<RecordedRequest> recorded;                               // guarded by `mutex`
  std::size_t accepted = 0;                                            // guarded by `mutex`
  std::size_t closed = 0;                                              // guarded by `mutex`
};

FakeGateway::FakeGateway() : FakeGateway(Options{}) {}
FakeGateway::FakeGateway(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defaulted here, where `Impl` is complete, as `unique_ptr` requires.
FakeGateway::~FakeGateway() = default;

std::uint16_t FakeGateway::port() const { return impl_->port; }
std::string FakeGateway::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

void FakeGateway::route(std::string method, std::string path, ScriptedReply reply) {
  // Wrapped once so concurrent connections share one body without copying; the allocation happens
  // before the lock is taken.
  auto fixed = std::make_shared<const ScriptedReply>(std::move(reply));
  std::lock_guard lock(impl_->mutex);
  // Assignment through `operator[]` replaces any earlier route for the same method and path.
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{std::move(fixed), nullptr};
}

void FakeGateway::route(std::string method, std::string path, RouteHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{nullptr, std::move(handler)};
}

std::vector<RecordedRequest> FakeGateway::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, a snapshot that later requests do not change.
  return impl_->recorded;
}

std::size_t FakeGateway::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

std::size_t FakeGateway::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t FakeGateway::connections_closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

bool FakeGateway::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked before waiting, so a count already reached returns true at once; at
  // timeout the result is the predicate's last value.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

bool FakeGateway::wait_for_closed_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed >= count; });
}

std::shared_ptr<const gateway::GatewayConfiguration> make_gateway_configuration(std::string_view origin,
                                                                               const TestIdentity& anchor,
                                                                               gateway::ExchangeTimings timings,
                                                                               std::shared_ptr<const gateway::NameResolver> resolver) {
  // Throws when the origin or the anchor's PEM does not parse, or when the TLS context cannot be
  // built.
  auto parsed = gateway::parse_gateway_origin(origin);
  auto certificate = gateway::parse_pem_certificate(anchor.certificate_pem);
  if (!parsed || !certificate) throw std::runtime_error("test gateway configuration");
  auto configuration = std::make_shared<gateway::GatewayConfiguration>();
  configuration->origin = std::move(*parsed);
  configuration->trust_anchor = std::move(*certificate);
  auto context = gateway::build_tls_context(configuration->trust_anchor.get());
  if (!context) throw std::runtime_error("test gateway TLS context");
  configuration->tls_context = std::move(*context);
  configuration->request_slots = std::make_shared<async::Semaphore>(gateway::kGatewayRequestSlots);
  configuration->client = std::make_shared<gateway::HttpClient>(timings);
  // A null resolver falls back to the system's.
  configuration->resolver = resolver ? std::move(resolver) : gateway::system_name_resolver();
  return configuration;
}

// ---- SilentListener --------------------------------------------------------------------------------

// Owner: the SilentListener. Its thread accepts until `stop` is set and keeps every accepted socket
// open (silent) until the listener goes away.
struct SilentListener::Impl {
  // A zeroed port asks for an ephemeral one, which `getsockname` reads back; any failed step
  // throws.
  Impl() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("silent listener");
    }
    port = ntohs(address.sin_port);
    // Started only after the socket is listening.
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    // Stop and join before closing descriptors, so `run` never polls a closed one.
    stop.store(true);
    thread.join();
    for (const int accepted_fd : accepted) ::close(accepted_fd);
    ::close(fd);
  }

  void run() {
    while (!stop.load()) {
      pollfd entry{fd, POLLIN, 0};
      // The 10 ms timeout bounds how long destruction waits for `run` to notice `stop`; timeouts
      // and poll errors just loop.
      if (::poll(&entry, 1, 10) <= 0) continue;
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex);
      // Accepted sockets are never read or written, so a client connects and then hears nothing.
      accepted.push_back(client);
    }
  }

  int fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<int> accepted;  // guarded by `mutex`
};

SilentListener::SilentListener() : impl_(std::make_unique<Impl>()) {}
SilentListener::~SilentListener() = default;
std::uint16_t SilentListener::port() const { return impl_->port; }
// Counts every accepted connection, since none is closed before the listener goes away.
std::size_t SilentListener::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted.size();
}

}  // namespace kivra::test
