// The composition root: the program as a whole on Linux. Assembles the host, builds the hosting context
// on the start-up thread (8 MiB stack), builds the application and runs the event loop with setup at its
// first idle moment.
// Exit status: 0 when the window was closed, 1 when the application could not be built ("Вирк: " and the
// error on standard error). A fatal setup or start-up-thread failure prints its report and ends the
// process at once with 101.
#pragma once

#include <functional>
#include <memory>

#include "platform/window.h"

namespace kivra::platform::linux_host {
class GtkHost;
}

namespace kivra::program {

struct ProgramHooks {
  // Runs on the main thread right after setup built the main window (tests drive the page from here).
  std::function<void(platform::linux_host::GtkHost& host, const std::shared_ptr<platform::NativeWindow>& window)>
      after_setup;
  // Runs on the main thread once the main window is gone and the event loop has ended, while the
  // runtime's tasks still run (tests observe what the window's end stopped without the runtime's end
  // stopping it for them).
  std::function<void()> before_runtime_stops;
};

[[nodiscard]] int run_desktop_program(const ProgramHooks& hooks = {});

}  // namespace kivra::program
