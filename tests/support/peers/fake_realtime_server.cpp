/*
 * A TLS WebSocket server for tests on a loopback ephemeral port, run by one io_context on its own
 * thread. Each accepted socket gets a serve coroutine: it does the TLS handshake, optionally
 * answers plain HTTP requests through the handler, records the upgrade's Authorization and header
 * names, then accepts, refuses with 401, or holds the upgrade. Each accepted link is a
 * RealtimePeer::Impl whose outgoing operations are queued and written one at a time on the server
 * thread, while a read loop records pongs and the link's end. The test thread reaches shared state
 * only through mutexes, and waits on condition variables that the server thread notifies.
 */
#include "support/peers/fake_realtime_server.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kivra::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// Awaiting with this completion token yields a tuple of error code and result instead of throwing,
// so each step checks its error and returns.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

// ---- one link ------------------------------------------------------------------------------------

struct RealtimePeer::Impl : std::enable_shared_from_this<RealtimePeer::Impl> {
  // Each queued operation is one write; framed carries bytes already laid out as complete server
  // frames.
  enum class OpKind { text, binary, ping, close, drop, framed };
  struct Op {
    OpKind kind;
    std::string payload;
    WriteObserver written;  // told when the write starts; may be empty
  };

  Impl(tcp::socket socket, SSL* ssl) : ws(std::move(socket), ssl) {}

  // Server-thread state.
  websocket::stream<asio::ssl::stream<tcp::socket>> ws;
  // Reused for every read; the data messages read into it are thrown away.
  beast::flat_buffer read_buffer;
  std::deque<Op> ops;
  // True while a write or close is in flight, so at most one write runs on the stream at a time.
  bool writing = false;
  // Holds the payload for the whole write, because asio::buffer only refers to its memory.
  std::string current;  // the payload being written

  // Shared with the test thread; guarded by `mutex`.
  mutable std::mutex mutex;
  // Notified whenever pongs or gone change, waking the test thread's wait_for_pongs and
  // wait_until_gone.
  mutable std::condition_variable changed;
  std::vector<std::string> pongs;
  bool gone = false;
  std::string authorization;
  std::vector<std::string> header_names;

  void enqueue(Op op) {
    // Posting to the stream's executor means the queue and the stream are only touched on the
    // server thread; the shared_ptr keeps the link alive until the handler runs.
    asio::post(ws.get_executor(), [self = shared_from_this(), op = std::move(op)]() mutable {
      self->ops.push_back(std::move(op));
      self->write_next();
    });
  }

  void enqueue_all(std::vector<Op> batch) {
    // The whole batch joins the queue in one handler, so sends posted by other calls cannot
    // interleave with it.
    asio::post(ws.get_executor(), [self = shared_from_this(), batch = std::move(batch)]() mutable {
      for (auto& op : batch) self->ops.push_back(std::move(op));
      self->write_next();
    });
  }

  // Pops one operation and starts it; its completion handler clears writing and calls back here,
  // so the queue drains in order, one write after another.
  void write_next() {
    if (writing || ops.empty()) return;
    Op op = std::move(ops.front());
    ops.pop_front();
    auto done = [self = shared_from_this()](error_code, std::size_t = 0) {
      self->writing = false;
      self->write_next();
    };
    writing = true;
    current = std::move(op.payload);
    // Runs on the server thread just before the write is started, so the time reported precedes
    // the bytes leaving.
    if (op.written) op.written(std::chrono::steady_clock::now());
    switch (op.kind) {
      case OpKind::text:
      case OpKind::binary:
        // Sets the opcode for the next message: text when true, binary when false.
        ws.text(op.kind == OpKind::text);
        ws.async_write(asio::buffer(current), done);
        return;
      case OpKind::framed:
        // Whole server frames, already framed: written beneath the WebSocket layer, which has no write
        // of its own in flight (writes go one at a time) and keeps no state between whole messages.
        asio::async_write(ws.next_layer(), asio::buffer(current), done);
        return;
      case OpKind::ping:
        // Ping and close report only an error code; the wrapper adapts them to done, whose size
        // parameter defaults to 0.
        ws.async_ping(websocket::ping_data(current), [done](error_code ec) { done(ec); });
        return;
      case OpKind::close:
        ws.async_close(websocket::close_code::normal, [done](error_code ec) { done(ec); });
        return;
      case OpKind::drop: {
        error_code ignored;
        // Closes the TCP socket without a close frame; the pending read then fails and marks the
        // link gone.
        beast::get_lowest_layer(ws).close(ignored);
        writing = false;
        return;
      }
    }
  }

  void mark_gone() {
    std::lock_guard lock(mutex);
    gone = true;
    changed.notify_all();
  }

  void start_reading() {
    // Beast calls this during reads when a control frame arrives, so pongs are seen only while
    // read_next keeps a read pending; pings and closes are ignored here.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(mutex);
      pongs.emplace_back(payload);
      changed.notify_all();
    });
    read_next();
  }

  // Loops reads until any error, including the client's close, then records the link as gone.
  void read_next() {
    ws.async_read(read_buffer, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->mark_gone();
      self->read_buffer.consume(self->read_buffer.size());
      self->read_next();
    });
  }
};

void RealtimePeer::send_text(std::string text, WriteObserver on_write) {
  impl_->enqueue({Impl::OpKind::text, std::move(text), std::move(on_write)});
}
void RealtimePeer::send_texts(std::vector<std::string> texts, WriteObserver on_first_write) {
  std::vector<Impl::Op> batch;
  batch.reserve(texts.size());
  for (auto& text : texts) batch.push_back({Impl::OpKind::text, std::move(text), {}});
  // Only the first frame gets the observer; the others carry none.
  if (!batch.empty()) batch.front().written = std::move(on_first_write);
  impl_->enqueue_all(std::move(batch));
}
// Example: a 200-byte text gets the head 0x81, 126, 0x00, 0xC8, four bytes. If the chunk already
// holds 16000 bytes, adding those 204 would exceed 16384, so the chunk is queued and the frame
// starts a new one. A frame larger than 16 KiB on its own still becomes one chunk by itself.
void RealtimePeer::send_texts_packed(std::vector<std::string> texts, WriteObserver on_first_write) {
  constexpr std::size_t kRecordBytes = 16 * 1024;  // one TLS record's worth of frames per write
  std::vector<Impl::Op> batch;
  std::string chunk;
  for (const auto& text : texts) {
    // A server frame: FIN and the text opcode, the length (7 bits, or 126 and 16 bits, or 127 and 64
    // bits), no mask, the payload.
    std::string head(1, static_cast<char>(0x81));
    const std::uint64_t size = text.size();
    if (size < 126) {
      head += static_cast<char>(size);
    } else if (size <= 0xFFFF) {
      head += static_cast<char>(126);
      head += static_cast<char>(size >> 8);
      head += static_cast<char>(size & 0xFF);
    } else {
      head += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((size >> shift) & 0xFF);
    }
    // The non-empty check keeps an oversized first frame from producing an empty chunk.
    if (!chunk.empty() && chunk.size() + head.size() + text.size() > kRecordBytes) {
      batch.push_back({Impl::OpKind::framed, std::move(chunk), {}});
      chunk.clear();
    }
    chunk += head;
    chunk += text;
  }
  if (!chunk.empty()) batch.push_back({Impl::OpKind::framed, std::move(chunk), {}});
  if (!batch.empty()) batch.front().written = std::move(on_first_write);
  impl_->enqueue_all(std::move(batch));
}
void RealtimePeer::send_binary(std::string bytes) { impl_->enqueue({Impl::OpKind::binary, std::move(bytes)}); }
void RealtimePeer::ping(std::string payload) { impl_->enqueue({Impl::OpKind::ping, std::move(payload)}); }
void RealtimePeer::close() { impl_->enqueue({Impl::OpKind::close, {}}); }
void RealtimePeer::drop() { impl_->enqueue({Impl::OpKind::drop, {}}); }

std::vector<std::string> RealtimePeer::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}

// Returns false if the timeout passes first; the predicate is rechecked on each wake.
bool RealtimePeer::wait_for_pongs(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->pongs.size() >= count; });
}

bool RealtimePeer::gone() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->gone;
}

bool RealtimePeer::wait_until_gone(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->gone; });
}

std::string RealtimePeer::authorization() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->authorization;
}

std::vector<std::string> RealtimePeer::header_names() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->header_names;
}

// ---- the server --------------------------------------------------------------------------------

struct FakeRealtimeServer::Impl : std::enable_shared_from_this<FakeRealtimeServer::Impl> {
  Impl(const TestIdentity& identity, bool no_delay, std::function<HttpAnswer(const HttpExchange&)> http)
      : context(make_server_context(identity)),
        no_delay(no_delay),
        http(std::move(http)),
        work(asio::make_work_guard(io)),
        acceptor(io) {
    // Port 0 lets the system choose a free port, read back after bind. Listening starts here, so
    // clients can connect before the thread runs.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }

  std::shared_ptr<SSL_CTX> context;
  const bool no_delay;
  const std::function<HttpAnswer(const HttpExchange&)> http;  // called on the server thread only
  asio::io_context io;
  // Keeps io.run from returning while no work is pending, until the destructor stops io.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  // Guarded by `mutex`.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> accepted_tokens;
  std::size_t refusals_left = 0;
  bool holding = false;
  std::vector<std::string> authorizations;
  std::vector<std::shared_ptr<RealtimePeer::Impl>> peers;

  // Each accepted socket is served in its own detached coroutine, so a held or slow upgrade does
  // not delay other connections; the loop ends on the first accept error.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // What to answer an upgrade carrying `authorization`: 0 accept, 401 refuse, -1 hold.
  int decide(const std::string& authorization) {
    // Every upgrade is recorded before deciding, so held and refused ones count too. Holding wins
    // over refusals, which win over the token list: with refuse_next(2) and tokens {"a"}, the
    // first two upgrades get 401 even with "Bearer a", and the third is accepted.
    std::lock_guard lock(mutex);
    authorizations.push_back(authorization);
    changed.notify_all();
    if (holding) return -1;
    if (refusals_left > 0) {
      --refusals_left;
      return 401;
    }
    if (accepted_tokens.empty()) return 0;
    const bool known = std::any_of(accepted_tokens.begin(), accepted_tokens.end(),
                                   [&](const std::string& token) { return authorization == "Bearer " + token; });
    return known ? 0 : 401;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (no_delay) {
      error_code option_error;
      socket.set_option(tcp::no_delay(true), option_error);
    }
    // Each connection gets its own SSL object from the shared context.
    SSL* ssl = SSL_new(context.get());
    if (ssl == nullptr) co_return;
    auto peer = std::make_shared<RealtimePeer::Impl>(std::move(socket), ssl);
    auto [handshake] = co_await peer->ws.next_layer().async_handshake(asio::ssl::stream_base::server, kAwait);
    if (handshake) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The buffer lives across reads because it may already hold bytes of the next request on a
    // kept-alive connection.
    auto [read, ignored] = co_await http::async_read(peer->ws.next_layer(), buffer, request, kAwait);
    (void)ignored;
    if (read) co_return;
    // Plain requests, when a handler answers them, until the client closes or asks for an upgrade.
    while (http && !websocket::is_upgrade(request)) {
      const HttpAnswer answer = http(HttpExchange{std::string(request.method_string()),
                                                  std::string(request.target()), request.body()});
      http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
      response.set(http::field::content_type, "application/json");
      response.keep_alive(request.keep_alive());
      response.body() = answer.json_body;
      response.prepare_payload();
      auto [written, count] = co_await http::async_write(peer->ws.next_layer(), response, kAwait);
      (void)count;
      // The connection ends after a failed write, or when either side did not keep it alive.
      if (written || !response.keep_alive()) co_return;
      request = {};
      auto [next, size] = co_await http::async_read(peer->ws.next_layer(), buffer, request, kAwait);
      (void)size;
      if (next) co_return;
    }
    std::string authorization;
    std::vector<std::string> names;
    // Names are lower-cased and kept in arrival order, including duplicates.
    for (const auto& field : request) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      names.push_back(name);
    }
    // An absent header leaves "", which is what decide records.
    if (auto found = request.find(http::field::authorization); found != request.end()) authorization = found->value();
    const int decision = decide(authorization);
    if (decision == -1) {
      // Holds the connection open and unanswered; the wait ends early only when io stops.
      asio::steady_timer forever(io, std::chrono::hours(24));
      co_await forever.async_wait(kAwait);
      co_return;
    }
    if (decision == 401) {
      // 11 is Beast's encoding of HTTP/1.1.
      http::response<http::string_body> refusal{http::status::unauthorized, 11};
      refusal.set(http::field::content_type, "application/json");
      refusal.set(http::field::connection, "close");
      refusal.body() = R"({"error":"unauthorized"})";
      refusal.prepare_payload();
      co_await http::async_write(peer->ws.next_layer(), refusal, kAwait);
      error_code closed;
      beast::get_lowest_layer(peer->ws).close(closed);
      co_return;
    }
    // Each outgoing message is sent as a single frame; incoming messages may reach 64 MiB.
    peer->ws.auto_fragment(false);
    peer->ws.read_message_max(64 * 1024 * 1024);
    auto [accepted] = co_await peer->ws.async_accept(request, kAwait);
    if (accepted) co_return;
    {
      std::lock_guard lock(peer->mutex);
      peer->authorization = authorization;
      peer->header_names = names;
    }
    // Reading starts before the peer is published, so no pong or disconnect is missed.
    peer->start_reading();
    std::lock_guard lock(mutex);
    // The list keeps each link alive and gives it its index, in order of acceptance.
    peers.push_back(peer);
    changed.notify_all();
  }
};

FakeRealtimeServer::FakeRealtimeServer() : FakeRealtimeServer(Options{}) {}

FakeRealtimeServer::FakeRealtimeServer(Options options)
    : impl_(std::make_shared<Impl>(options.identity != nullptr ? *options.identity : shared_test_pki().server,
                                   options.no_delay, std::move(options.http))) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The raw pointer is safe to use because the destructor joins this thread before impl_ can go.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Stopping io and joining first leaves the server thread idle, so the sockets can be closed from
// this thread.
FakeRealtimeServer::~FakeRealtimeServer() {
  impl_->io.stop();
  impl_->thread.join();
  std::lock_guard lock(impl_->mutex);
  for (auto& peer : impl_->peers) {
    error_code ignored;
    beast::get_lowest_layer(peer->ws).close(ignored);
  }
}

std::uint16_t FakeRealtimeServer::port() const { return impl_->port; }

std::string FakeRealtimeServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

void FakeRealtimeServer::accept_tokens(std::vector<std::string> tokens) {
  std::lock_guard lock(impl_->mutex);
  // Settings only affect later upgrades, since decide reads them at decision time.
  impl_->accepted_tokens = std::move(tokens);
}

void FakeRealtimeServer::refuse_next(std::size_t count) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusals_left = count;
}

void FakeRealtimeServer::hold_upgrades(bool hold) {
  std::lock_guard lock(impl_->mutex);
  impl_->holding = hold;
}

std::vector<std::string> FakeRealtimeServer::upgrade_authorizations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->authorizations;
}

std::size_t FakeRealtimeServer::upgrade_count() const {
  std::lock_guard lock(impl_->mutex);
  // Counts every recorded upgrade, refused and held ones included.
  return impl_->authorizations.size();
}

bool FakeRealtimeServer::wait_for_upgrades(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->authorizations.size() >= count; });
}

std::shared_ptr<RealtimePeer> FakeRealtimeServer::wait_for_peer(std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->peers.size() > index; })) return nullptr;
  // Each call returns a new handle sharing the same link, so two handles for one index act on the
  // same connection.
  return std::make_shared<RealtimePeer>(impl_->peers[index]);
}

std::size_t FakeRealtimeServer::peer_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peers.size();
}

}  // namespace kivra::test
