// An in-process realtime endpoint for tests: a WebSocket server over TLS (the test PKI's server
// certificate by default) on 127.0.0.1 with an ephemeral port. It records every upgrade request's
// Authorization value, answers 401 to tokens it does not accept (or to the next N upgrades), can hold
// upgrades unanswered, and hands each accepted link to the test as a `RealtimePeer` that sends text and
// binary messages, pings, a close frame, or drops the connection on demand, and records the pongs and
// the client's disappearance.
//
// For whole-program benchmarks the server can also stand in for the rest of the gateway on the same
// listener (plain HTTP requests answered by a handler), send frames without Nagle's delay, report when
// each timed frame's write starts, and queue a long burst of frames in one hand-over.
//
// The server runs on its own thread; every member is safe from the test thread. Nothing here is used by
// the program itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/peers/test_pki.h"

namespace kivra::test {

// Called on the server's thread with the moment a frame's write starts (the bytes go to the socket then).
using WriteObserver = std::function<void(std::chrono::steady_clock::time_point)>;

// One accepted WebSocket link. Sends are queued and written in order.
class RealtimePeer {
 public:
  struct Impl;
  explicit RealtimePeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  void send_text(std::string text, WriteObserver on_write = {});
  // Every text queued in one hand-over, written one frame each in order; `on_first_write` is told when
  // the first frame's write starts.
  void send_texts(std::vector<std::string> texts, WriteObserver on_first_write = {});
  // The same frames, framed here and written many to one TLS record (up to 16 KiB of frames per write)
  // instead of one record and one socket write each: the bytes on the link are the same frames in the
  // same order, written as fast as a busy service's socket would carry them. For bursts that measure
  // the client, not this server's per-frame write cost.
  void send_texts_packed(std::vector<std::string> texts, WriteObserver on_first_write = {});
  void send_binary(std::string bytes);
  void ping(std::string payload);
  // A close frame (status 1000); the server keeps reading until the client goes.
  void close();
  // The TCP connection is closed at once, without a close frame.
  void drop();

  // The payloads of the pongs received so far, in order.
  [[nodiscard]] std::vector<std::string> pongs() const;
  bool wait_for_pongs(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Whether the client has closed or dropped the link (the server's read ended).
  [[nodiscard]] bool gone() const;
  bool wait_until_gone(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The upgrade request's Authorization value.
  [[nodiscard]] std::string authorization() const;
  // The upgrade request's header names, in arrival order (lower case).
  [[nodiscard]] std::vector<std::string> header_names() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// A plain HTTP request that reached the server (not a WebSocket upgrade), and the answer to it.
struct HttpExchange {
  std::string method;
  std::string target;
  std::string body;
};
struct HttpAnswer {
  unsigned status = 404;
  std::string json_body = R"({"error":"not_found"})";
};

class FakeRealtimeServer {
 public:
  struct Options {
    const TestIdentity* identity = nullptr;  // the certificate presented; default: the PKI's server
    // TCP_NODELAY on accepted links: each frame leaves at once instead of waiting for the last ACK.
    bool no_delay = false;
    // Answers plain HTTP requests on the same listener, one after another on a kept-alive connection
    // (runs on the server's thread). Empty: such a request is treated as a failed upgrade.
    std::function<HttpAnswer(const HttpExchange&)> http;
  };

  FakeRealtimeServer();
  explicit FakeRealtimeServer(Options options);
  ~FakeRealtimeServer();
  FakeRealtimeServer(const FakeRealtimeServer&) = delete;
  FakeRealtimeServer& operator=(const FakeRealtimeServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "https://127.0.0.1:<port>", the gateway origin whose realtime endpoint this is.
  [[nodiscard]] std::string origin() const;

  // Upgrades are accepted only with "Authorization: Bearer <token>" for one of `tokens`; an empty list
  // (the default) accepts any. Others are answered 401.
  void accept_tokens(std::vector<std::string> tokens);
  // The next `count` upgrades are answered 401 whatever they carry.
  void refuse_next(std::size_t count);
  // While held, upgrade requests are read and recorded but never answered.
  void hold_upgrades(bool hold);

  // The Authorization value of every upgrade request, in arrival order ("" when absent).
  [[nodiscard]] std::vector<std::string> upgrade_authorizations() const;
  [[nodiscard]] std::size_t upgrade_count() const;
  bool wait_for_upgrades(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The `index`-th accepted link (from 0), once it exists; nothing when `timeout` passed first.
  [[nodiscard]] std::shared_ptr<RealtimePeer> wait_for_peer(std::size_t index,
                                                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  [[nodiscard]] std::size_t peer_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivra::test
