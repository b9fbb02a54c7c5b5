// TLS for gateway connections (HTTPS and the realtime WebSocket alike), on OpenSSL.
// The client context demands TLS 1.2 or newer and a verified peer. Its trust is either the system's
// default store or, when the deployment configures a certificate, that one certificate alone: a server
// chain is accepted only when it ends at that certificate (which may be a root, an intermediate or the
// server's own self-signed certificate), so the system's roots no longer suffice.
// The server's name is checked per connection: `prepare_tls_connection` must run on every new SSL
// object before its handshake. OpenSSL does not check names by itself.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string_view>

#include "base/result.h"
#include "gateway/origin.h"

namespace kivra::gateway {

struct X509Free {
  void operator()(X509* certificate) const noexcept;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads the first PEM certificate ("-----BEGIN CERTIFICATE-----" block) in `pem`; text around it is
// ignored. Fails with gateway_configuration_invalid when there is none OpenSSL accepts.
[[nodiscard]] Result<X509Ptr> parse_pem_certificate(std::string_view pem);

// Builds the client context shared by every gateway connection of the process: TLS 1.2 minimum,
// SSL_VERIFY_PEER, no renegotiation, no compression. Trust: `trust_anchor` alone when given (partial
// chains allowed, so the anchor need not be self-signed), else the system's default store.
// The context is not changed after this returns, so any thread may create connections from it.
// Fails with gateway_configuration_invalid when OpenSSL cannot build it.
[[nodiscard]] Result<std::shared_ptr<SSL_CTX>> build_tls_context(const X509* trust_anchor);

// Prepares one connection to `origin`: for a domain it sends the name as SNI and requires the
// certificate to match it (no partial wildcards); for an IPv4 or IPv6 address it sends no SNI and
// requires the certificate to carry that address. Fails with internal_error when OpenSSL refuses the
// name (for example a domain over 255 octets), in which case the connection must not be used.
[[nodiscard]] Result<void> prepare_tls_connection(SSL* ssl, const GatewayOrigin& origin);

}  // namespace kivra::gateway
