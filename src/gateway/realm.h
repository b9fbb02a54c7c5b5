// The realm: the name under which everything of one gateway origin is stored. It names the profile
// folders under "native-webviews" and "native-session-profiles", scopes the stored session and tags
// every realtime message. Origins that serialise alike (a trailing "/" or an explicit port 443 make no
// difference) share one realm.
#pragma once

#include <cstddef>
#include <string>

#include "gateway/origin.h"

namespace kivra::gateway {

// Every realm is "origin-" and 64 hexadecimal digits.
inline constexpr std::size_t kRealmLength = 71;

// "origin-" followed by the lower-case hexadecimal SHA-256 digest of the origin's ASCII serialisation.
[[nodiscard]] std::string realm_for_origin(const gateway::GatewayOrigin& origin);

}  // namespace kivra::gateway
