// Application setup: runs once on the main thread at the event loop's first idle moment. Prepares and
// checks the application data folders, reads the gateway configuration, opens the realm's session
// state, registers the one desktop state and builds the main window. A failed configuration or session
// state is not fatal (the window opens under the profile "unconfigured"); any other failure is, and its
// text is what the fatal report prints.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/commands.h"
#include "app/gateway_setup.h"
#include "integrations/desktop_state.h"
#include "platform/user_folders.h"
#include "platform/webview_host.h"
#include "platform/window.h"
#include "session/session_state.h"

namespace kivra::app {

inline constexpr std::string_view kWebviewsFolder = "native-webviews";
inline constexpr std::string_view kSessionProfilesFolder = "native-session-profiles";
inline constexpr std::string_view kInvalidApplicationDataDirectory = "invalid application data directory";

struct SetupOutcome {
  std::shared_ptr<integrations::DesktopState> state;
  std::string profile;
  std::shared_ptr<platform::NativeWindow> window;
};

// `setup_desktop` for the given folders: the steps after the folders were resolved. `session_services`
// (the vault's data protector and the runtime's blocking pool) go to the realm's session state.
[[nodiscard]] std::expected<SetupOutcome, std::string> setup_desktop(const platform::UserFolders& folders,
                                                                     platform::WebViewHost& host,
                                                                     CommandSurface& surface,
                                                                     session::SessionServices session_services = {});

// What the main window hook does with a window event: the window going away, or the page it showed
// being unloaded, stops the realtime task (epoch 0, recording dropped); losing the focus drops any
// recording.
void on_main_window_event(integrations::IntegrationRuntime& hub, platform::WindowEvent event);

}  // namespace kivra::app
