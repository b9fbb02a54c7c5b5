#include "gateway/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/post.hpp>
#include <atomic>
#include <climits>
#include <mutex>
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

// The marker a context with the system's trust carries in its extra data, at `system_trust_index()`.
constexpr char kSystemTrustMark = 1;

// The extra-data slot of client contexts that marks the system's trust; -1 when OpenSSL gave none.
int system_trust_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The process's one system store. `store` is written once, inside `once`; every reader goes through
// `once` first (std::call_once), which orders the write before the read and makes a reader that comes
// while the store is being read wait for it.
struct SystemTrust {
  std::once_flag once;
  X509_STORE* store = nullptr;
  std::atomic<bool> job_started{false};
};

SystemTrust& system_trust() {
  static SystemTrust trust;  // the store it holds is never freed: connections use it until the process ends
  return trust;
}

// What SSL_CTX_set_default_verify_paths does to a context's own store, done to a store of its own.
X509_STORE* read_system_trust() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return discard_errors(nullptr);
  if (X509_STORE_set_default_paths(store) != 1) {
    X509_STORE_free(store);
    return discard_errors(nullptr);
  }
  // A default place that does not exist leaves an entry on the queue although the call succeeds.
  return discard_errors(store);
}

}  // namespace

void start_loading_system_trust(const boost::asio::any_io_executor& blocking) {
  if (system_trust().job_started.exchange(true)) return;
  boost::asio::post(blocking, [] { static_cast<void>(system_trust_store()); });
}

X509_STORE* system_trust_store() {
  SystemTrust& trust = system_trust();
  std::call_once(trust.once, [&trust] { trust.store = read_system_trust(); });
  return trust.store;
}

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
    // The system's store is not read here: each connection is given it when it is prepared.
    const int index = system_trust_index();
    if (index < 0) return discard_errors(fail(failed));
    if (SSL_CTX_set_ex_data(context.get(), index, const_cast<char*>(&kSystemTrustMark)) != 1) {
      return discard_errors(fail(failed));
    }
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
  const SSL_CTX* context = SSL_get_SSL_CTX(ssl);
  const int index = system_trust_index();
  if (context != nullptr && index >= 0 && SSL_CTX_get_ex_data(context, index) == &kSystemTrustMark) {
    // The connection verifies its peer against this store in place of the context's empty one.
    X509_STORE* store = system_trust_store();
    if (store == nullptr || SSL_set1_verify_cert_store(ssl, store) != 1) {
      return discard_errors(fail(Code::internal_error));
    }
  }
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
