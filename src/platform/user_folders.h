// The seam to the user's known folders, each joined with the application identifier where the program
// keeps its own data.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kivra::platform {

struct UserFolders {
  // Local application data + identifier: web-view data, session profiles, staged attachment copies.
  std::filesystem::path application_data;
  // Roaming application data + identifier: the optional "gateway-origin" file; never created here.
  std::filesystem::path configuration;
  // The user's profile (home) folder; saved attachments go to its "Downloads".
  std::filesystem::path profile;
};

// Resolves the folders for `identifier` from the environment (XDG base directories, HOME).
// Fails when a base folder cannot be determined.
[[nodiscard]] IoResult<UserFolders> resolve_user_folders(std::string_view identifier);

}  // namespace kivra::platform
