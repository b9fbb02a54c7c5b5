// Random bytes on Linux: getrandom(2) from the kernel's generator, waiting for it to be seeded once
// after boot (never later).
#pragma once

#include <memory>

#include "platform/random_source.h"

namespace kivra::platform::linux_host {

[[nodiscard]] std::shared_ptr<RandomSource> make_system_random_source();

}  // namespace kivra::platform::linux_host
