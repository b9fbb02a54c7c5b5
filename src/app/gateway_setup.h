// Start-up's reading of the gateway configuration and the profile name it leads to.
// The origin comes from the "gateway-origin" file of the configuration folder or from
// "MSG_KIVRA_GATEWAY_ORIGIN" (absent and empty are different: empty is refused, absent falls back to the
// built-in origin); the optional certificate from "MSG_KIVRA_GATEWAY_CA_FILE" (empty counts as absent),
// read only once the origin is known. Any failure is gateway_configuration_invalid, which leaves the
// program running under the profile "unconfigured".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gateway/configuration.h"

namespace kivra::app {

inline constexpr std::string_view kGatewayOriginVariable = "MSG_KIVRA_GATEWAY_ORIGIN";
inline constexpr std::string_view kGatewayCaFileVariable = "MSG_KIVRA_GATEWAY_CA_FILE";

// The profile of a process whose gateway configuration or session state could not be opened.
inline constexpr std::string_view kUnconfiguredProfile = "unconfigured";

// Looks up one environment variable: its value when set (possibly empty), nullopt when not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, read when called.
[[nodiscard]] std::optional<std::string> process_environment(std::string_view name);

using GatewayConfigurationResult = Result<std::shared_ptr<const gateway::GatewayConfiguration>>;

// Reads the configuration for the configuration folder, taking the two variables from `environment`.
[[nodiscard]] GatewayConfigurationResult read_gateway_configuration(
    const std::filesystem::path& configuration_folder, const EnvironmentLookup& environment = process_environment);

// Starts reading the system's trust store on `blocking` unless `environment` names a certificate file
// (which then is the only trust, so the system's store is never needed). Called as early as the process
// can, so the store is ready by the time the first gateway connection asks for it.
void start_loading_gateway_trust(const boost::asio::any_io_executor& blocking,
                                 const EnvironmentLookup& environment = process_environment);

// The realm of the configured origin, or "unconfigured" when the configuration was not read.
[[nodiscard]] std::string profile_name(const GatewayConfigurationResult& configuration);

}  // namespace kivra::app
