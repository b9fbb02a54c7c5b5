// One WebSocket link (RFC 6455) to the gateway's realtime endpoint over TLS, as the realtime connection
// loop uses it: connect with one extra upgrade header, read the next item, close by dropping.
//
// Promises:
// - TLS with the gateway's client context (the same trust rule as HTTPS) and the host-name or IP check
//   of `prepare_tls_connection` on every connection. TCP_NODELAY is not set.
// - The upgrade is the standard client handshake (GET of the endpoint's target with Host, Connection,
//   Upgrade, Sec-WebSocket-Version 13 and a fresh Sec-WebSocket-Key; 101 with the matching accept
//   value required) plus the `Authorization` field given; no subprotocol, no User-Agent. A 401 answer
//   is reported as such; every other failure is one kind.
// - Messages and frames of at most 32 MiB are read (a larger one fails the link); the write buffer is
//   128 KiB. A ping is answered with a pong carrying its payload; the client sends nothing else.
// - `next()` may be cancelled (a lost race) without harm: the read it started goes on and its result is
//   the next call's. Reading runs ahead of the caller while fewer than 64 items and 1 MiB of text wait
//   to be handed out (plus the one message being read), so a burst is handed out without a wait per
//   message.
// - `next_within()` bounds the wait for the next item without a racing branch: the read goes on after
//   the limit passed, and its result is the next call's.
// - Dropping the socket closes the TCP connection at once, without a closing handshake.
// - connect() ends at its deadline: name resolution, TCP, TLS and the upgrade together. Once connected
//   no limit is built in: the caller bounds each next().
// Every member runs on the calling task's lane: connect() binds the socket to the coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "gateway/configuration.h"

namespace kivra::integrations {

inline constexpr std::size_t kRealtimeMaxMessageBytes = 33554432;  // 32 MiB, message and frame
inline constexpr std::size_t kRealtimeWriteBufferBytes = 131072;    // 128 KiB
// How far reading runs ahead of the caller: it pauses once this many items, or at least this much
// text, wait to be handed out, and goes on when the caller takes one.
inline constexpr std::size_t kRealtimeReadAheadItems = 64;
inline constexpr std::size_t kRealtimeReadAheadBytes = 1048576;  // 1 MiB of text

enum class ConnectFailure {
  unauthorized,  // the upgrade was answered with HTTP status 401
  failed,        // name resolution, TCP, TLS, another status, a protocol error
};

// One thing read from the link.
struct SocketItem {
  enum class Kind {
    text,    // a text message; `text` holds it
    binary,  // a binary message (dropped by the reader's user)
    ping,    // a ping arrived (its pong has been written)
    pong,    // a pong arrived
    closed,  // the service sent a close frame, or ended the stream
    failed,  // a socket or protocol error, a message over 32 MiB, a failed pong write
  };
  Kind kind = Kind::failed;
  std::string text;
};

class RealtimeSocket {
 public:
  struct Impl;

  explicit RealtimeSocket(std::shared_ptr<Impl> impl);
  ~RealtimeSocket();
  RealtimeSocket(RealtimeSocket&&) noexcept;
  RealtimeSocket& operator=(RealtimeSocket&&) noexcept;
  RealtimeSocket(const RealtimeSocket&) = delete;
  RealtimeSocket& operator=(const RealtimeSocket&) = delete;

  // Connects to the endpoint (gateway/connector.h) and completes the upgrade with "Authorization:
  // <authorization>", all before `deadline`. The caller has checked that `authorization` is a valid
  // field value.
  [[nodiscard]] static boost::asio::awaitable<std::expected<RealtimeSocket, ConnectFailure>> connect(
      const gateway::RealtimeEndpoint& endpoint, std::string authorization,
      std::chrono::steady_clock::time_point deadline);

  // The next item. After `closed` or `failed` every further call answers `failed` at once.
  [[nodiscard]] boost::asio::awaitable<SocketItem> next();
  // The next item, or nothing when none arrived within `limit` from the call. Waits for the next item
  // without a racing branch; the link's own timer follows the latest call's deadline and is armed again
  // only when it fires before it, so an arriving item costs no timer work: no race and no exception on
  // the way of a message. Cancelling the call throws operation_aborted, like next().
  [[nodiscard]] boost::asio::awaitable<std::optional<SocketItem>> next_within(std::chrono::steady_clock::duration limit);
  // The next item if one has already arrived; never waits.
  [[nodiscard]] std::optional<SocketItem> try_next();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivra::integrations
