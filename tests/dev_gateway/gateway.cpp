/*
 * Serves the development service over HTTPS on a free loopback port, with one I/O thread doing all
 * network work. The accept loop spawns one coroutine per connection; it completes TLS, then reads
 * HTTP/1.1 requests under header, body and time limits, passes each to the Service and writes its
 * reply, or hands a `/v1/ws` upgrade to the RealtimeHub. Each Service call also fills an Effects,
 * which `carry_out` applies on the I/O thread: log lines, hub events, ended sessions and delayed
 * generated answers. Calls from test threads either read the link count and recorded requests
 * under `mutex`, or post work to `io` when it touches the hub.
 */
#include "dev_gateway/gateway.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "dev_gateway/realtime_hub.h"
#include "dev_gateway/views.h"
#include "support/peers/test_pki.h"

namespace kivra::dev_gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// With this token each `co_await` yields a tuple led by the error code instead of throwing, so
// every step below tests `ec` itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kIdleLimit = std::chrono::seconds(120);
constexpr auto kTransferLimit = std::chrono::seconds(60);
constexpr std::size_t kHeaderCap = 64 * 1024;
// Bound used while only the head is being read, before the route and its own cap are known.
constexpr std::size_t kLargestBody = std::max(kJsonBodyCap, kUploadCap);
// After a refusal, unread client bytes are drained for at most 5 seconds or 64 MiB, whichever
// comes first.
constexpr auto kLingerLimit = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

// Statuses not listed get the phrase "Status"; the number still goes out unchanged.
std::string_view reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    default: return "Status";
  }
}

// Builds the head by hand. Content-Length always comes from `body_text()`, so an empty body sends
// "Content-Length: 0". Example: a 404 with keep_alive false starts "HTTP/1.1 404 Not Found" and
// ends with "Connection: close" and a blank line.
std::string reply_head(const HttpReply& reply, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(reply.body_text().size()) + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// Without the extra reference, `native` and the asio context would both release the one reference
// when they go away.
std::shared_ptr<asio::ssl::context> server_context(const test::TestIdentity& identity) {
  const auto native = test::make_server_context(identity);
  // asio's context takes over one reference of the OpenSSL context.
  SSL_CTX_up_ref(native.get());
  return std::make_shared<asio::ssl::context>(native.get());
}

}  // namespace

// Owner: the DevGateway. The I/O thread runs `io`; `mutex` guards the link count and the recordings.
struct DevGateway::Impl {
  // Members are built in declaration order, and this list relies on it: the acceptor binds port 0
  // so the system picks a free one, `port` is read back from it, `origin` is built from `port`,
  // and the service gets `origin` as issuer.
  explicit Impl(DevGatewayOptions given)
      : options(std::move(given)),
        tls(server_context(options.identity != nullptr ? *options.identity : test::shared_test_pki().server)),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port(acceptor.local_endpoint().port()),
        origin("https://127.0.0.1:" + std::to_string(port)),
        service(with_issuer(options.service, origin)),
        hub(io, options.ping_interval, [this](std::size_t count) {
          {
            std::lock_guard lock(mutex);
            links = count;
          }
          changed.notify_all();
        }) {
    // Seeding happens before the accept loop and the thread start, so no request can see partly
    // seeded data.
    if (options.seed) {
      seed = service.with_store([&](Store& store) { return seed_demo_data(store, service.options().clock()); });
    }
    // The pending accept keeps `io` busy, so `run()` on the thread returns only after `stop()`.
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // Stopping before the join keeps handlers from running while the members they use are torn down.
  ~Impl() {
    io.stop();
    thread.join();
    // The I/O thread is gone: nothing else touches the links now.
    hub.close_all();
  }

  static ServiceOptions with_issuer(ServiceOptions options, const std::string& origin) {
    options.issuer = origin;
    return options;
  }

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // On the I/O thread: what a change left to do.
  void carry_out(Effects effects) {
    // Order: log lines, then events, then session ends, then reply jobs are scheduled; nothing
    // here runs under the service's lock.
    for (const auto& line : effects.lines) log(line);
    for (const auto& event : effects.events) hub.publish(event);
    if (!effects.ended_sessions.empty()) hub.end_sessions(effects.ended_sessions);
    for (auto& job : effects.replies) {
      // One timer per job; the handler holds the shared_ptr, which keeps the timer alive until it
      // fires.
      auto timer = std::make_shared<asio::steady_timer>(io, options.reply_delay);
      timer->async_wait([this, timer, job = std::move(job)](boost::system::error_code ec) {
        // A cancelled or failed wait answers nothing.
        if (ec) return;
        Effects answered;
        // The answer's Effects are carried out the same way, so any reply jobs it holds schedule
        // further timers.
        service.answer_message(job, answered);
        if (!answered.events.empty()) log("reply generator answered in " + job.chat_id);
        carry_out(std::move(answered));
      });
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Any accept error ends the loop, and no further connections are accepted.
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      // Each connection is its own detached coroutine on the same `io`, so connections interleave
      // on the single thread.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Returns false on any write error; callers then end the connection.
  static asio::awaitable<bool> write_reply(TlsStream& stream, const HttpReply& reply, bool keep_alive) {
    const std::string head = reply_head(reply, keep_alive);
    const std::string_view body = reply.body_text();
    // A vector, not a std::array: with Boost 1.81, async_write of a two-element std::array through
    // beast::ssl_stream completed after the head alone whenever the body was over 16 KiB.
    const std::vector<asio::const_buffer> buffers{asio::buffer(head), asio::buffer(body)};
    auto [ec, written] = co_await asio::async_write(stream, buffers, kAwait);
    co_return !ec;
  }

  enum class Read { request, upgrade, too_large, closed };
  struct ReadRequest {
    Read outcome = Read::closed;
    http::request<http::string_body> message;
  };

  // The next request on the connection: whole, or an upgrade's head, or refused for its size (the
  // body is then left unread), or nothing when the connection ended or idled out.
  asio::awaitable<ReadRequest> read_request(TlsStream& stream, beast::flat_buffer& buffer) {
    // The idle limit covers waiting for and reading the head; when it expires the read fails and
    // the outcome is `closed`.
    beast::tcp_stream& transport = beast::get_lowest_layer(stream);
    transport.expires_after(kIdleLimit);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderCap);
    // The parser checks a declared length against its limit already while reading the head: the
    // largest of all routes here, the route's own once the head has named it.
    parser.body_limit(kLargestBody);
    auto [head_error, head_size] = co_await http::async_read_header(stream, buffer, parser, kAwait);
    // A body_limit error here means the declared Content-Length is over even the largest cap.
    if (head_error == http::error::body_limit) co_return ReadRequest{Read::too_large, {}};
    if (head_error) co_return ReadRequest{};
    // Upgrade requests come back with the head alone; no body is read.
    if (websocket::is_upgrade(parser.get())) co_return ReadRequest{Read::upgrade, parser.release()};
    const std::string_view target = parser.get().target();
    // The query is cut before the cap lookup: "/v1/x?a=1" is looked up as "/v1/x".
    const std::size_t cap = service.body_cap(parser.get().method_string(), target.substr(0, target.find('?')));
    // A declared length over the route's cap is refused before any body byte is read. A body sent
    // without a length is caught instead by the body_limit error after the body read.
    if (parser.content_length() && *parser.content_length() > cap) co_return ReadRequest{Read::too_large, {}};
    parser.body_limit(cap);
    // From here the body read runs under the transfer limit, not the idle limit.
    transport.expires_after(kTransferLimit);
    auto [body_error, body_size] = co_await http::async_read(stream, buffer, parser, kAwait);
    if (body_error == http::error::body_limit) co_return ReadRequest{Read::too_large, {}};
    if (body_error) co_return ReadRequest{};
    co_return ReadRequest{Read::request, parser.release()};
  }

  // Answers a request whose body is not read, then closes the way servers do: the client may still be
  // sending, and closing with its bytes unread would reset the connection before it reads the answer,
  // so what it sends is read and dropped for a while first.
  static asio::awaitable<void> refuse_and_close(TlsStream& stream, const HttpReply& reply) {
    // The refusal always asks to close, since the unread body leaves the connection unusable. If
    // the write fails, nothing is drained.
    const bool written = co_await write_reply(stream, reply, false);
    if (!written) co_return;
    beast::get_lowest_layer(stream).expires_after(kLingerLimit);
    std::vector<char> sink(64 * 1024);
    // The loop stops at the first read error, including the linger timeout and the peer closing.
    // Each read takes up to 64 KiB, so reaching the byte cap takes at least 1024 reads.
    for (std::size_t drained = 0; drained < kLingerBytes;) {
      auto [ec, read] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
      if (ec) break;
      drained += read;
    }
  }

  // One connection: TLS, then requests one after another, or the realtime upgrade.
  asio::awaitable<void> serve(tcp::socket socket) {
    boost::system::error_code option_error;
    // The error_code overload lets a failed no_delay be ignored instead of throwing.
    socket.set_option(tcp::no_delay(true), option_error);
    // The TLS stream is wrapped in the WebSocket from the start, so an upgrade can hand this very
    // object to the hub; the shared_ptr lets the hub keep it.
    auto ws = std::make_shared<WebSocket>(std::move(socket), *tls);
    TlsStream& stream = ws->next_layer();
    beast::tcp_stream& transport = beast::get_lowest_layer(*ws);
    transport.expires_after(kHandshakeLimit);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    if (handshake_error) co_return;
    // The buffer lives across requests, because one read may pull in bytes of the next request on
    // the connection.
    beast::flat_buffer buffer;
    for (;;) {
      auto read = co_await read_request(stream, buffer);
      if (read.outcome == Read::closed) co_return;
      if (read.outcome == Read::too_large) {
        co_await refuse_and_close(stream, error_reply(413, "payload_too_large"));
        co_return;
      }
      if (read.outcome == Read::upgrade) {
        co_await upgrade(ws, std::move(read.message));
        co_return;
      }
      auto& message = read.message;
      const std::string method(message.method_string());
      const std::string target(message.target());
      const bool keep_alive = message.keep_alive();
      HttpRequest request;
      request.method = method;
      request.target = target;
      // Every header field is copied, repeated names included, in arrival order.
      for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
      request.body = std::move(message.body());
      Effects effects;
      const HttpReply reply = service.handle(request, effects);
      // The check skips building the string when nobody logs.
      if (options.log) log(method + " " + std::string(request.path()) + " -> " + std::to_string(reply.status));
      // Effects are applied before the reply is written.
      carry_out(std::move(effects));
      // Recorded under `mutex` because `requests()` reads the list from other threads.
      if (options.record_requests) {
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(request));
      }
      const bool written = co_await write_reply(stream, reply, keep_alive);
      // The connection ends on a failed write or when the request did not keep the connection
      // alive.
      if (!written || !keep_alive) co_return;
    }
  }

  asio::awaitable<void> upgrade(std::shared_ptr<WebSocket> ws, http::request<http::string_body> request) {
    TlsStream& stream = ws->next_layer();
    const std::string_view target = request.target();
    // Only GET on `/v1/ws` (any query ignored) may upgrade; anything else gets 404 and the
    // connection closes.
    if (request.method() != http::verb::get || target.substr(0, target.find('?')) != "/v1/ws") {
      co_await write_reply(stream, error_reply(404, "not_found"), false);
      co_return;
    }
    std::optional<std::string_view> authorization;
    if (const auto found = request.find(http::field::authorization); found != request.end()) {
      authorization = std::string_view(found->value());
    }
    // A missing Authorization header is passed on as an empty optional; a refusal answers 401 with
    // "WWW-Authenticate: Bearer" and closes.
    auto owner = service.authorize_link(authorization);
    if (!owner) {
      HttpReply refusal = error_reply(401, "unauthorized");
      refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
      log("GET /v1/ws -> 401");
      co_await write_reply(stream, refusal, false);
      co_return;
    }
    // The TCP deadline is lifted so the long-lived link is bounded only by the WebSocket settings;
    // beast sends no pings itself, and the hub was given the ping interval.
    beast::get_lowest_layer(*ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeLimit;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    // Incoming messages are limited to 64 KiB, and each outgoing message goes out as a single
    // frame.
    ws->read_message_max(64 * 1024);
    ws->auto_fragment(false);
    log("GET /v1/ws -> 101 (" + owner->account_id + ")");
    // The hub takes over the stream, its owner and the upgrade request; this coroutine then ends.
    hub.accept(std::move(ws), std::move(*owner), std::move(request));
  }

  // Declared first: destroyed last, after everything that refers to it.
  asio::io_context io;
  DevGatewayOptions options;
  std::shared_ptr<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  std::uint16_t port;
  std::string origin;
  Service service;
  SeedSummary seed;
  RealtimeHub hub;  // I/O thread only
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t links = 0;             // guarded by `mutex`
  std::vector<HttpRequest> recorded;  // guarded by `mutex`
};

DevGateway::DevGateway(DevGatewayOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
DevGateway::~DevGateway() = default;

std::uint16_t DevGateway::port() const { return impl_->port; }
std::string DevGateway::origin() const { return impl_->origin; }
const SeedSummary& DevGateway::seed() const { return impl_->seed; }
Service& DevGateway::service() { return impl_->service; }

// Runs the service on the caller's thread and returns at once; the effects are posted because the
// hub may be used only on the I/O thread.
HttpReply DevGateway::handle(const HttpRequest& request) {
  Effects effects;
  HttpReply reply = impl_->service.handle(request, effects);
  asio::post(impl_->io, [impl = impl_.get(), effects = std::move(effects)]() mutable { impl->carry_out(std::move(effects)); });
  return reply;
}

std::vector<HttpRequest> DevGateway::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t DevGateway::active_sessions() {
  return impl_->service.with_store([](Store& store) { return store.sessions.size(); });
}

std::size_t DevGateway::accounts() {
  return impl_->service.with_store([](Store& store) { return store.accounts.size(); });
}

std::size_t DevGateway::realtime_links() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->links;
}

// Returns true as soon as at least `count` links are open, false on timeout; the hub's count
// callback wakes it.
bool DevGateway::wait_for_links(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->links >= count; });
}

// Posted to the I/O thread; the call returns before the links are dropped.
void DevGateway::drop_links() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->hub.drop_all(); });
}

void DevGateway::stall_links(std::chrono::milliseconds duration) {
  asio::post(impl_->io, [impl = impl_.get(), duration] { impl->hub.stall_all(duration); });
}

void DevGateway::flood_links(std::size_t count) {
  asio::post(impl_->io, [impl = impl_.get(), count] {
    // One receipt event text per linked account, built from the first chat in its chat list.
    // Unknown accounts and accounts without chats get no text, and several links of one account
    // share one entry.
    std::map<std::string, std::string> texts;
    for (const auto& owner : impl->hub.owners()) {
      impl->service.with_store([&](Store& store) {
        const auto index = store.account_index(owner.account_id);
        if (!index || store.accounts[*index].chats.empty()) return;
        const Conversation& chat = *store.chat(store.accounts[*index].chats.begin()->chat_id);
        texts[owner.account_id] = receipt_event_text(store, chat, *chat.member(*index));
      });
    }
    impl->hub.flood(texts, count);
  });
}

}  // namespace kivra::dev_gateway
