// TLS for gateway connections (HTTPS and the realtime WebSocket alike), on OpenSSL.
// The client context demands TLS 1.2 or newer and a verified peer. Its trust is either the system's
// default store or, when the deployment configures a certificate, that one certificate alone: a server
// chain is accepted only when it ends at that certificate (which may be a root, an intermediate or the
// server's own self-signed certificate), so the system's roots no longer suffice.
// The server's name is checked per connection: `prepare_tls_connection` must run on every new SSL
// object before its handshake. OpenSSL does not check names by itself.
#pragma once

#include <openssl/types.h>

#include <boost/asio/any_io_executor.hpp>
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

// The system's trust store: the certificates of OpenSSL's default places (the CA bundle file and the
// hashed certificate folder, or the files SSL_CERT_FILE and SSL_CERT_DIR name), read once per process.
// Reading the bundle parses every certificate in it, which takes tens of milliseconds, so the program
// starts it early on a blocking thread (`start_loading_system_trust`); a connection that needs the
// store before that job has finished waits for it, and one that finds the job not started yet reads
// the store itself. Either way it is read once. The store is never changed after it is read and lives
// until the process ends.
// Starts reading the store on `blocking` (a pool whose jobs may block); does nothing after the first call.
void start_loading_system_trust(const boost::asio::any_io_executor& blocking);
// The store, read now when no one has read it yet; null when OpenSSL could not build it.
[[nodiscard]] X509_STORE* system_trust_store();

// Builds the client context shared by every gateway connection of the process: TLS 1.2 minimum,
// SSL_VERIFY_PEER, no renegotiation, no compression. Trust: `trust_anchor` alone when given (partial
// chains allowed, so the anchor need not be self-signed), else the system's store above, which
// `prepare_tls_connection` hands to each connection (the context's own store stays empty, so a
// connection not prepared verifies nothing and connects nowhere).
// The context is not changed after this returns, so any thread may create connections from it.
// Fails with gateway_configuration_invalid when OpenSSL cannot build it.
[[nodiscard]] Result<std::shared_ptr<SSL_CTX>> build_tls_context(const X509* trust_anchor);

// Prepares one connection to `origin`: for a domain it sends the name as SNI and requires the
// certificate to match it (no partial wildcards); for an IPv4 or IPv6 address it sends no SNI and
// requires the certificate to carry that address. A connection of a context with the system's trust
// is given the system's store (waiting for it while it is still being read). Fails with internal_error
// when OpenSSL refuses the name (for example a domain over 255 octets) or the system's store could not
// be read, in which case the connection must not be used.
[[nodiscard]] Result<void> prepare_tls_connection(SSL* ssl, const GatewayOrigin& origin);

}  // namespace kivra::gateway
