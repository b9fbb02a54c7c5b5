#include "clients.h"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/string.hpp>

#include <deque>

#include "base/json_parse.h"
#include "base/json_write.h"
#include "support/peers/test_pki.h"

namespace kivra::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Parses the body once, so `error`, `text` and `at` can read it later; when parsing fails, `json`
// keeps its default null value.
Answer answer_of(unsigned status, std::string content_type, std::string body,
                 std::vector<std::pair<std::string, std::string>> headers) {
  Answer answer;
  answer.status = status;
  answer.content_type = std::move(content_type);
  answer.body = std::move(body);
  answer.headers = std::move(headers);
  if (auto parsed = parse_json(answer.body)) answer.json = std::move(*parsed);
  return answer;
}

std::uint16_t port_of(const std::string& origin) {
  return static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

// With verify_peer, the TLS handshake fails unless the server's certificate chains to the shared
// test authority, which is the only authority added here.
void trust_test_authority(asio::ssl::context& context) {
  const auto& pem = shared_test_pki().ca.certificate_pem;
  context.add_certificate_authority(asio::buffer(pem));
  context.set_verify_mode(asio::ssl::verify_peer);
}

}  // namespace

// Gives "" when the body is not an object, has no `error`, or has a non-string one, so tests can
// expect "" on success.
std::string Answer::error() const {
  if (!json.is_object()) return "";
  const auto* error = json.as_object().if_contains("error");
  return error != nullptr && error->is_string() ? std::string(error->as_string()) : "";
}

// Same rule as `error`, for any key: "" when the body is not an object, or the key is absent or
// not a string.
std::string Answer::text(std::string_view key) const {
  const auto* value = json.is_object() ? json.as_object().if_contains(key) : nullptr;
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "";
}

// A linear, case-sensitive scan in received order; with duplicate names, the first one wins.
std::optional<std::string> Answer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Serializing a boost::json::string adds the quotes and escapes quotes, backslashes and control
// characters, so `a"b` becomes `"a\"b"`, ready to splice into a hand-written body.
std::string json_string(std::string_view text) { return serialize_compact(boost::json::string(text)); }

// The token is cleared first, so the login request itself goes out without an Authorization
// header.
Answer Client::sign_in(std::string_view identifier, std::string_view password) {
  token_.clear();
  Answer answer = post("/v1/auth/login", R"({"identifier":)" + json_string(identifier) + R"(,"password":)" +
                                             json_string(password) + "}");
  // A failed login has no such fields, so `text` gives "" and both tokens end up empty; later
  // requests then go out unauthenticated.
  token_ = answer.text("access_token");
  refresh_ = answer.text("refresh_token");
  return answer;
}

Answer Client::get(std::string_view target) { return send("GET", target, ""); }
Answer Client::del(std::string_view target) { return send("DELETE", target, ""); }
Answer Client::post(std::string_view target, std::string_view json) {
  // An empty `json` sends no body and no Content-Type, which `post`'s default argument relies on.
  if (json.empty()) return send("POST", target, "");
  return send("POST", target, std::string(json), {{"Content-Type", "application/json"}});
}
Answer Client::put(std::string_view target, std::string_view json) {
  return send("PUT", target, std::string(json), {{"Content-Type", "application/json"}});
}
Answer Client::patch(std::string_view target, std::string_view json) {
  return send("PATCH", target, std::string(json), {{"Content-Type", "application/json"}});
}

// Caller headers come first and Authorization is appended last, and only while a token is kept.
Answer Client::send(std::string_view method, std::string_view target, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers) {
  dev_gateway::HttpRequest request;
  request.method = method;
  request.target = target;
  request.headers = std::move(headers);
  if (!token_.empty()) request.headers.emplace_back("Authorization", "Bearer " + token_);
  request.body = std::move(body);
  // The gateway answers synchronously in this thread; nothing touches the network.
  dev_gateway::HttpReply reply = gateway_.handle(request);
  return answer_of(reply.status, reply.content_type, std::string(reply.body_text()), std::move(reply.headers));
}

// Each call gets its own io_context, TLS context and connection, so calls share no state. A failed
// connect or handshake returns a default Answer with status 0.
Answer raw_https(const std::string& origin, const std::string& raw) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  trust_test_authority(context);
  asio::ssl::stream<tcp::socket> stream(io, context);
  error_code ec;
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_of(origin)), ec);
  if (ec) return {};
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return {};
  // A write error is not checked here; the read below decides the outcome.
  asio::write(stream, asio::buffer(raw), ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Lets response bodies up to 64 MiB through before the parser fails.
  parser.body_limit(64 * 1024 * 1024);
  http::read(stream, buffer, parser, ec);
  // An error after the header was complete (for example, the connection closing mid-body) still
  // returns what was parsed; only a reply with no complete header becomes status 0.
  if (ec && !parser.is_header_done()) return {};
  auto response = parser.release();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : response) headers.emplace_back(field.name_string(), field.value());
  const auto type = response.find(http::field::content_type);
  return answer_of(response.result_int(), type == response.end() ? "" : std::string(type->value()),
                   std::move(response.body()), std::move(headers));
}

// Layers WebSocket over TLS over a Beast tcp_stream, all on one io_context. `buffer` holds one
// message at a time, `texts` queues messages until they are taken, and `reading_ended` records
// that a read failed.
struct TestLink::Impl {
  asio::io_context io;
  asio::ssl::context context{asio::ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws{io, context};
  beast::flat_buffer buffer;
  std::deque<std::string> texts;
  bool reading_ended = false;

  // Keeps exactly one read outstanding: each completed read queues the whole message, empties the
  // buffer, and starts the next. A close frame or a lost connection fails the read and ends the
  // chain. Handlers run only while a caller runs `io`.
  void read_next() {
    ws.async_read(buffer, [this](error_code ec, std::size_t) {
      if (ec) {
        reading_ended = true;
        return;
      }
      texts.push_back(beast::buffers_to_string(buffer.data()));
      // Without this, the next message would be appended to this one's bytes.
      buffer.consume(buffer.size());
      read_next();
    });
  }
};

TestLink::TestLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closes the TCP socket directly, without sending a WebSocket close frame; any error from closing
// is ignored.
TestLink::~TestLink() {
  error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

// `status` stays 0 when the TCP connect or TLS handshake fails. After the upgrade attempt it holds
// the HTTP status the server answered, even when the upgrade was refused.
std::unique_ptr<TestLink> TestLink::open(const std::string& origin, std::string_view token, unsigned& status) {
  status = 0;
  auto impl = std::make_unique<Impl>();
  trust_test_authority(impl->context);
  auto& transport = beast::get_lowest_layer(impl->ws);
  error_code ec;
  transport.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_of(origin)), ec);
  if (ec) return nullptr;
  impl->ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
  if (ec) return nullptr;
  // The decorator captures this string by value, because `token` is a view that may not outlive
  // `open`.
  const std::string authorization = token.empty() ? "" : "Bearer " + std::string(token);
  impl->ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
    if (!authorization.empty()) request.set(http::field::authorization, authorization);
  }));
  websocket::response_type response;
  impl->ws.handshake(response, "127.0.0.1", "/v1/ws", ec);
  // The status is taken before `ec` is checked, so a refused upgrade (for example, 401) still
  // reports it.
  status = response.result_int();
  if (ec) return nullptr;
  // The constructor is private, which is why `new` is used here instead of make_unique.
  std::unique_ptr<TestLink> link(new TestLink(std::move(impl)));
  // Beast answers pings itself; this callback only counts them and stamps the time each one was
  // read. It runs inside `io`, on whichever thread runs it.
  link->impl_->ws.control_callback([self = link.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    ++self->pings_;
    self->ping_times_.push_back(std::chrono::steady_clock::now());
  });
  // The first read starts only after the control callback is installed, so no ping is read
  // uncounted.
  link->impl_->read_next();
  return link;
}

// Runs one handler at a time until a text is queued, the reads have ended, or the deadline passes.
// `restart` is needed because a previous run that ran out of work leaves the context stopped.
std::optional<std::string> TestLink::next_text(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (impl_->texts.empty() && !impl_->reading_ended && std::chrono::steady_clock::now() < deadline) {
    impl_->io.restart();
    impl_->io.run_one_until(deadline);
  }
  // Texts queued before the end are still returned after `ended_` becomes true.
  ended_ = impl_->reading_ended;
  if (impl_->texts.empty()) return std::nullopt;
  std::string text = std::move(impl_->texts.front());
  impl_->texts.pop_front();
  return text;
}

// `poll` runs only handlers that are already ready; the loop repeats until none ran, and since
// each completed read queues another, this drains everything already received.
void TestLink::read_arrived() {
  impl_->io.restart();
  while (impl_->io.poll() > 0) {
  }
  ended_ = impl_->reading_ended;
}

// The interval is half-open, [from, to), so adjacent windows never count the same ping twice.
std::size_t TestLink::pings_read_between(std::chrono::steady_clock::time_point from,
                                         std::chrono::steady_clock::time_point to) const {
  return static_cast<std::size_t>(std::count_if(ping_times_.begin(), ping_times_.end(),
                                                [&](auto at) { return at >= from && at < to; }));
}

// Texts that are not JSON objects, or that have another `type`, are consumed and lost. All reads
// share one deadline, and the first empty `next_text` ends the search.
std::optional<boost::json::value> TestLink::next_event(std::string_view type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The remaining time is truncated to whole milliseconds; a remainder of 0 still returns a text
    // that is already queued.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto text = next_text(left);
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) continue;
    const auto* found = parsed->as_object().if_contains("type");
    if (found != nullptr && found->is_string() && found->as_string() == type) return std::move(*parsed);
  }
  return std::nullopt;
}

}  // namespace kivra::test
