/*
 * Names a realm "origin-" plus the SHA-256 hex of the origin's header serialisation.
 */
#include "gateway/realm.h"

#include "base/sha256.h"

namespace kivra::gateway {

std::string realm_for_origin(const gateway::GatewayOrigin& origin) {
  return "origin-" + sha256_hex(gateway::gateway_origin_header(origin));
}

}  // namespace kivra::gateway
