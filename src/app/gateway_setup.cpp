/*
 * Reads the gateway origin and optional certificate file through a replaceable environment lookup
 * and builds the gateway client from them. It starts loading the system trust store only when no
 * certificate file is named, and takes the profile name from the configured origin's realm.
 */
#include "app/gateway_setup.h"

#include <cstdlib>

#include "gateway/realm.h"

namespace kivra::app {

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

GatewayConfigurationResult read_gateway_configuration(const std::filesystem::path& configuration_folder,
                                                      const EnvironmentLookup& environment) {
  auto origin = gateway::load_gateway_origin(configuration_folder, environment(kGatewayOriginVariable));
  if (!origin) return fail(origin.error());

  std::optional<std::filesystem::path> certificate_file;
  // An empty certificate variable is treated like an unset one, so no file is passed to the
  // client.
  if (auto value = environment(kGatewayCaFileVariable); value && !value->empty()) {
    certificate_file = std::filesystem::path(std::move(*value));
  }
  return gateway::build_gateway_client(*origin, certificate_file);
}

void start_loading_gateway_trust(const boost::asio::any_io_executor& blocking, const EnvironmentLookup& environment) {
  const auto certificate_file = environment(kGatewayCaFileVariable);
  // This uses the same empty-as-absent rule as read_gateway_configuration, so both agree on
  // whether the system store will be needed.
  if (certificate_file && !certificate_file->empty()) return;
  gateway::start_loading_system_trust(blocking);
}

std::string profile_name(const GatewayConfigurationResult& configuration) {
  if (!configuration) return std::string(kUnconfiguredProfile);
  return gateway::realm_for_origin((*configuration)->origin);
}

}  // namespace kivra::app
