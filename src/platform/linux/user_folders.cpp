// Known folders on Linux: XDG base directories for the application's data and configuration, HOME as
// the profile folder.
#include "platform/user_folders.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kivra::platform {
namespace {

// An XDG variable counts only when it holds an absolute path; otherwise the default below HOME applies.
std::filesystem::path xdg_base(const char* variable, const std::filesystem::path& home, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  return home / fallback;
}

}  // namespace

IoResult<UserFolders> resolve_user_folders(std::string_view identifier) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail(IoError::rule("HOME is not an absolute path"));
  const std::filesystem::path profile(home);
  UserFolders folders;
  folders.application_data = xdg_base("XDG_DATA_HOME", profile, ".local/share") / std::string(identifier);
  folders.configuration = xdg_base("XDG_CONFIG_HOME", profile, ".config") / std::string(identifier);
  folders.profile = profile;
  return folders;
}

}  // namespace kivra::platform
