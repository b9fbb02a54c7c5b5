// A throw-away public key infrastructure for tests, generated with OpenSSL when asked (EC P-256 keys,
// SHA-256 signatures, valid from an hour ago for 30 days). Nothing is read from or written to disk.
// Names: servers carry DNS "localhost" and IP addresses 127.0.0.1 and ::1; the wrong-name server
// carries only "wrong-name.invalid". Generation failures throw std::runtime_error (tests only).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace kivra::test {

struct TestIdentity {
  std::string certificate_pem;  // this certificate alone
  std::string chain_pem;        // this certificate, then the intermediates above it (never the root)
  std::string private_key_pem;  // PKCS#8, unencrypted
};

struct TestPki {
  TestIdentity ca;                       // self-signed root
  TestIdentity intermediate;             // CA issued by `ca`
  TestIdentity server;                   // localhost, 127.0.0.1, ::1; issued by `ca`
  TestIdentity server_via_intermediate;  // same names; issued by `intermediate`
  TestIdentity wrong_name;               // "wrong-name.invalid"; issued by `ca`
  TestIdentity other_ca;                 // a second, unrelated self-signed root
  TestIdentity other_server;             // localhost, 127.0.0.1, ::1; issued by `other_ca`
};

// A fresh set of keys and certificates.
[[nodiscard]] TestPki generate_test_pki();

// One set generated on first use and shared, read-only, by every test of the process.
[[nodiscard]] const TestPki& shared_test_pki();

// A TLS server context (TLS 1.2 or newer) presenting `identity`'s chain and key.
[[nodiscard]] std::shared_ptr<SSL_CTX> make_server_context(const TestIdentity& identity);

}  // namespace kivra::test
