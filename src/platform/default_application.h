// The seam to the desktop's default application for a file: opens a local file the way a double click
// in the file manager would, with the application the user chose for its type. The program is handed
// the file itself (as a file URI made by the platform, never by hand); no shell is involved.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace kivra::platform {

class DefaultApplication {
 public:
  virtual ~DefaultApplication() = default;

  // Starts the default application for `file` (an absolute path). Returns once the application was
  // started, not when it ends; fails when no application handles the file's type or it cannot be
  // started. May block briefly (type detection, process start): call it where file work runs.
  [[nodiscard]] virtual IoResult<void> open(const std::filesystem::path& file) = 0;
};

}  // namespace kivra::platform
