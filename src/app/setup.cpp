/*
 * Creates and checks the private application data folder, protects it and its webview and session
 * profile folders, and reads the gateway configuration to open the realm's session state. It then
 * builds the main window, whose event hook stops realtime on unload and disarms the microphone on
 * focus loss. The state's gateway slot holds either the session state or the error. Configuration
 * or session failures fall back to the unconfigured profile, while folder or window failures end
 * setup with their text.
 */
#include "app/setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "app/hosting_context.h"
#include "app/gateway_setup.h"
#include "app/window_policy.h"
#include "integrations/integration_runtime.h"
#include "platform/storage_trust.h"
#include "session/session_state.h"

namespace kivra::app {
namespace {

// Creates the application data folder with any missing parents. The parents are ordinary user folders
// and get the usual mode; the folder itself is private (0700).
std::expected<void, std::string> create_application_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // Only the parents go through create_directories. The last folder is made with mkdir so that it
  // is created with mode 0700 rather than the usual mode.
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return std::unexpected(error.message());
  }
  // An already existing folder passes here, keeping its current mode; check_application_folder and
  // protect then judge it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

// The folder must be a real directory: not a symbolic link (a name surrogate), nothing else.
std::expected<void, std::string> check_application_folder(const std::filesystem::path& folder) {
  struct stat info {};
  // lstat does not follow a final symbolic link, so a link to a directory reports as a link and
  // fails S_ISDIR.
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string(kInvalidApplicationDataDirectory));
  return {};
}

std::expected<void, std::string> protect(const std::filesystem::path& folder) {
  if (auto checked = platform::ensure_protected_directory(folder); !checked) return std::unexpected(checked.error().text);
  return {};
}

}  // namespace

void on_main_window_event(integrations::IntegrationRuntime& hub, platform::WindowEvent event) {
  // Destroyed and page_unloaded share one path; every other event is ignored.
  switch (event) {
    case platform::WindowEvent::destroyed:
    case platform::WindowEvent::page_unloaded:
      hub.realtime_slot().stop_realtime();
      break;
    case platform::WindowEvent::focus_lost:
      hub.disarm_microphone();
      break;
    default:
      break;
  }
}

std::expected<SetupOutcome, std::string> setup_desktop(const platform::UserFolders& folders, platform::WebViewHost& host,
                                                       CommandSurface& surface,
                                                       session::SessionServices session_services) {
  const auto& application = folders.application_data;
  if (auto created = create_application_folder(application); !created) return std::unexpected(created.error());
  if (auto checked = check_application_folder(application); !checked) return std::unexpected(checked.error());
  const auto webviews = application / kWebviewsFolder;
  const auto profiles = application / kSessionProfilesFolder;
  for (const auto& folder : {application, webviews, profiles}) {
    if (auto protected_folder = protect(folder); !protected_folder) return std::unexpected(protected_folder.error());
  }

  auto configuration = read_gateway_configuration(folders.configuration);
  std::string profile = profile_name(configuration);
  auto state = std::make_shared<integrations::DesktopState>();
  // When the session state fails to open, its error goes in the gateway slot and the profile
  // becomes unconfigured. The session path already used the realm name.
  if (configuration) {
    auto session_state = session::open_session_state(*configuration, profiles / profile, std::move(session_services));
    if (session_state) {
      state->gateway = std::move(*session_state);
    } else {
      state->gateway = session_state.error();
      profile = std::string(kUnconfiguredProfile);
    }
  } else {
    state->gateway = configuration.error();
  }

  // The webview data folder is per profile, for example native-webviews/unconfigured after a
  // failure. It is protected here, outside the loop, because the profile is only final now.
  const auto webview_data = webviews / profile;
  if (auto protected_folder = protect(webview_data); !protected_folder) return std::unexpected(protected_folder.error());

  state->integrations = integrations::create_integrations();
  // The state is handed to the command surface before the main window is built.
  surface.set_state(state);

  platform::MainWindowSettings settings;
  settings.label = std::string(platform::kMainWindowLabel);
  settings.title = std::string(platform::kProductName);
  settings.width = 1080;
  settings.height = 760;
  settings.min_width = 360;
  settings.min_height = 480;
  settings.start_url = std::string(platform::kStartPage);
  settings.data_directory = webview_data;
  platform::MainWindowHooks hooks;
  hooks.allow_navigation = allow_navigation;
  // The hook captures a copy of the hub pointer, not the whole state.
  hooks.on_event = [hub = state->integrations](platform::WindowEvent event) { on_main_window_event(*hub, event); };
  auto window = host.build_main_window(settings, std::move(hooks));
  if (!window) return std::unexpected(window.error().text);
  return SetupOutcome{std::move(state), std::move(profile), std::move(*window)};
}

}  // namespace kivra::app
