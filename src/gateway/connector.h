// The one way a connection to the gateway comes about, for the HTTPS exchange and the realtime link
// alike: the host name resolved (an IP literal is used as it stands), TCP to each address in turn, then
// TLS 1.2 or newer under the configured trust rule, with SNI for a host name and the certificate checked
// against the host name or IP address (`prepare_tls_connection`).
//
// Promises:
// - One deadline bounds all of it, over every address: when it passes, the step that runs (the lookup,
//   a TCP attempt, the handshake) ends and the connect fails; no further address is tried.
// - Abandoning it (cancelling the awaiting coroutine) ends every step at once, the lookup included
//   (its late answer is dropped, see name_resolver.h).
// - Every failure is "gateway_unreachable"; nothing is kept of a failed attempt.
// - The returned stream still carries the deadline as its expiry (`tcp_stream::expires_at`): a caller
//   that goes on under the same deadline (the realtime upgrade) keeps it, any other sets its own.
// TCP_NODELAY is left as the system sets it (off); the caller decides.
#pragma once

#include <openssl/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>

#include "base/result.h"
#include "gateway/name_resolver.h"
#include "gateway/origin.h"

namespace kivra::gateway {

// A TLS connection to the gateway over a TCP stream with Beast's time limits.
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// Where to connect and how to trust the peer. Every member must outlive the connect.
struct GatewayPeer {
  const GatewayOrigin& origin;    // host and port; the name the certificate must carry
  SSL_CTX& tls_context;           // the client context of the gateway configuration (tls.h)
  const NameResolver& resolver;   // used for host names only
};

// Connects to `peer` before `deadline`. The stream's socket belongs to `executor` (completions of the
// awaiting coroutine still run on its own executor).
[[nodiscard]] boost::asio::awaitable<Result<TlsStream>> connect_to_gateway(
    const GatewayPeer& peer, boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point deadline);

}  // namespace kivra::gateway
