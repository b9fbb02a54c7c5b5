#include "gateway/connector.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <utility>

#include "base/async/race.h"
#include "gateway/tls.h"

namespace kivra::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The addresses to try: the IP literal itself, or what the resolver answers before the deadline.
asio::awaitable<Result<Endpoints>> addresses_of(const GatewayPeer& peer, std::chrono::steady_clock::time_point deadline) {
  const std::string host(bare_host(peer.origin));
  const std::uint16_t port = effective_port(peer.origin);
  if (host_kind(peer.origin) != HostKind::domain) {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) co_return fail(Code::gateway_unreachable);
    co_return Endpoints{tcp::endpoint(address, port)};
  }
  auto lookup = peer.resolver.resolve(host, port);
  auto answered = co_await async::race(std::move(lookup), async::sleep_until(deadline));
  if (answered.index() == 1) co_return fail(Code::gateway_unreachable);
  co_return std::move(std::get<0>(answered));
}

}  // namespace

asio::awaitable<Result<TlsStream>> connect_to_gateway(const GatewayPeer& peer, asio::any_io_executor executor,
                                                      std::chrono::steady_clock::time_point deadline) {
  SSL* ssl = SSL_new(&peer.tls_context);
  if (ssl == nullptr) {
    ERR_clear_error();
    co_return fail(Code::gateway_unreachable);
  }
  TlsStream stream(beast::tcp_stream(std::move(executor)), ssl);  // the stream owns `ssl`
  if (!prepare_tls_connection(ssl, peer.origin)) co_return fail(Code::gateway_unreachable);

  auto endpoints = co_await addresses_of(peer, deadline);
  if (!endpoints) co_return fail(endpoints.error());

  // From here the stream's own expiry is the deadline: the range connect tries the addresses in turn
  // under it, and the handshake runs under what is left.
  beast::tcp_stream& tcp = stream.next_layer();
  tcp.expires_at(deadline);
  auto [connect_error, connected] = co_await tcp.async_connect(*endpoints, kAwait);
  if (connect_error) co_return fail(Code::gateway_unreachable);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (handshake_error) {
    ERR_clear_error();
    co_return fail(Code::gateway_unreachable);
  }
  co_return std::move(stream);
}

}  // namespace kivra::gateway
