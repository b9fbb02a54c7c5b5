#include "gateway/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <string>

namespace kivra::gateway {
namespace {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};

// OpenSSL leaves the reasons of a failure on this thread's error queue; nothing here reports them, and
// a stale entry would confuse the next caller that inspects the queue.
template <typename T>
T discard_errors(T value) {
  ERR_clear_error();
  return value;
}

}  // namespace

void X509Free::operator()(X509* certificate) const noexcept { X509_free(certificate); }

Result<X509Ptr> parse_pem_certificate(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return fail(Code::gateway_configuration_invalid);
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return discard_errors(fail(Code::gateway_configuration_invalid));
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) return discard_errors(fail(Code::gateway_configuration_invalid));
  return certificate;
}

Result<std::shared_ptr<SSL_CTX>> build_tls_context(const X509* trust_anchor) {
  constexpr auto failed = Code::gateway_configuration_invalid;
  std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
  if (!context) return discard_errors(fail(failed));
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) return discard_errors(fail(failed));
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);

  if (trust_anchor == nullptr) {
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1) return discard_errors(fail(failed));
  } else {
    // A store holding only the configured certificate. Partial chains let a chain end at it even when
    // it is not self-signed; every accepted chain then contains it.
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) return discard_errors(fail(failed));
    if (X509_STORE_add_cert(store.get(), const_cast<X509*>(trust_anchor)) != 1) return discard_errors(fail(failed));
    if (X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1) return discard_errors(fail(failed));
    SSL_CTX_set_cert_store(context.get(), store.release());  // the context owns the store now
  }
  return std::shared_ptr<SSL_CTX>(context.release(), ContextFree{});
}

Result<void> prepare_tls_connection(SSL* ssl, const GatewayOrigin& origin) {
  std::string name(bare_host(origin));
  if (host_kind(origin) != HostKind::domain) {
    // IP literals are checked against the certificate's IP addresses and are never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return discard_errors(fail(Code::internal_error));
    }
    return {};
  }
  // "example.com." and "example.com" name the same host; SNI and certificates carry the name without
  // the final dot.
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1) return discard_errors(fail(Code::internal_error));
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return discard_errors(fail(Code::internal_error));
  return {};
}

}  // namespace kivra::gateway
