// The default application on Linux through GIO: the file's URI comes from g_filename_to_uri and is
// handed to g_app_info_launch_default_for_uri, which finds the user's choice for the file's content type
// (mimeapps.list, the installed .desktop files) and starts it without a shell. The started process is
// reaped by GLib's child watch on the main loop.
#pragma once

#include <memory>

#include "platform/default_application.h"

namespace kivra::platform::linux_host {

[[nodiscard]] std::shared_ptr<DefaultApplication> make_gio_default_application();

}  // namespace kivra::platform::linux_host
