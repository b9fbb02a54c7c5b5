// SHA-256 (FIPS 180-4) through OpenSSL, one-shot or incremental, and the lower-case hexadecimal form
// used for realm names. OpenSSL fails here only when it cannot allocate memory; that is reported as
// std::bad_alloc, like any other failed allocation.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kivra {

using Sha256Digest = std::array<std::byte, 32>;

[[nodiscard]] Sha256Digest sha256(std::span<const std::byte> bytes);
[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

// The 64 lower-case hexadecimal digits of the digest.
[[nodiscard]] std::string sha256_hex(std::span<const std::byte> bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal digits of any bytes, two per byte.
[[nodiscard]] std::string hex_lower(std::span<const std::byte> bytes);

// Hashes data given in pieces. Move-only; `finish` ends its use.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  // The digest of everything given to `update`. The hasher is spent afterwards.
  [[nodiscard]] Sha256Digest finish() &&;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace kivra
