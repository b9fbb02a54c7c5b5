/*
 * Checks how the gateway's settings are read and built: the origin from a file in a configuration
 * folder, or from a variable, or from the default; a client from an optional certificate file; and
 * the realtime endpoint derived from that client. The fixture gives each test a fresh temporary
 * folder, and `write` fills files in it with exact bytes and a chosen mode. `serialised` turns
 * both a success and a failure into one string, so each case can be checked with a single
 * comparison.
 */
#include "gateway/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "support/fakes/temp_dir.h"
#include "support/peers/test_pki.h"

namespace kivra::gateway {
namespace {

namespace fs = std::filesystem;

// A private (0700) folder standing in for the configuration folder; removed afterwards.
class GatewayConfigFolder : public ::testing::Test {
 protected:
  // Sets the mode with chmod after writing, so the result does not depend on the umask. It uses
  // EXPECT rather than ASSERT, so a failed chmod is recorded but the test goes on. The path is
  // returned so callers can keep it as a link target.
  fs::path write(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  fs::path origin_file() const { return folder_ / "gateway-origin"; }

  test::TempDir temp_;
  // This reference binds to `temp_`'s path. It is valid only because `temp_` is declared first,
  // and members are initialised in the order they are declared.
  const fs::path& folder_ = temp_.path();
};

std::string serialised(const Result<GatewayOrigin>& origin) {
  return origin ? gateway_origin_header(*origin) : std::string(code_text(origin.error()));
}

// ---- load_gateway_origin ---------------------------------------------------------------------------

TEST_F(GatewayConfigFolder, FileContentIsReadWithOneLineEndingRemoved) {
  struct Case {
    std::string_view content;
    std::string_view expected;
  };
  // One trailing "\n" or "\r\n" is stripped. A lone "\r", a second line ending, a leading space,
  // an empty file or a byte that is not UTF-8 is refused. A trailing slash is dropped, and a UTF-8
  // host comes back in its xn-- form.
  const Case cases[] = {
      {"https://file.example", "https://file.example"},
      {"https://file.example\r\n", "https://file.example"},
      {"https://file.example\n", "https://file.example"},
      {"https://file.example/\n", "https://file.example"},
      {"https://file.example\n\n", "gateway_configuration_invalid"},
      {"https://file.example\r", "gateway_configuration_invalid"},
      {"https://file.example\r\n\r\n", "gateway_configuration_invalid"},
      {"https://file.example\n\r\n", "gateway_configuration_invalid"},
      {" https://file.example\n", "gateway_configuration_invalid"},
      {"", "gateway_configuration_invalid"},
      {"\n", "gateway_configuration_invalid"},
      {"https://file.example\xFF\n", "gateway_configuration_invalid"},
      {"https://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84\n", "https://xn--e1afmkfd.xn--p1ai"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.content)));
    // Every case rewrites the same file. The ofstream truncates it, so no bytes from an earlier,
    // longer case remain.
    write(origin_file(), c.content);
    // The variable given here is valid, so every refusal shows that a file which is present
    // decides on its own.
    EXPECT_EQ(serialised(load_gateway_origin(folder_, "https://variable.example")), c.expected);
  }
}

TEST_F(GatewayConfigFolder, FileOf4096BytesIsReadAnd4097AreRefused) {
  // A valid origin padded with a path-free host of the needed length.
  const auto origin_of_length = [](std::size_t total) {
    const std::string prefix = "https://";
    std::string host;
    while (prefix.size() + host.size() < total) host += host.size() % 60 == 59 ? '.' : 'a';
    return prefix + host;
  };
  const auto at_limit = origin_of_length(4096);
  ASSERT_EQ(at_limit.size(), 4096u);
  write(origin_file(), at_limit);
  EXPECT_EQ(serialised(load_gateway_origin(folder_, std::nullopt)), at_limit);

  // 4095 bytes plus the newline make exactly 4096 bytes, so the limit counts the whole file, line
  // ending included.
  write(origin_file(), origin_of_length(4095) + "\n");
  EXPECT_TRUE(load_gateway_origin(folder_, std::nullopt).has_value());

  write(origin_file(), at_limit + "\n");  // 4097 bytes, the first line alone would be fine
  EXPECT_EQ(serialised(load_gateway_origin(folder_, std::nullopt)), "gateway_configuration_invalid");
}

TEST_F(GatewayConfigFolder, ExistingButRefusedFileNeverFallsBackToTheVariable) {
  const auto target = write(folder_ / "elsewhere", "https://file.example\n");
  struct Case {
    std::string_view name;
    std::function<void()> make;
  };
  // Each maker puts a different refused kind of entry at the origin file's path. The last one is a
  // regular file whose scheme is not https.
  const Case cases[] = {
      {"symbolic link to a valid file", [&] { fs::create_symlink(target, origin_file()); }},
      {"dangling symbolic link", [&] { fs::create_symlink(folder_ / "missing", origin_file()); }},
      {"folder", [&] { fs::create_directory(origin_file()); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(origin_file().c_str(), 0600), 0); }},
      {"group-writable file", [&] { write(origin_file(), "https://file.example", 0620); }},
      {"world-readable file", [&] { write(origin_file(), "https://file.example", 0604); }},
      {"unparsable origin", [&] { write(origin_file(), "http://file.example"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // The error_code overload keeps the first round, when nothing is there yet, from throwing. It
    // clears the previous case's link, folder or FIFO.
    fs::remove_all(origin_file(), ignored);
    c.make();
    // A FIFO without a writer would block a plain open; this must come back at once.
    EXPECT_EQ(serialised(load_gateway_origin(folder_, "https://variable.example")), "gateway_configuration_invalid");
  }
}

TEST_F(GatewayConfigFolder, FolderMustPassTheTrustRule) {
  write(origin_file(), "https://file.example");
  // A group-writable folder is refused even though its file is fine. Restoring 0700 below shows
  // that the folder's mode alone made the difference.
  ASSERT_EQ(::chmod(folder_.c_str(), 0720), 0);
  EXPECT_EQ(serialised(load_gateway_origin(folder_, std::nullopt)), "gateway_configuration_invalid");
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  EXPECT_EQ(serialised(load_gateway_origin(folder_, std::nullopt)), "https://file.example");

  // A configuration folder that is a symbolic link to a good folder is refused too.
  const auto link = folder_.string() + "-link";
  // The link is made beside the folder, not inside it. It is removed after the check even if the
  // check fails, because EXPECT does not return early.
  fs::create_directory_symlink(folder_, link);
  EXPECT_EQ(serialised(load_gateway_origin(link, std::nullopt)), "gateway_configuration_invalid");
  fs::remove(link);
}

TEST_F(GatewayConfigFolder, WithoutFileTheVariableThenTheDefaultDecides) {
  struct Case {
    std::string_view name;
    fs::path folder;
    std::optional<std::string> variable;
    std::string_view expected;
  };
  // The variable matters only when there is no file, and a missing folder counts as no file. A
  // variable that is present but empty is refused, not replaced by the default. Only std::nullopt
  // reaches the default. A port is kept and a trailing slash is dropped.
  const Case cases[] = {
      {"variable", folder_, "https://variable.example:8443/", "https://variable.example:8443"},
      {"missing folder", folder_ / "absent", "https://variable.example", "https://variable.example"},
      {"empty variable", folder_, "", "gateway_configuration_invalid"},
      {"variable with a line ending", folder_, "https://variable.example\n", "gateway_configuration_invalid"},
      {"variable not UTF-8", folder_, "https://variable.example\xC0", "gateway_configuration_invalid"},
      {"variable not https", folder_, "http://variable.example", "gateway_configuration_invalid"},
      {"absent variable", folder_, std::nullopt, kDefaultGatewayOrigin},
      {"absent variable, missing folder", folder_ / "absent", std::nullopt, kDefaultGatewayOrigin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialised(load_gateway_origin(c.folder, c.variable)), c.expected);
  }
}

TEST_F(GatewayConfigFolder, UnreadableAttributesAreNotAbsence) {
  // A regular file where a folder of the path should be: lstat fails with ENOTDIR, not ENOENT.
  const auto file = write(folder_ / "plain", "x");
  // The path runs through a regular file, so the failure is ENOTDIR rather than ENOENT. That is
  // refused instead of being treated as absence, even with a valid variable.
  EXPECT_EQ(serialised(load_gateway_origin(file / "configuration", "https://variable.example")), "gateway_configuration_invalid");
}

// ---- build_gateway_client ----------------------------------------------------------------------

TEST_F(GatewayConfigFolder, CertificateFileIsCheckedBeforeItIsTrusted) {
  const auto& pki = kivra::test::shared_test_pki();
  const auto origin = parse_gateway_origin("https://127.0.0.1:8443");
  ASSERT_TRUE(origin.has_value());
  // Pads the PEM with newlines up to `total`. It assumes `total` is at least the PEM's length,
  // since a smaller total would cut the certificate short.
  const auto padded = [&](std::size_t total) {
    std::string text = pki.ca.certificate_pem;
    text.resize(total, '\n');
    return text;
  };
  const auto good = write(folder_ / "ca.pem", pki.ca.certificate_pem);
  const auto bundle = write(folder_ / "bundle.pem", "comment line\n" + pki.ca.certificate_pem + pki.other_ca.certificate_pem);
  // 131072 bytes (128 KiB) is accepted and one byte more is refused. The link to the oversized
  // file shows that the size is judged on the link's target.
  const auto at_limit = write(folder_ / "limit.pem", padded(131072));
  const auto over_limit = write(folder_ / "over.pem", padded(131073));
  const auto not_pem = write(folder_ / "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  const auto key_only = write(folder_ / "key.pem", pki.ca.private_key_pem);
  const auto empty = write(folder_ / "empty.pem", "");
  const auto fifo = folder_ / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Links are followed, as for the system's own certificates under /etc/ssl/certs; what they lead to is
  // judged like any file.
  const auto link = folder_ / "link.pem";
  fs::create_symlink(good, link);
  const auto link_to_link = folder_ / "link-to-link.pem";
  fs::create_symlink(link, link_to_link);
  const auto link_to_folder = folder_ / "link-to-folder.pem";
  fs::create_symlink(folder_, link_to_folder);
  const auto link_to_fifo = folder_ / "link-to-fifo.pem";
  fs::create_symlink(fifo, link_to_fifo);
  const auto link_to_large = folder_ / "link-to-large.pem";
  fs::create_symlink(over_limit, link_to_large);
  const auto dangling = folder_ / "dangling.pem";
  fs::create_symlink(folder_ / "missing.pem", dangling);

  struct Case {
    std::string_view name;
    fs::path path;
    bool accepted;
  };
  const Case cases[] = {
      {"absolute path of a PEM certificate", good, true},
      {"first of several certificates, text before it", bundle, true},
      {"131072 bytes", at_limit, true},
      {"131073 bytes", over_limit, false},
      {"relative path", fs::relative(good, fs::current_path()), false},
      {"bare file name", "ca.pem", false},
      {"missing", folder_ / "missing.pem", false},
      {"directory", folder_, false},
      {"symbolic link to a good file", link, true},
      {"link to a link to a good file", link_to_link, true},
      {"link to a directory", link_to_folder, false},
      {"link to a FIFO", link_to_fifo, false},
      {"link to a file over the limit", link_to_large, false},
      {"dangling link", dangling, false},
      {"FIFO", fifo, false},
      {"not a certificate", not_pem, false},
      {"a private key", key_only, false},
      {"empty", empty, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same parsed origin, so only the certificate path decides whether the
    // client is built.
    const auto configuration = build_gateway_client(*origin, c.path);
    ASSERT_EQ(configuration.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(configuration.error(), Code::gateway_configuration_invalid);
      continue;
    }
    // The success holds a pointer to the configuration, hence the double dereference.
    const auto& built = **configuration;
    EXPECT_EQ(built.origin, *origin);
    EXPECT_NE(built.trust_anchor, nullptr);
    EXPECT_NE(built.tls_context, nullptr);
    ASSERT_TRUE(built.root_certificate.has_value());
    // The kept certificate is the exact bytes read through `c.path`. For a link, these are the
    // target's bytes; for the bundle, they are the whole file, including the comment line and the
    // second certificate.
    EXPECT_EQ(*built.root_certificate, [&] {
      std::ifstream in(c.path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }());
  }
}

TEST(GatewayConfigClient, WithoutCertificateUsesTheSystemTrust) {
  const auto origin = parse_gateway_origin(kDefaultGatewayOrigin);
  ASSERT_TRUE(origin.has_value());
  // Without a certificate there is no trust anchor and no kept root, yet a TLS context is still
  // built.
  const auto configuration = build_gateway_client(*origin, std::nullopt);
  ASSERT_TRUE(configuration.has_value());
  EXPECT_FALSE((*configuration)->root_certificate.has_value());
  EXPECT_EQ((*configuration)->trust_anchor, nullptr);
  EXPECT_NE((*configuration)->tls_context, nullptr);
}

TEST(GatewayConfigRealtime, EndpointKeepsHostAndPortWithSchemeWss) {
  struct Case {
    std::string_view origin;
    std::string_view url;
  };
  // The default port 443 is left out of the URL, IPv6 brackets stay, and the origin's trailing
  // slash does not appear before "/v1/ws".
  const Case cases[] = {
      {"https://gateway.example:8443", "wss://gateway.example:8443/v1/ws"},
      {"https://gateway.example:443/", "wss://gateway.example/v1/ws"},
      {"https://[::1]:9000", "wss://[::1]:9000/v1/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const auto origin = parse_gateway_origin(c.origin);
    ASSERT_TRUE(origin.has_value());
    const auto configuration = build_gateway_client(*origin, std::nullopt);
    ASSERT_TRUE(configuration.has_value());
    const auto endpoint = realtime_endpoint(**configuration);
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->url, c.url);
    EXPECT_EQ(endpoint->target, "/v1/ws");
    EXPECT_EQ(endpoint->origin, *origin);
    // The endpoint shares the client's TLS context pointer rather than building its own.
    EXPECT_EQ(endpoint->tls_context, (*configuration)->tls_context);
  }
}

}  // namespace
}  // namespace kivra::gateway
