#include "gateway/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "gateway/configuration.h"
#include "support/fakes/temp_dir.h"
#include "support/peers/test_pki.h"

namespace kivra::gateway {
namespace {

namespace fs = std::filesystem;
using kivra::test::TestIdentity;

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

struct Outcome {
  bool connected = false;
  long verify_result = X509_V_OK;
  std::string server_name_seen;  // the SNI the server received
};

// One handshake over a socket pair: an OpenSSL server presenting `server` in a thread, and a client
// made from `client_context` and prepared for `origin` the way every gateway connection is.
Outcome handshake(const TestIdentity& server, SSL_CTX* client_context, const GatewayOrigin& origin) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE() << "socketpair";
  const UniqueFd client_fd(fds[0]);
  const UniqueFd server_fd(fds[1]);
  // A safety net only: a broken handshake then fails instead of hanging the suite.
  const timeval limit{30, 0};
  for (const int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  const auto server_context = kivra::test::make_server_context(server);
  Outcome outcome;
  std::thread server_thread([&] {
    const SslPtr ssl(SSL_new(server_context.get()));
    SSL_set_fd(ssl.get(), server_fd.get());
    if (SSL_accept(ssl.get()) == 1) {
      if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) outcome.server_name_seen = name;
    }
    ERR_clear_error();
  });

  const SslPtr ssl(SSL_new(client_context));
  EXPECT_TRUE(prepare_tls_connection(ssl.get(), origin).has_value());
  SSL_set_fd(ssl.get(), client_fd.get());
  outcome.connected = SSL_connect(ssl.get()) == 1;
  outcome.verify_result = SSL_get_verify_result(ssl.get());
  ERR_clear_error();
  // The server sees end of input and finishes, whatever state the client left the handshake in.
  ::shutdown(client_fd.get(), SHUT_WR);
  server_thread.join();
  return outcome;
}

class TlsTrust : public ::testing::Test {
 protected:
  // The configuration start-up would build, with `anchor` as the certificate file (none: system trust).
  std::shared_ptr<const GatewayConfiguration> configure(const GatewayOrigin& origin, const TestIdentity* anchor) {
    std::optional<fs::path> file;
    if (anchor != nullptr) {
      file = folder_ / "anchor.pem";
      std::ofstream(*file, std::ios::binary | std::ios::trunc) << anchor->certificate_pem;
    }
    auto configuration = build_gateway_client(origin, file);
    EXPECT_TRUE(configuration.has_value());
    return configuration ? *configuration : nullptr;
  }

  test::TempDir temp_;
  const fs::path& folder_ = temp_.path();
};

TEST_F(TlsTrust, ConfiguredCertificateIsTheOnlyAnchorAndNamesAreChecked) {
  const auto& pki = kivra::test::shared_test_pki();
  struct Case {
    std::string_view name;
    const TestIdentity& server;
    const TestIdentity* anchor;
    std::string_view origin;
    bool connects;
    std::string_view sni;
  };
  const Case cases[] = {
      {"issued by the configured CA, IPv4 origin", pki.server, &pki.ca, "https://127.0.0.1:8443", true, ""},
      {"issued by the configured CA, DNS origin", pki.server, &pki.ca, "https://localhost", true, "localhost"},
      {"DNS origin with a final dot", pki.server, &pki.ca, "https://localhost.", true, "localhost"},
      {"IPv6 origin", pki.server, &pki.ca, "https://[::1]:8443", true, ""},
      {"chain through an intermediate", pki.server_via_intermediate, &pki.ca, "https://localhost", true, "localhost"},
      {"the intermediate configured", pki.server_via_intermediate, &pki.intermediate, "https://localhost", true,
       "localhost"},
      {"the server's own certificate configured", pki.server, &pki.server, "https://127.0.0.1", true, ""},
      {"wrong name, DNS origin", pki.wrong_name, &pki.ca, "https://localhost", false, ""},
      {"wrong name, IPv4 origin", pki.wrong_name, &pki.ca, "https://127.0.0.1", false, ""},
      {"another address than the certificate's", pki.server, &pki.ca, "https://127.0.0.2", false, ""},
      {"issued by another CA", pki.other_server, &pki.ca, "https://localhost", false, ""},
      {"valid chain that misses the configured intermediate", pki.server, &pki.intermediate, "https://localhost", false,
       ""},
      {"system trust does not know the test CA", pki.server, nullptr, "https://localhost", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto origin = parse_gateway_origin(c.origin);
    ASSERT_TRUE(origin.has_value());
    const auto configuration = configure(*origin, c.anchor);
    ASSERT_NE(configuration, nullptr);
    const auto outcome = handshake(c.server, configuration->tls_context.get(), *origin);
    EXPECT_EQ(outcome.connected, c.connects);
    EXPECT_EQ(outcome.verify_result == X509_V_OK, c.connects) << X509_verify_cert_error_string(outcome.verify_result);
    if (c.connects) {
      EXPECT_EQ(outcome.server_name_seen, c.sni);
    }
  }
}

// The system's trust is read once per process (by the job started for it, or by a connection that asks
// first) from OpenSSL's default places (here SSL_CERT_FILE and SSL_CERT_DIR name the test CA and an
// empty folder); a context built for it parses nothing itself, and its connections verify against that
// store as strictly as before.
// Runs in a fresh process (threadsafe death-test style), since the store is read once per process.
TEST_F(TlsTrust, SystemTrustIsReadOnceByItsJobAndEveryConnectionVerifiesAgainstIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto& pki = kivra::test::shared_test_pki();
  const fs::path bundle = folder_ / "bundle.pem";
  std::ofstream(bundle, std::ios::binary | std::ios::trunc) << pki.ca.certificate_pem;
  const fs::path no_folder = folder_ / "certs";
  fs::create_directory(no_folder);
  EXPECT_EXIT(
      {
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        ::setenv("SSL_CERT_DIR", no_folder.c_str(), 1);
        int faults = 0;
        // Connections that ask while the job runs get the one store it reads.
        X509_STORE* asked[3] = {};
        {
          boost::asio::thread_pool blocking(1);
          start_loading_system_trust(blocking.get_executor());
          start_loading_system_trust(blocking.get_executor());
          std::thread readers[3];
          for (int i = 0; i < 3; ++i) readers[i] = std::thread([&asked, i] { asked[i] = system_trust_store(); });
          for (auto& reader : readers) reader.join();
          blocking.join();
        }
        // The one certificate of the bundle.
        X509_STORE* const store = system_trust_store();
        if (store == nullptr || sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) != 1) faults |= 1;
        for (X509_STORE* const other : asked) {
          if (other != store) faults |= 4;
        }
        const auto localhost = parse_gateway_origin("https://localhost");
        const auto configuration = configure(*localhost, nullptr);
        if (configuration == nullptr) std::_Exit(64);
        // Building the client read no bundle of its own.
        SSL_CTX* const context = configuration->tls_context.get();
        if (sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context))) != 0) faults |= 2;
        if (system_trust_store() != store) faults |= 4;
        if (!handshake(pki.server, context, *localhost).connected) faults |= 8;
        if (handshake(pki.other_server, context, *localhost).connected) faults |= 16;
        if (handshake(pki.wrong_name, context, *localhost).connected) faults |= 32;
        std::_Exit(faults);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TlsCertificate, ReadsTheFirstPemCertificateOnly) {
  const auto& pki = kivra::test::shared_test_pki();
  EXPECT_TRUE(parse_pem_certificate("intro\n" + pki.ca.certificate_pem + pki.other_ca.certificate_pem).has_value());
  for (const std::string_view text : {std::string_view{}, std::string_view{"-----BEGIN CERTIFICATE-----\n"},
                                      std::string_view{pki.ca.private_key_pem}}) {
    SCOPED_TRACE(text);
    const auto certificate = parse_pem_certificate(text);
    ASSERT_FALSE(certificate.has_value());
    EXPECT_EQ(certificate.error(), Code::gateway_configuration_invalid);
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace kivra::gateway
