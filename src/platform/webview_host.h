// The seam to the web-view desktop host: the event loop, the one main window with its web view, the
// page's commands and event channels. The host applies the fixed window policy itself (new windows,
// downloads and permission requests are always refused); navigation is decided by the hook given.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/channel.h"
#include "platform/invocation.h"
#include "platform/main_thread.h"
#include "platform/window.h"

namespace kivra::platform {

// One resource of the local origin as the host sends it.
struct ServedResource {
  std::span<const std::byte> bytes;  // static for the life of the process
  std::string content_type;
  std::string content_security_policy;  // empty: no policy header
};

// What the host serves and how the local origin is named. Fixed before the application is built.
struct HostingConfig {
  std::string scheme;  // the local origin's scheme, registered secure and CORS-enabled
  std::string host;    // the only host the scheme answers for
  // Answers a path of the local origin; nothing means "not found".
  std::function<std::optional<ServedResource>(std::string_view path)> serve;
  // Every command invocation of the page, on the main thread.
  std::function<void(Invocation)> on_command;
};

struct MainWindowSettings {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string start_url;
  std::filesystem::path data_directory;  // the web view's cookies, caches and web storage
};

struct MainWindowHooks {
  // Whether the main frame may navigate to `url`; anything refused is cancelled silently.
  std::function<bool(std::string_view url)> allow_navigation;
  // Window events of the main window.
  std::function<void(WindowEvent)> on_event;
};

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;

  [[nodiscard]] virtual MainThread& main_thread() = 0;
  [[nodiscard]] virtual ChannelOpener& channels() = 0;

  // Main thread only. Builds and shows the main window.
  [[nodiscard]] virtual IoResult<std::shared_ptr<NativeWindow>> build_main_window(const MainWindowSettings& settings,
                                                                                  MainWindowHooks hooks) = 0;
};

}  // namespace kivra::platform
