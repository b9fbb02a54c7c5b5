// The page's own address: whether a URL is the local application origin of the main window.
#pragma once

#include <string_view>

namespace kivra::app {

// True when `url` has our local scheme and exactly our 15-character local host (byte for byte),
// no port (an empty port after ":" counts as none), an empty user name and no password. Path, query
// and fragment are not looked at. Any control character or space makes the URL foreign.
[[nodiscard]] bool is_local_app_url(std::string_view url);

}  // namespace kivra::app
