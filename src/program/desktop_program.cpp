#include "program/desktop_program.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <string>

#include "app/asset_service.h"
#include "app/commands.h"
#include "app/gateway_setup.h"
#include "app/hosting_context.h"
#include "app/setup.h"
#include "base/async/runtime.h"
#include "platform/linux/startup_marks.h"
#include "integrations/attachments/attachment_services.h"
#include "integrations/integration_runtime.h"
#include "platform/linux/dbus_notifier.h"
#include "platform/linux/default_application.h"
#include "platform/linux/download_mark.h"
#include "platform/linux/webview_host.h"
#include "platform/linux/pulse_audio_source.h"
#include "platform/linux/random_source.h"
#include "platform/linux/secret_service_protector.h"
#include "platform/product.h"
#include "platform/user_folders.h"
#include "session/session_state.h"

namespace kivra::program {

namespace linux_host = platform::linux_host;
using linux_host::GtkHost;
namespace {

constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// Builds the hosting context on its own thread with an 8 MiB stack and waits for it.
app::AppContext build_context_on_startup_thread() {
  struct Job {
    std::expected<app::AppContext, std::string> result = std::unexpected(std::string("not run"));
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStartupStackBytes);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "startup-context");
        static_cast<Job*>(data)->result = app::build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
  pthread_join(thread, nullptr);
  if (!job.result) fatal("the hosting context failed during creation: " + job.result.error());
  return std::move(*job.result);
}

// Saving to $HOME/Downloads and opening copies from the program's data folder, with the Linux download
// mark (an extended attribute), the system's random names and GIO's default applications.
std::shared_ptr<const integrations::AttachmentServices> attachment_services(const platform::UserFolders& folders) {
  auto services = std::make_shared<integrations::AttachmentServices>();
  services->files.mark = linux_host::make_xattr_download_mark();
  services->files.random = linux_host::make_system_random_source();
  services->opener = linux_host::make_gio_default_application();
  services->profile = folders.profile;
  services->application_data = folders.application_data;
  return services;
}

}  // namespace

int run_desktop_program(const ProgramHooks& hooks) {
  // 1. Assemble the host: the command dispatcher is registered now; the state it serves arrives in setup.
  async::Runtime runtime;
  const auto notifier = linux_host::make_dbus_notifier({std::string(platform::kProductName)});
  const std::shared_ptr<platform::AudioSource> audio =
      linux_host::make_pulse_audio_source(std::string(platform::kProductName));
  std::shared_ptr<app::CommandSurface> surface;
  linux_host::startup_marks::mark("services-built");

  // 2. The hosting context, on the start-up thread.
  const app::AppContext context = build_context_on_startup_thread();
  linux_host::startup_marks::mark("app-context-built");

  // 3. Build the application.
  platform::HostingConfig hosting;
  hosting.scheme = std::string(platform::kLocalScheme);
  hosting.host = std::string(platform::kLocalHost);
  hosting.serve = [&context](std::string_view path) -> std::optional<platform::ServedResource> {
    const auto asset = app::serve_asset(context.assets, path);
    if (!asset) return std::nullopt;
    return platform::ServedResource{asset->bytes, std::string(asset->content_type),
                                    asset->html ? context.content_security_policy : std::string()};
  };
  hosting.on_command = [&surface](platform::Invocation invocation) { surface->invoke(std::move(invocation)); };
  auto host = GtkHost::build(std::move(hosting));
  if (!host) {
    std::fprintf(stderr, "Вирк: %s\n", host.error().c_str());
    return 1;
  }
  surface = std::make_shared<app::CommandSurface>(
      app::CommandServices{&(*host)->main_thread(), &(*host)->channels(), &runtime});

  // 4. Run the event loop; setup runs at its first idle moment. The desktop state lives until the loop ends.
  std::shared_ptr<integrations::DesktopState> state;
  (*host)->run(
      [&]() -> std::expected<void, std::string> {
        linux_host::startup_marks::mark("setup-started");
        auto folders = platform::resolve_user_folders(platform::kApplicationIdentifier);
        if (!folders) return std::unexpected(folders.error().text);
        linux_host::startup_marks::mark("user-folders-resolved");
        session::SessionServices session_services;
        session_services.protector = linux_host::make_secret_service_protector(
            linux_host::SecretServiceSettings{std::string(platform::kApplicationIdentifier) + ".SessionKey"});
        session_services.blocking = runtime.blocking_executor();
        linux_host::startup_marks::mark("session-services-built");
        auto outcome = app::setup_desktop(*folders, **host, *surface, std::move(session_services));
        if (!outcome) return std::unexpected(outcome.error());
        // The system's CA bundle takes tens of milliseconds to parse: it is read on the blocking pool
        // while the window's web processes start, not on the main thread and not beside GTK's start.
        app::start_loading_gateway_trust(runtime.blocking_executor());
        state = outcome->state;
        // The large blocks kept for the next gateway reply go back once input pauses, with the heap's.
        if (auto session = state->session()) {
          (*host)->set_on_memory_release(
              [weak = std::weak_ptr<session::SessionState>(session)] {
                if (auto owner = weak.lock()) owner->reply_memory().drop_kept();
              });
        }
        // Commands arrive only after setup returns, so the hub has its services before the first one.
        state->integrations->set_services(integrations::IntegrationServices{
            &runtime, &(*host)->main_thread(), notifier, audio, linux_host::make_system_random_source(),
            attachment_services(*folders)});
        if (hooks.after_setup) hooks.after_setup(**host, outcome->window);
        linux_host::startup_marks::mark("setup-done");
        return {};
      },
      [](const std::string& error) { fatal("Failed to setup app: error encountered during setup hook: " + error); });

  if (hooks.before_runtime_stops) hooks.before_runtime_stops();
  // Tasks may still hold the state; they end before it does.
  runtime.stop();
  return 0;
}

}  // namespace kivra::program
