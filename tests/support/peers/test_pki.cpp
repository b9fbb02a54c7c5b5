/*
 * Builds test certificates in memory with OpenSSL and turns them into TLS server contexts. `issue`
 * makes one certificate with its key and the PEM of any intermediates above it, signed by a given
 * issuer or by itself. `generate_test_pki` chains these calls from a root through an intermediate
 * to servers and keeps only PEM text; `shared_test_pki` caches that set. `make_server_context`
 * reads such PEM back into a context. Every OpenSSL failure goes through `require`, which throws.
 */
#include "support/peers/test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string_view>

namespace kivra::test {
namespace {

// One deleter with an overload per OpenSSL type, so `Owned<T>` frees any of these types with its
// matching free call.
struct Free {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
  void operator()(X509* p) const noexcept { X509_free(p); }
  void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const noexcept { BIO_free(p); }
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

void require(bool ok, std::string_view what) {
  if (ok) return;
  // ERR_get_error pops the oldest queued error; clearing the rest keeps stale errors out of the
  // message of a later `require`.
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error("test PKI: " + std::string(what) + ": " + reason);
}

// A certificate together with what is needed to issue others under it.
struct Issued {
  Owned<EVP_PKEY> key;
  Owned<X509> certificate;
  std::string chain_above;  // PEM of the intermediates between this certificate and its root
};

Owned<EVP_PKEY> new_key() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

std::string to_pem(X509* certificate) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer, so it is copied into the string before `bio` is
  // freed at return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // Null cipher and password write the key unencrypted, in the PKCS#8 PEM form
  // PEM_write_bio_PrivateKey uses.
  require(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  // The value is OpenSSL's extension config syntax, such as "critical,CA:TRUE"; the context
  // supplies the certificates that "hash" and "keyid" values are computed from.
  Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, context, nid, value));
  require(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "extension");
}

enum class Role { ca, server };

// Issues a certificate for `common_name` signed by `issuer`, or self-signed when `issuer` is null.
Issued issue(std::string_view common_name, Role role, const char* subject_alt_names, const Issued* issuer) {
  Issued result;
  result.key = new_key();
  result.certificate.reset(X509_new());
  X509* cert = result.certificate.get();
  require(cert != nullptr, "X509_new");
  require(X509_set_version(cert, X509_VERSION_3) == 1, "version");

  Owned<BIGNUM> serial(BN_new());
  // 64 random bits give each certificate its own serial with high likelihood; BN_RAND_TOP_ANY lets
  // the top bit be zero, so a serial may encode shorter.
  require(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr, "serial");
  // Offsets are seconds from now: -3600 is an hour back, and 30 * 24 * 3600 = 2,592,000 s is 30
  // days ahead.
  require(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "not before");
  require(X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600) != nullptr, "not after");

  X509_NAME* name = X509_get_subject_name(cert);
  require(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Kivra test PKI"), -1, -1, 0) == 1,
          "subject");
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(std::string(common_name).c_str()), -1,
                                     -1, 0) == 1,
          "subject");
  // With no issuer the certificate is self-signed: its issuer name is its own subject and its own
  // key signs it.
  X509* issuer_cert = issuer != nullptr ? issuer->certificate.get() : cert;
  EVP_PKEY* issuer_key = issuer != nullptr ? issuer->key.get() : result.key.get();
  require(X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)) == 1, "issuer");
  // The public key must be set before the extensions, because the subject key identifier "hash" is
  // computed from it.
  require(X509_set_pubkey(cert, result.key.get()) == 1, "public key");

  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer_cert, cert, nullptr, nullptr, 0);
  if (role == Role::ca) {
    add_extension(cert, &context, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, &context, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, &context, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, &context, NID_ext_key_usage, "serverAuth");
  }
  if (subject_alt_names != nullptr) add_extension(cert, &context, NID_subject_alt_name, subject_alt_names);
  add_extension(cert, &context, NID_subject_key_identifier, "hash");
  // "keyid:always" fails unless the issuer has a subject key identifier; every issuer made here
  // gets one at the line above.
  if (issuer != nullptr) add_extension(cert, &context, NID_authority_key_identifier, "keyid:always");

  // Signing comes after every name and extension is set, since any later change would not be
  // covered by the signature.
  require(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "signature");
  // The chain a server presents: itself, then what lies between it and the root.
  if (issuer != nullptr && X509_check_issued(issuer_cert, issuer_cert) != X509_V_OK) {
    result.chain_above = to_pem(issuer_cert) + issuer->chain_above;
  }
  return result;
}

// The key is written as PEM too; the `Issued` objects and their OpenSSL handles are freed by the
// caller, so only this text outlives them.
TestIdentity identity_of(const Issued& issued) {
  TestIdentity identity;
  identity.certificate_pem = to_pem(issued.certificate.get());
  identity.chain_pem = identity.certificate_pem + issued.chain_above;
  identity.private_key_pem = to_pem(issued.key.get());
  return identity;
}

// Subject alternative names in OpenSSL syntax; "IP:::1" is the prefix "IP:" followed by the IPv6
// loopback "::1".
constexpr const char* kServerNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

}  // namespace

// `root` and `intermediate` must stay alive while servers are issued under them, since `issue`
// reads their certificate and key.
TestPki generate_test_pki() {
  const Issued root = issue("Kivra Test Root CA", Role::ca, nullptr, nullptr);
  const Issued intermediate = issue("Kivra Test Intermediate CA", Role::ca, nullptr, &root);
  const Issued other_root = issue("Kivra Other Root CA", Role::ca, nullptr, nullptr);

  TestPki pki;
  pki.ca = identity_of(root);
  pki.intermediate = identity_of(intermediate);
  pki.server = identity_of(issue("localhost", Role::server, kServerNames, &root));
  pki.server_via_intermediate = identity_of(issue("localhost", Role::server, kServerNames, &intermediate));
  pki.wrong_name = identity_of(issue("wrong-name.invalid", Role::server, "DNS:wrong-name.invalid", &root));
  pki.other_ca = identity_of(other_root);
  pki.other_server = identity_of(issue("localhost", Role::server, kServerNames, &other_root));
  return pki;
}

const TestPki& shared_test_pki() {
  // A function-local static is initialised once even with concurrent callers; if generation
  // throws, the next call tries again.
  static const TestPki pki = generate_test_pki();
  return pki;
}

std::shared_ptr<SSL_CTX> make_server_context(const TestIdentity& identity) {
  Owned<SSL_CTX> context(SSL_CTX_new(TLS_server_method()));
  require(context != nullptr, "server context");
  require(SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) == 1, "server protocol");

  // The BIO reads `chain_pem` in place without copying, so `identity` must outlive the reads
  // below.
  Owned<BIO> chain(BIO_new_mem_buf(identity.chain_pem.data(), static_cast<int>(identity.chain_pem.size())));
  require(chain != nullptr, "chain buffer");
  // The first PEM block is the leaf, as `chain_pem` begins with the certificate itself.
  Owned<X509> leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
  require(leaf && SSL_CTX_use_certificate(context.get(), leaf.get()) == 1, "server certificate");
  // Each further block is an intermediate, added in the order the chain lists them; ownership
  // passes to the context, so `extra` is not wrapped in `Owned`.
  while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    require(SSL_CTX_add0_chain_cert(context.get(), extra) == 1, "server chain");  // the context takes it
  }
  ERR_clear_error();  // the loop ends on "no start line"

  Owned<BIO> key_bio(BIO_new_mem_buf(identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size())));
  Owned<EVP_PKEY> key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  require(key && SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1, "server key");
  // Confirms the loaded key belongs to the leaf certificate.
  require(SSL_CTX_check_private_key(context.get()) == 1, "server key match");
  // The deleter calls SSL_CTX_free when the last shared owner releases the context.
  return std::shared_ptr<SSL_CTX>(context.release(), Free{});
}

}  // namespace kivra::test
