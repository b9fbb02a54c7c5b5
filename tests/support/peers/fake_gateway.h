// An in-process HTTPS gateway for tests: a server on 127.0.0.1 with an ephemeral port, presenting a
// certificate of the test PKI, answering scripted routes and recording every request that arrived.
//
// Scripts can delay or hold a reply until a gate is released, send the body in pieces, lie about or omit
// its length, use chunked framing or close-delimited framing, close the connection before the head,
// after the first piece or after the reply, and answer any status with any headers. Unscripted requests
// are answered 404 {"error":"not_found"}.
//
// The server runs on its own thread. Routes and recordings are guarded by one lock, so tests may add
// routes and read recordings while requests are in flight. Nothing here is used by the program itself.
//
// The realtime side (WebSocket upgrades on the same listener) is meant to plug in next to the HTTP
// routes; see `FakeGateway::Impl::serve` in fake_gateway.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/configuration.h"
#include "gateway/exchange.h"
#include "support/peers/test_pki.h"

namespace kivra::test {

// Holds scripted replies until released; once released it stays open. Thread-safe.
class Gate {
 public:
  Gate() = default;
  void release();
  [[nodiscard]] bool is_open() const;

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

struct RecordedRequest {
  std::string method;
  std::string target;                                       // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it, counting from 1

  // The value of the first header named `name` (ASCII case ignored), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::size_t header_count(std::string_view name) const;
  // The target without its query.
  [[nodiscard]] std::string path() const;
};

// How the body's end is announced.
enum class Framing {
  content_length,  // "Content-Length" (the real length unless `declared_length` says otherwise)
  chunked,         // "Transfer-Encoding: chunked", one chunk per piece
  until_close,     // no length: the body ends when the server closes (with a TLS close_notify)
  until_tcp_close, // no length: the server closes the TCP connection after the body, without close_notify
};

struct ScriptedReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, before the framing fields
  std::vector<std::string> pieces;                           // the body, written piece by piece
  Framing framing = Framing::content_length;
  std::optional<std::uint64_t> declared_length;  // a Content-Length to announce instead of the real one

  // Whole interim heads ("HTTP/1.1 100 Continue\r\n\r\n") written before the reply's own head, each
  // after `delay_before_each_interim`.
  std::vector<std::string> interim_heads;
  std::chrono::milliseconds delay_before_each_interim{0};

  std::chrono::milliseconds delay_before_head{0};
  std::chrono::milliseconds delay_between_pieces{0};
  std::shared_ptr<Gate> hold_before_head;         // the head waits until released
  std::shared_ptr<Gate> hold_after_first_piece;   // the rest of the body waits until released

  bool close_before_head = false;        // read the request, then close without answering
  bool close_after_first_piece = false;  // write the head and the first piece, then close
  bool keep_alive = true;                // false: "Connection: close", closed after the reply
  bool close_after_reply = false;        // closed after the reply without saying so

  // A reply with Content-Type "application/json" and `body` in one piece.
  [[nodiscard]] static ScriptedReply json(unsigned status, std::string body);
  // A reply with the given Content-Type (none when empty) and `body` in one piece.
  [[nodiscard]] static ScriptedReply bytes(unsigned status, std::string content_type, std::string body);
};

using RouteHandler = std::function<ScriptedReply(const RecordedRequest&)>;

class FakeGateway {
 public:
  struct Options {
    const TestIdentity* identity = nullptr;              // the certificate presented; default: the PKI's server
    std::shared_ptr<Gate> hold_before_handshake;          // TLS waits until released
  };

  FakeGateway();
  explicit FakeGateway(Options options);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string origin() const;

  // Answers requests with this method and path (query ignored). A later route for the same pair
  // replaces the earlier one.
  void route(std::string method, std::string path, ScriptedReply reply);
  void route(std::string method, std::string path, RouteHandler handler);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  [[nodiscard]] std::size_t connections_accepted() const;
  [[nodiscard]] std::size_t connections_closed() const;

  // Block the calling test until the count is reached; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_closed_connections(std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The gateway configuration start-up would build for `origin` with `anchor` as the configured
// certificate (without writing it to a file), and a client with the given time limits. Names are
// resolved by `resolver`, or by the system's when it is null.
[[nodiscard]] std::shared_ptr<const gateway::GatewayConfiguration> make_gateway_configuration(
    std::string_view origin, const TestIdentity& anchor, gateway::ExchangeTimings timings = {},
    std::shared_ptr<const gateway::NameResolver> resolver = nullptr);

// A plain TCP listener on 127.0.0.1 that accepts and counts connections but never says anything: a peer
// that stalls before TLS, and a trap for traffic that must not happen (a proxy).
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivra::test
