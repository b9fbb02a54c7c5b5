// The web-view desktop host on Linux: GTK 3 and WebKitGTK 4.1. It owns the GTK event loop on the
// main thread, serves the local origin through a custom URI scheme, injects the page interface,
// carries page commands through a script message handler with reply, delivers channel frames with
// evaluate_javascript, and builds the one main window with the fixed policy: new windows, downloads
// and permission requests are always refused.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/webview_host.h"

namespace kivra::platform::linux_host {

class GtkHost final : public WebViewHost {
 public:
  // Initialises GTK. Fails with a message when no display can be opened.
  [[nodiscard]] static std::expected<std::unique_ptr<GtkHost>, std::string> build(HostingConfig config);

  ~GtkHost() override;

  MainThread& main_thread() override;
  ChannelOpener& channels() override;
  IoResult<std::shared_ptr<NativeWindow>> build_main_window(const MainWindowSettings& settings,
                                                            MainWindowHooks hooks) override;

  // Runs the event loop. `setup` runs once at the loop's first idle moment; when it fails, `on_setup_failure`
  // gets its text (and is expected to end the process). Returns when the main window is gone and the
  // loop has ended.
  void run(std::function<std::expected<void, std::string>()> setup,
           std::function<void(const std::string&)> on_setup_failure);

  // Main thread only. Runs `body` as the body of an async function in the page and hands its awaited
  // result to `done` as JSON text, or "exception: <message>" when it threw. For tests that drive the page.
  void run_page_script(const std::string& body, std::function<void(std::string)> done);

  // Main thread only. How many times the heap's free memory has been handed back to the system.
  [[nodiscard]] std::size_t memory_releases() const;

  // Main thread only. `release` runs each time the host gives memory back to the system once input has
  // paused (after its malloc_trim), to give back what the program keeps for reuse.
  void set_on_memory_release(std::function<void()> release);

  struct State;  // GTK-side state, defined in the implementation

 private:
  explicit GtkHost(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kivra::platform::linux_host
