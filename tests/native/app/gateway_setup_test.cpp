/*
 * Tests read_gateway_configuration. It takes a configuration folder and a lookup for environment
 * variables, and yields either a configuration (an origin plus an optional root certificate) or
 * gateway_configuration_invalid. The fixture supplies a temporary folder and an in-memory
 * environment, and records each name the lookup is asked for, in order, so tests can check which
 * variables were read. profile_name turns any result into a name: "unconfigured" for a failure,
 * and a fixed name starting with "origin-" otherwise.
 */
#include "app/gateway_setup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/fakes/temp_dir.h"
#include "support/peers/test_pki.h"

namespace kivra::app {
namespace {

namespace fs = std::filesystem;

// A configuration folder and an environment of our own, so nothing of the real process leaks in.
class RealmGatewaySetup : public ::testing::Test {
 protected:
  // Each name is recorded before it is looked up. A missing key gives nullopt, which reads as an
  // unset variable.
  GatewayConfigurationResult read() {
    return read_gateway_configuration(folder_, [this](std::string_view name) -> std::optional<std::string> {
      asked_.emplace_back(name);
      const auto found = environment_.find(std::string(name));
      if (found == environment_.end()) return std::nullopt;
      return found->second;
    });
  }

  test::TempDir temp_;
  // Binds to temp_'s path, which works because temp_ is declared, and so built, first.
  const fs::path& folder_ = temp_.path();
  std::map<std::string, std::string> environment_;
  std::vector<std::string> asked_;
};

TEST_F(RealmGatewaySetup, AbsentVariablesGiveTheBuiltInOriginWithSystemTrust) {
  const auto configuration = read();
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(gateway::gateway_origin_header((*configuration)->origin), gateway::kDefaultGatewayOrigin);
  // No root certificate means the system's trust is used.
  EXPECT_FALSE((*configuration)->root_certificate.has_value());
  EXPECT_EQ(profile_name(configuration), "origin-b1f1bd1bbc5d3703ec0c64c11b1b3a9bee368f37951005441d98589b92a468ab");
}

TEST_F(RealmGatewaySetup, EmptyOriginVariableIsRefusedAndTheCertificateVariableNotRead) {
  // An empty origin is refused, unlike an empty certificate variable, which counts as absent in
  // CertificateVariableDecidesTheTrust.
  environment_["MSG_KIVRA_GATEWAY_ORIGIN"] = "";
  environment_["MSG_KIVRA_GATEWAY_CA_FILE"] = "relative.pem";
  const auto configuration = read();
  ASSERT_FALSE(configuration.has_value());
  EXPECT_EQ(configuration.error(), Code::gateway_configuration_invalid);
  EXPECT_EQ(profile_name(configuration), "unconfigured");
  // The lookup stops at the failed origin, so the certificate variable is never asked for.
  EXPECT_EQ(asked_, std::vector<std::string>{"MSG_KIVRA_GATEWAY_ORIGIN"});
}

TEST_F(RealmGatewaySetup, CertificateVariableDecidesTheTrust) {
  const auto& pki = kivra::test::shared_test_pki();
  const auto ca_file = folder_ / "ca.pem";
  std::ofstream(ca_file, std::ios::binary) << pki.ca.certificate_pem;
  environment_["MSG_KIVRA_GATEWAY_ORIGIN"] = "https://127.0.0.1:8443";

  struct Case {
    std::string_view name;
    std::string value;
    bool configured;
    bool has_certificate;
  };
  // Only an absolute path to a readable file sets a certificate. The two configured cases expect
  // the same profile name, so the certificate does not change it.
  const Case cases[] = {
      {"empty counts as absent", "", true, false},
      {"absolute path of a certificate", ca_file.string(), true, true},
      {"relative path", "ca.pem", false, false},
      {"missing file", (folder_ / "missing.pem").string(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment_["MSG_KIVRA_GATEWAY_CA_FILE"] = c.value;
    const auto configuration = read();
    ASSERT_EQ(configuration.has_value(), c.configured);
    if (!c.configured) {
      EXPECT_EQ(configuration.error(), Code::gateway_configuration_invalid);
      EXPECT_EQ(profile_name(configuration), "unconfigured");
      continue;
    }
    EXPECT_EQ((*configuration)->root_certificate.has_value(), c.has_certificate);
    EXPECT_EQ(profile_name(configuration), "origin-f376fb01ea06514b3c51c12cac5734e254a34900417e2b709c284a5081ffb139");
  }
}

TEST_F(RealmGatewaySetup, OriginFileOverridesTheVariable) {
  // The file holds an IPv6 origin with a trailing slash and a CRLF line end.
  std::ofstream(folder_ / "gateway-origin", std::ios::binary) << "https://[::1]/\r\n";
  ASSERT_EQ(::chmod((folder_ / "gateway-origin").c_str(), 0600), 0);
  environment_["MSG_KIVRA_GATEWAY_ORIGIN"] = "https://variable.example";
  const auto configuration = read();
  ASSERT_TRUE(configuration.has_value());
  // The expected name differs from the one the variable's origin would give, so the file's origin
  // is the one used.
  EXPECT_EQ(profile_name(configuration), "origin-1d4e85fd548d79e7135d4c083f5955216d715e698cf23ae8a054b5d4d3131de1");
}

}  // namespace
}  // namespace kivra::app
