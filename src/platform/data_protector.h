// The seam to the user's data protection: sealing a small secret so that only this user, on this
// machine, can open it again. Sealing is authenticated: a sealed blob opens only with the same
// associated data it was sealed with, and a changed byte anywhere makes it unopenable. Each realm has
// its own key; removing a realm's key makes every blob sealed for that realm unopenable for good.
//
// Failures say whether trying again later may help:
//   unavailable  the protection service cannot be used now (absent, locked, no answer in time, out of
//                resources); nothing was decided about the blob;
//   corrupt      the blob cannot be opened: damaged, sealed with other associated data, under another
//                realm's key, or its key is gone or damaged.
//
// The calls block (the Linux implementation talks to the Secret Service over D-Bus, bounded by a
// timeout): run them on the blocking pool, never on the GTK main thread. An implementation is
// safe to use from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace kivra::platform {

enum class ProtectionError : std::uint8_t { unavailable, corrupt };

template <typename T>
using ProtectionResult = std::expected<T, ProtectionError>;

class DataProtector {
 public:
  virtual ~DataProtector() = default;

  // Seals `plaintext` under `realm`'s key (made on first use), bound to `associated_data`.
  [[nodiscard]] virtual ProtectionResult<std::vector<std::byte>> protect(std::string_view realm,
                                                                         std::span<const std::byte> plaintext,
                                                                         std::string_view associated_data) = 0;

  // Opens a blob sealed by `protect` for the same realm and associated data. Never makes a key.
  [[nodiscard]] virtual ProtectionResult<std::vector<std::byte>> unprotect(std::string_view realm,
                                                                           std::span<const std::byte> blob,
                                                                           std::string_view associated_data) = 0;

  // Deletes `realm`'s key. Succeeds when there is none.
  [[nodiscard]] virtual ProtectionResult<void> remove_key(std::string_view realm) = 0;
};

}  // namespace kivra::platform
