// The seam to the mark that tells other programs a file was downloaded and from where. Written on an
// open file, before the file gets its final name, so a file never appears unmarked where a mark is
// possible.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace kivra::platform {

class DownloadMark {
 public:
  enum class Outcome : std::uint8_t {
    marked,       // the file carries the mark
    unsupported,  // the file system cannot hold such marks at all; the file stays unmarked
  };

  virtual ~DownloadMark() = default;

  // Marks the regular file open as `fd` (for writing) as downloaded from `origin`. Any failure other
  // than a file system without marks is an error. Blocks on the file system: call it where file work
  // runs. Safe from any thread.
  [[nodiscard]] virtual IoResult<Outcome> mark(int fd, std::string_view origin) = 0;
};

}  // namespace kivra::platform
