// The gateway configuration: the one gateway origin of the process, the optional certificate that the
// deployment trusts in place of the system's roots, and the client transport built from them.
// Read once at start-up, checked strictly, immutable afterwards; the realm's session state owns it and
// every gateway exchange and the realtime link share it read-only. Every failure is the single code
// gateway_configuration_invalid; the reason is not kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/semaphore.h"
#include "base/result.h"
#include "gateway/name_resolver.h"
#include "gateway/origin.h"
#include "gateway/tls.h"

namespace kivra::gateway {

class HttpClient;  // http_client.h

// The origin used when neither the "gateway-origin" file nor the environment names one.
inline constexpr std::string_view kDefaultGatewayOrigin = "https://gateway.tovin.ru";

// The file in the configuration folder that names the gateway origin; it overrides the environment.
inline constexpr std::string_view kGatewayOriginFileName = "gateway-origin";

// Largest "gateway-origin" file and largest certificate file read, in bytes.
inline constexpr std::size_t kMaxGatewayOriginFileBytes = 4096;
inline constexpr std::size_t kMaxCertificateFileBytes = 131072;

// Fixed transport policy of every gateway exchange. The client uses no proxy (not even one from the
// environment), follows no redirect, retries nothing, sends no Referer and speaks HTTPS only.
inline constexpr std::chrono::seconds kConnectTimeout{3};  // name resolution, TCP and TLS established
inline constexpr std::chrono::seconds kReadTimeout{8};     // reply head after sending began; each body piece
inline constexpr std::chrono::seconds kTotalTimeout{20};   // connecting until the body has been read

// Number of gateway exchanges the process runs at once.
inline constexpr std::size_t kGatewayRequestSlots = 4;

// Built by `build_gateway_client`; shared as `std::shared_ptr<const GatewayConfiguration>`.
struct GatewayConfiguration {
  GatewayOrigin origin;
  // The PEM text of the configured certificate file, exactly as read; absent without one.
  std::optional<std::string> root_certificate;
  // The certificate parsed from `root_certificate`: the only trust anchor of `tls_context`.
  X509Ptr trust_anchor;
  // The client TLS context of every gateway connection (HTTPS and realtime). Never changed after it
  // is built, so connections may be created from it on any thread.
  std::shared_ptr<SSL_CTX> tls_context;
  // The request slots: `kGatewayRequestSlots` permits shared by every gateway exchange of the process.
  // An exchange holds one from the moment it obtains it until its reply is mapped (see exchange.h).
  std::shared_ptr<async::Semaphore> request_slots;
  // The HTTP client: the transport's time limits and the idle connections it keeps for reuse.
  std::shared_ptr<HttpClient> client;
  // Name resolution for HTTPS and the realtime link: the system's resolver.
  std::shared_ptr<const NameResolver> resolver;
};

// Where the realtime link connects, and with what TLS.
struct RealtimeEndpoint {
  std::string url;                      // "wss://" host [":" port] "/v1/ws"
  GatewayOrigin origin;                 // the gateway origin: host for connecting and for the name check
  std::string target;                   // "/v1/ws", the request target of the upgrade
  std::shared_ptr<SSL_CTX> tls_context;  // same trust rule as the HTTPS client
  std::shared_ptr<const NameResolver> resolver;  // the configuration's resolver
};

// The gateway origin from, in order: the "gateway-origin" file in `configuration_folder` (a file that
// exists always wins, even when it is refused), else `variable` (the environment's value, parsed
// unchanged; empty is refused), else `kDefaultGatewayOrigin`. The file and its folder must pass the
// storage trust rule; the file holds at most 4096 bytes of UTF-8, one final CR LF or LF is removed.
[[nodiscard]] Result<GatewayOrigin> load_gateway_origin(const std::filesystem::path& configuration_folder,
                                                        const std::optional<std::string>& variable);

// Builds the configuration for `origin`. With `certificate_file` (an absolute path, links followed, of a
// regular file of at most 131072 bytes holding a PEM certificate; the first one counts), that
// certificate becomes the only trust anchor; without it the system's trust store is used.
[[nodiscard]] Result<std::shared_ptr<const GatewayConfiguration>> build_gateway_client(
    const GatewayOrigin& origin, const std::optional<std::filesystem::path>& certificate_file);

// The realtime link's address (the origin with scheme "wss", path "/v1/ws") and TLS context.
[[nodiscard]] Result<RealtimeEndpoint> realtime_endpoint(const GatewayConfiguration& configuration);

}  // namespace kivra::gateway
