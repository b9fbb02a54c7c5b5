// The page's own address and the local-window guard of every command: whether a URL is the local
// application origin of the main window, and whether a window is that main window showing it.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/window.h"

namespace kivra::platform {

// The page's local origin. WebKitGTK cannot serve "http" itself, so the page is served from a custom
// scheme of ours, registered secure and CORS-enabled, under a fixed 15-character host.
inline constexpr std::string_view kLocalScheme = "kivra";
inline constexpr std::string_view kLocalHost = "kivra.localhost";
inline constexpr std::string_view kStartPage = "kivra://kivra.localhost/index.html";
// The label of the one window the program builds.
inline constexpr std::string_view kMainWindowLabel = "main";

// True when `url` has our local scheme and exactly our 15-character local host (byte for byte),
// no port (an empty port after ":" counts as none), an empty user name and no password. Path, query
// and fragment are not looked at. Any control character or space makes the URL foreign.
[[nodiscard]] bool is_local_app_url(std::string_view url);

// The local-window guard: the label must be "main" and the current URL readable and local, else
// "local_window_required". Reads a snapshot; safe on any thread; takes no lock of the program.
[[nodiscard]] Result<void> require_local_window(const NativeWindow& window);

}  // namespace kivra::platform
