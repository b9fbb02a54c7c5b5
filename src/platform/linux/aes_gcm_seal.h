// The sealed form of the Linux data protector: AES-256-GCM under a 256-bit key, with a fresh random
// nonce for every seal. A blob is the version byte (1), the 12-byte nonce, the ciphertext (as long as
// the plaintext) and the 16-byte tag. The associated data is authenticated, not stored.
//
// Pure functions of their arguments (and the random source's bytes): safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "platform/data_protector.h"
#include "platform/random_source.h"

namespace kivra::platform::linux_host {

using SealingKey = std::array<std::byte, 32>;

inline constexpr std::byte kSealedVersion{1};
inline constexpr std::size_t kSealedNonceBytes = 12;
inline constexpr std::size_t kSealedTagBytes = 16;
// Version byte, nonce and tag around the ciphertext (which is as long as the plaintext).
inline constexpr std::size_t kSealedOverheadBytes = 1 + kSealedNonceBytes + kSealedTagBytes;

// Seals with a fresh nonce from `random`: version 1, nonce, ciphertext, tag. `associated_data` is
// authenticated, not stored. Fails as unavailable only when randomness or the cipher is unavailable.
[[nodiscard]] ProtectionResult<std::vector<std::byte>> seal_aes256gcm(const SealingKey& key,
                                                                      std::span<const std::byte> plaintext,
                                                                      std::string_view associated_data,
                                                                      RandomSource& random);

// Opens a sealed blob; any other version, a short blob, another key or associated data, or a changed
// byte is corrupt.
[[nodiscard]] ProtectionResult<std::vector<std::byte>> open_aes256gcm(const SealingKey& key,
                                                                      std::span<const std::byte> blob,
                                                                      std::string_view associated_data);

}  // namespace kivra::platform::linux_host
