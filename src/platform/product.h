// Who the program is: the product name (the window's and every notification's title), its version and
// the reverse-domain application identifier that names the per-user folders and the keyring entries.
#pragma once

#include <string_view>

namespace kivra::platform {

inline constexpr std::string_view kProductName = "Вирк";
inline constexpr std::string_view kVersion = "0.1.3";
inline constexpr std::string_view kApplicationIdentifier = "ru.tovin.messenger.virk";

}  // namespace kivra::platform
