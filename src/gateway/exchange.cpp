#include "gateway/exchange.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include "base/async/race.h"
#include "base/base64.h"
#include "base/json_parse.h"
#include "base/json_write.h"
#include "base/secret.h"
#include "gateway/binary_body.h"
#include "gateway/connector.h"
#include "gateway/continuing_stream.h"
#include "gateway/origin.h"
#include "gateway/reply_body.h"

namespace kivra::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The longest reply head read (status line and fields).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

using Parser = http::response_parser<http::buffer_body>;
using ExchangeStream = ContinuingStream<TlsStream>;


// The time limits of an exchange once its connection is open, kept by one timer instead of a stream
// expiry armed for every read and write (a timer update and a system call each, and reads are many: one
// per TLS record): until the reply head, the fixed head deadline; from the body on, at least one piece
// every `read`, and the whole by `total_deadline`. When the timer fires in the body it moves itself to
// `read` after the latest piece while there was one in time (within the total deadline); otherwise it
// closes the socket, which ends the pending read or write, or the next one, with an error. The cost is a
// clock read per piece and a timer update every `read` at most.
// The timer runs on the lane that also works on the body's pieces, so it cannot end work in progress:
// the reading asks `progressed` after each piece's work and the exchange `in_time` after the body's,
// and gives up once the total deadline has passed.
// Owner: the exchange's frame, on the task's lane; the timer's handler runs on the same lane, and finds
// through `state_->stopped` whether the exchange is still there.
class ExchangeDeadline {
 public:
  ExchangeDeadline(beast::tcp_stream& tcp, Clock::duration read, Clock::time_point head_deadline,
                   Clock::time_point total_deadline)
      : timer_(tcp.get_executor()), state_(std::make_shared<State>()) {
    state_->tcp = &tcp;
    state_->timer = &timer_;
    state_->read = read;
    state_->total_deadline = total_deadline;
    tcp.expires_never();
    arm(state_, head_deadline);
  }
  ~ExchangeDeadline() {
    state_->stopped = true;
    timer_.cancel();
  }
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

  // The head has arrived: from now on the body's limits hold.
  void body_started() {
    state_->in_body = true;
    progressed();
  }
  // Records that a piece of the body arrived and was worked on by now; false once that is past the total
  // deadline.
  bool progressed() {
    state_->progress = Clock::now();
    return state_->progress < state_->total_deadline;
  }
  // Whether the total deadline is still ahead.
  [[nodiscard]] bool in_time() const { return Clock::now() < state_->total_deadline; }
  [[nodiscard]] Clock::time_point total_deadline() const { return state_->total_deadline; }

 private:
  struct State {
    beast::tcp_stream* tcp = nullptr;
    asio::steady_timer* timer = nullptr;
    Clock::duration read{};
    Clock::time_point total_deadline;
    bool in_body = false;
    Clock::time_point progress;  // the latest piece of the body, or its start
    bool stopped = false;        // the exchange has gone: the pointers above are no longer valid
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    state->timer->expires_at(at);
    state->timer->async_wait([state](const error_code&) {
      if (state->stopped) return;
      if (state->in_body) {
        const auto next = std::min(state->progress + state->read, state->total_deadline);
        if (next > Clock::now()) return arm(state, next);
      }
      error_code ignored;
      state->tcp->socket().close(ignored);
    });
  }

  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// A kept connection of the task's lane, else a new one connected before `connect_deadline`; nothing
// when none came about. Connections outlive the task that opened them and serve later tasks of the same
// lane, whose io_context owns their sockets.
asio::awaitable<std::unique_ptr<Connection>> open_connection(const GatewayConfiguration& configuration,
                                                             Clock::time_point start,
                                                             Clock::time_point connect_deadline) {
  const asio::any_io_executor io = co_await asio::this_coro::executor;
  if (auto kept = configuration.client->pool().take(asio::query(io, asio::execution::context), start)) co_return kept;
  const GatewayPeer peer{configuration.origin, *configuration.tls_context, *configuration.resolver};
  auto stream = co_await connect_to_gateway(peer, io, connect_deadline);
  if (!stream) co_return nullptr;
  error_code ignored;
  stream->next_layer().socket().set_option(tcp::no_delay(true), ignored);
  // Synchronous reads on this socket answer "would block" instead of waiting (see read_held); the
  // asynchronous ones are the same either way. When this fails, read_held reads nothing.
  stream->next_layer().socket().non_blocking(true, ignored);
  co_return std::make_unique<Connection>(std::move(*stream));
}

// Reads into `into`, at once, what the TLS layer can give from bytes it has already received: a reply
// whose head and body arrived in one read leaves the body's record there. 0 with no error when it holds
// none, or when the socket is not set to answer "would block" (a synchronous read must never wait on a
// lane); 0 with "would block" when the bytes held are not a whole record and the socket has no more.
// Saves the pass through the lane's queue (and its poll of the reactor) that an asynchronous read which
// completes at once costs.
std::size_t read_held(TlsStream& stream, asio::mutable_buffer into, error_code& error) {
  error = {};
  if (!stream.next_layer().socket().non_blocking()) return 0;
  SSL* ssl = stream.native_handle();
  BIO* received = SSL_get_rbio(ssl);
  if (SSL_has_pending(ssl) != 1 && (received == nullptr || BIO_ctrl_pending(received) == 0)) return 0;
  return stream.read_some(into, error);
}

// The final reply head, read whole (at most kHeaderLimit bytes each) into a fresh `parser`. Interim
// replies (100 Continue sent unasked, 103 Early Hints, ...) carry no body and are skipped; all of them
// count against the head's time limit, which the caller set on the stream before sending. 101 Switching
// Protocols is not skipped: no switch was asked for, so it reaches the verdict as the reply. Every
// failure, the read limit included, is "gateway_unavailable".
asio::awaitable<Result<ReplyHead>> read_reply_head(ExchangeStream& stream, beast::flat_buffer& buffer,
                                                   std::optional<Parser>& parser) {
  for (;;) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);  // the cap depends on the status; it is applied once the head is known
    auto [error, bytes] = co_await http::async_read_header(stream, buffer, *parser, kAwait);
    if (error) co_return fail(Code::gateway_unavailable);
    const unsigned status = parser->get().result_int();
    if (status < 100 || status > 199 || status == 101) break;
  }
  const auto& fields = parser->get().base();
  const auto first = [&fields](http::field name) -> std::optional<std::string_view> {
    const auto found = fields.find(name);
    if (found == fields.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
  };
  ReplyHead head;
  head.status = parser->get().result_int();
  if (const auto declared = parser->content_length()) head.declared_length = *declared;
  head.retry_after = first(http::field::retry_after);
  head.content_type = first(http::field::content_type);
  co_return head;
}

// Reads the rest of the body into `sink`, piece by piece. Nothing when the body is complete, else the
// code ("response_too_large" past the cap, "gateway_unavailable" for a broken read or a limit, the
// total limit running out while the sink works on a piece included).
// Each pass parses what one read brought (http::async_read would go on until the sink's room is full
// or the body ends, and a slow body would look stalled meanwhile), so every piece counts as progress
// the moment it arrives. The cap is the sink's count, exact for every framing.
template <typename Sink>
asio::awaitable<std::optional<Code>> read_parsed_body(ExchangeStream& stream, beast::flat_buffer& buffer,
                                                      Parser& parser, Sink& sink, std::size_t cap,
                                                      ExchangeDeadline& deadline) {
  while (!parser.is_done()) {
    const std::span<char> room = sink.room();
    auto& body = parser.get().body();
    body.data = room.data();
    body.size = room.size();
    body.more = true;
    auto [read_error, consumed] = co_await http::async_read_some(stream, buffer, parser, kAwait);
    sink.commit(room.size() - parser.get().body().size);
    const bool in_time = deadline.progressed();
    if (read_error == http::error::body_limit || sink.size() > cap) co_return Code::response_too_large;
    if (read_error == http::error::need_buffer) read_error = {};
    if (read_error || !in_time) co_return Code::gateway_unavailable;
  }
  parser.get().body().data = nullptr;
  co_return std::nullopt;
}

// Reads a body of `length` bytes (a Content-Length within the cap) into `sink` straight from the TLS
// stream: first what came with the head, then piece by piece, never past the body's end (what follows
// it stays unread). The parser is left behind: it would copy every piece once more. Fails as
// read_parsed_body does.
template <typename Sink>
asio::awaitable<std::optional<Code>> read_sized_body(ExchangeStream& stream, beast::flat_buffer& buffer,
                                                     std::uint64_t length, Sink& sink, ExchangeDeadline& deadline) {
  std::uint64_t left = length;
  while (left > 0 && buffer.size() > 0) {
    const std::span<char> room = sink.room();
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>({room.size(), buffer.size(), left}));
    std::copy_n(static_cast<const char*>(buffer.data().data()), piece, room.data());
    buffer.consume(piece);
    sink.commit(piece);
    left -= piece;
    if (!deadline.progressed()) co_return Code::gateway_unavailable;
  }
  bool first = true;
  while (left > 0) {
    const std::span<char> room = sink.room();
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), left));
    const asio::mutable_buffer into(room.data(), wanted);
    // The first piece may have come in the same read as the head. Only the first: reading on at once
    // while bytes keep arriving would keep the lane from everything else it serves.
    error_code read_error;
    std::size_t read = std::exchange(first, false) ? read_held(stream.wrapped(), into, read_error) : 0;
    if (read == 0 && (!read_error || read_error == asio::error::would_block)) {
      std::tie(read_error, read) = co_await stream.async_read_some(into, kAwait);
    }
    sink.commit(read);
    left -= read;
    if (read_error && left > 0) co_return Code::gateway_unavailable;
    if (!deadline.progressed()) co_return Code::gateway_unavailable;
  }
  co_return std::nullopt;
}

// The body of a reply whose head `parser` holds, into `sink`: read straight when its length is declared,
// through the parser otherwise (chunked, or until the connection closes).
template <typename Sink>
asio::awaitable<std::optional<Code>> read_body(ExchangeStream& stream, beast::flat_buffer& buffer, Parser& parser,
                                               Sink& sink, std::size_t cap, ExchangeDeadline& deadline) {
  if (parser.is_done()) co_return std::nullopt;
  if (const auto length = parser.content_length(); length && !parser.chunked()) {
    co_return co_await read_sized_body(stream, buffer, *length, sink, deadline);
  }
  co_return co_await read_parsed_body(stream, buffer, parser, sink, cap, deadline);
}

// A reply read completely leaves its connection for the next exchange, unless the gateway ends it or
// sent more than the reply.
void keep_connection(const GatewayConfiguration& configuration, std::unique_ptr<Connection> connection,
                     const Parser& parser) {
  if (!parser.keep_alive() || connection->buffer.size() != 0) return;
  configuration.client->pool().put(std::move(connection), Clock::now());
}

// One exchange with a slot held: connection, request, reply head, body, mapping.
asio::awaitable<Result<GatewayReply>> run_exchange(const GatewayConfiguration& configuration, const std::string& head,
                                                   std::optional<std::span<const std::byte>> body, ResponseKind kind,
                                                   std::optional<std::span<const std::string_view>> body_as_text,
                                                   const asio::any_io_executor& helpers, const MemoryMapper& memory) {
  const ExchangeTimings& timings = configuration.client->timings();
  const auto start = Clock::now();
  const auto total_deadline = start + timings.total;
  const auto head_deadline = std::min(start + timings.read, total_deadline);

  std::unique_ptr<Connection> connection =
      co_await open_connection(configuration, start, std::min(start + timings.connect, head_deadline));
  if (!connection) co_return fail(Code::gateway_unreachable);

  // Sending. From here on the request may have reached the gateway. The deadline ends before the
  // connection is kept for another exchange (it is declared after it).
  ExchangeDeadline deadline(connection->tcp(), timings.read, head_deadline, total_deadline);
  ExchangeStream stream(connection->stream);
  std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::const_buffer()};
  if (body) request[1] = asio::buffer(body->data(), body->size());
  auto [write_error, written] = co_await asio::async_write(stream, request, kAwait);
  if (write_error) co_return fail(Code::gateway_unavailable);

  std::optional<Parser> reply;
  auto reply_head = co_await read_reply_head(stream, connection->buffer, reply);
  if (!reply_head) co_return fail(reply_head.error());
  auto plan = check_reply_head(kind, *reply_head);
  if (!plan) co_return fail(plan.error());
  Parser& parser = *reply;
  // Chunk sizes are held to the cap as they are announced, each counted once. A body that ends with the
  // connection is held to it by the sink alone: the parser would count the bytes it holds against its
  // limit again on every pass that the sink's room cannot take whole, and refuse a body below the cap.
  if (parser.chunked()) parser.body_limit(plan->cap);
  deadline.body_started();

  // The body. A binary success is encoded as it arrives; every other body is kept as bytes. Whatever is
  // done with it must be done by the total deadline, or the exchange fails as a slow body does.
  const auto declared = reply_head->declared_length;
  json::value reply_body;
  if (plan->encode_as_binary && body_as_text) {
    // On its way to the page: written as the payload's text while it arrives, the encoding beside the
    // reading. A sized body needs room for its own length only.
    const std::size_t most = declared && !parser.chunked() ? static_cast<std::size_t>(*declared) : plan->cap;
    Base64TextBody text(plan->cap, most, canonical_content_type(plan->media_type).value_or(kOctetStream), helpers,
                        memory);
    if (!text.held()) co_return fail(Code::gateway_unavailable);  // the system refused its memory
    auto failed = co_await read_body(stream, connection->buffer, parser, text, plan->cap, deadline);
    if (failed) co_return fail(*failed);
    // The helpers may still be encoding; they have until the total deadline, as the reading had.
    auto finished = co_await async::race(text.finish(), async::sleep_until(deadline.total_deadline()));
    if (finished.index() == 1) co_return fail(Code::gateway_unavailable);
    auto& written = std::get<0>(finished);
    if (!written) co_return fail(written.error());
    keep_connection(configuration, std::move(connection), parser);
    co_return GatewayReply{static_cast<std::uint16_t>(reply_head->status), nullptr,
                           std::make_shared<JsonText>(std::move(*written))};
  }
  if (plan->encode_as_binary) {
    Base64Body text(plan->cap);
    if (declared) text.reserve(static_cast<std::size_t>(*declared));
    auto failed = co_await read_body(stream, connection->buffer, parser, text, plan->cap, deadline);
    if (failed) co_return fail(*failed);
    reply_body = binary_payload_value(text.finish(), plan->media_type);
    if (!deadline.in_time()) co_return fail(Code::gateway_unavailable);
  } else if (body_as_text && kind == ResponseKind::json && reply_head->status >= 200 && reply_head->status <= 299) {
    // Checked and written for the page while it arrives: no value is built.
    JsonTextBody text(plan->cap, *body_as_text, memory);
    if (declared && !parser.chunked()) text.reserve(static_cast<std::size_t>(*declared));
    auto failed = co_await read_body(stream, connection->buffer, parser, text, plan->cap, deadline);
    if (failed) co_return fail(*failed);
    auto written = text.finish();
    if (!deadline.in_time()) co_return fail(Code::gateway_unavailable);
    keep_connection(configuration, std::move(connection), parser);
    if (!written) co_return fail(written.error());
    co_return GatewayReply{static_cast<std::uint16_t>(reply_head->status), nullptr,
                           std::make_shared<JsonText>(std::move(*written))};
  } else {
    BodyBuffer bytes(plan->cap);
    if (declared) bytes.reserve(static_cast<std::size_t>(*declared));
    auto failed = co_await read_body(stream, connection->buffer, parser, bytes, plan->cap, deadline);
    if (failed) co_return fail(*failed);
    auto built = build_reply_body(kind, *plan, reply_head->status, bytes.view());
    if (!deadline.in_time()) co_return fail(Code::gateway_unavailable);
    if (!built) {
      keep_connection(configuration, std::move(connection), parser);
      co_return fail(built.error());
    }
    reply_body = std::move(*built);
  }
  keep_connection(configuration, std::move(connection), parser);
  co_return GatewayReply{static_cast<std::uint16_t>(reply_head->status), std::move(reply_body)};
}

}  // namespace

// ---- public interface -------------------------------------------------------------------------------

json::value write_gateway_reply(GatewayReply reply) {
  json::object object;
  object["status"] = reply.status;
  if (reply.body_text) {
    auto parsed = parse_json(reply.body_text->view());
    object["body"] = parsed ? std::move(*parsed) : json::value(nullptr);
  } else {
    object["body"] = std::move(reply.body);
  }
  return object;
}

JsonText write_gateway_reply_text(GatewayReply reply) {
  const std::string head = R"({"status":)" + std::to_string(reply.status) + R"(,"body":)";
  if (!reply.body_text) {
    std::string text = head;
    write_json(text, reply.body, JsonKeyOrder::stored);
    text += '}';
    return JsonText(text);
  }
  JsonText text = reply.body_text.use_count() == 1 ? std::move(*reply.body_text) : JsonText(reply.body_text->view());
  text.prepend(head);
  text.append('}');
  return text;
}

asio::awaitable<Result<GatewayReply>> exchange_gateway_request(
    const GatewayConfiguration& configuration, HttpRequest request, ResponseKind kind,
    std::optional<std::span<const std::string_view>> body_as_text, asio::any_io_executor helpers,
    const MemoryMapper& memory) {
  if (!configuration.request_slots || !configuration.client || !configuration.tls_context ||
      !configuration.resolver) {
    co_return fail(Code::internal_error);
  }
  std::string no_secret;
  const WipeOnExit wipe_authorization(request.authorization ? *request.authorization : no_secret);
  auto head = write_request_head(configuration.origin, request);
  if (!head) co_return fail(Code::internal_error);
  const WipeOnExit wipe_head(*head);
  // The slot is held until this coroutine ends, however it ends.
  auto slot = co_await configuration.request_slots->acquire(configuration.client->timings().slot_wait);
  if (!slot) co_return fail(Code::gateway_busy);
  co_return co_await run_exchange(configuration, *head, request.body, kind, body_as_text, helpers, memory);
}

asio::awaitable<Result<GatewayReply>> send_gateway_request(const GatewayConfiguration& configuration,
                                                           const PreparedRequest& prepared,
                                                           std::optional<std::string> access_token) {
  std::string token = std::move(access_token).value_or(std::string());
  const WipeOnExit wipe_token(token);
  // Parsed once: the origin check and the request target read the same URL.
  const auto url = parse_absolute_url(prepared.url);
  if (!url || !same_gateway_origin(configuration.origin, *url)) co_return fail(Code::gateway_origin_denied);

  const OperationSpec& spec = operation_spec(prepared.operation);
  HttpRequest request;
  request.method = prepared.method;
  request.target = url->path;
  if (url->query) request.target += "?" + *url->query;
  if (!spec.accept.empty()) request.accept = spec.accept;
  if (access_token) request.authorization = "Bearer " + token;
  if (spec.sends_origin_header) request.origin = gateway_origin_header(configuration.origin);
  if (prepared.body) {
    request.content_type = prepared.content_type;
    request.body = std::span<const std::byte>(*prepared.body);
  }
  co_return co_await exchange_gateway_request(configuration, std::move(request), response_kind(prepared.operation),
                                              prepared.body_as_text, prepared.text_helpers,
                                              prepared.text_memory != nullptr ? *prepared.text_memory
                                                                              : system_memory_mapper());
}

asio::awaitable<Result<GatewayReply>> call_auth_endpoint(const GatewayConfiguration& configuration,
                                                         AuthEndpoint endpoint, std::string refresh_token) {
  const WipeOnExit wipe_token(refresh_token);
  json::object payload;
  payload["refresh_token"] = refresh_token;
  std::string body = serialize_compact(payload);
  const WipeOnExit wipe_body(body);
  if (auto* text = payload["refresh_token"].if_string(); text != nullptr && !text->empty()) {
    wipe_secret(text->data(), text->size());
  }

  HttpRequest request;
  request.method = HttpMethod::post;
  request.target = endpoint == AuthEndpoint::refresh ? "/v1/auth/refresh" : "/v1/auth/logout";
  request.content_type = std::string(kJsonContentType);
  request.body = byte_view(body);
  co_return co_await exchange_gateway_request(configuration, std::move(request), ResponseKind::json);
}

}  // namespace kivra::gateway
