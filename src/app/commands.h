// The command surface: the single entry for the page's thirteen native commands. It applies the
// command grant, obtains each command's arguments in its fixed order (window, `runtime`, then the named
// argument), runs task commands on the asynchronous runtime and inline commands on the main thread,
// one at a time and in order, and answers every invocation exactly once: the reply, a `CommandError`
// {"code": ...}, or one of the host's plain refusal texts. A task command whose answer is known without
// waiting (desktop_status with its session lock free) is answered during dispatch, as its task would.
#pragma once

#include <deque>
#include <memory>

#include "base/async/runtime.h"
#include "integrations/desktop_state.h"
#include "platform/channel.h"
#include "platform/invocation.h"
#include "platform/main_thread.h"

namespace kivra::app {

struct CommandServices {
  platform::MainThread* main = nullptr;
  platform::ChannelOpener* channels = nullptr;
  async::Runtime* runtime = nullptr;  // runs task commands
};

class CommandSurface : public std::enable_shared_from_this<CommandSurface> {
 public:
  explicit CommandSurface(CommandServices services) : services_(std::move(services)) {}

  // Registers the desktop state (setup does this once, before the window exists). Main thread.
  void set_state(std::shared_ptr<const integrations::DesktopState> state) { state_ = std::move(state); }

  // The host's command path for one invocation (main thread): the grant, then the dispatcher.
  void invoke(platform::Invocation invocation);

  // Selects the command by its exact name and runs it. False when the name is none of the thirteen.
  bool dispatch_command(platform::Invocation& invocation);

 private:
  void enqueue_inline(platform::Invocation invocation);
  void drain_inline();
  // Runs one inline command; calls `finished` once it has answered (at once, or later for window_action).
  void run_inline(platform::Invocation invocation, std::function<void()> finished);
  void spawn_task(platform::Invocation invocation);

  CommandServices services_;
  std::shared_ptr<const integrations::DesktopState> state_;
  // Main-thread state of the inline queue.
  std::deque<platform::Invocation> inline_queue_;
  bool inline_running_ = false;
  bool draining_ = false;
};

// The host's plain refusal texts.
[[nodiscard]] std::string not_allowed_text(std::string_view command);
[[nodiscard]] std::string not_found_text(std::string_view command);
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message);

}  // namespace kivra::app
