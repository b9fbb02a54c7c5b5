// The seam to the system's random bytes, for names that must not be guessed.
#pragma once

#include <cstddef>
#include <span>

#include "base/result.h"

namespace kivra::platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // Fills all of `out` with random bytes, or fails. Safe from any thread.
  [[nodiscard]] virtual IoResult<void> fill(std::span<std::byte> out) = 0;
};

}  // namespace kivra::platform
