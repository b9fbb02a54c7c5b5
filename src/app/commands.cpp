#include "app/commands.h"

#include <boost/json/value.hpp>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "app/hosting_context.h"
#include "app/desktop_commands.h"
#include "app/window_policy.h"
#include "base/json_read.h"
#include "gateway/request.h"
#include "integrations/desktop_context.h"
#include "integrations/integration_runtime.h"
#include "integrations/attachments/save_attachment.h"
#include "integrations/voice/microphone_commands.h"
#include "platform/local_window.h"

namespace kivra::app {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using platform::Invocation;
using platform::require_local_window;

constexpr std::string_view kNoRuntimeText = "state not managed for field `runtime`";

// ---- arguments -----------------------------------------------------------------------------------

// The argument of a command that takes no named argument from the page.
struct NoArgument {};

// How a command obtains its named argument: the page's key and the reader of its value. A missing key
// or a reader's refusal becomes the host's "invalid args" text and the body does not run.
template <typename T>
struct Argument {
  std::string_view key;
  JsonRead<T> (*read)(const json::value&) = nullptr;
};

constexpr Argument<NoArgument> kNoArgument{};

template <typename T>
std::expected<T, std::string> obtain(const Argument<T>& argument, const Invocation& invocation) {
  if constexpr (std::is_same_v<T, NoArgument>) {
    return NoArgument{};
  } else {
    const auto* object = invocation.args.if_object();
    const json::value* value = object != nullptr ? object->if_contains(argument.key) : nullptr;
    if (value == nullptr) {
      return std::unexpected(invalid_args_text(invocation.command, argument.key,
                                               "command " + invocation.command + " missing required key " +
                                                   std::string(argument.key)));
    }
    auto decoded = argument.read(*value);
    if (!decoded) return std::unexpected(invalid_args_text(invocation.command, argument.key, decoded.error()));
    return std::move(*decoded);
  }
}

JsonRead<std::string> read_string(const json::value& value) {
  if (const auto* text = value.if_string()) return std::string(*text);
  return std::unexpected(std::string("invalid type: expected a string"));
}

// The page's event channel: "__CHANNEL__:" followed by the callback id the page's bridge registered.
JsonRead<std::uint64_t> read_channel(const json::value& value) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  const auto* text = value.if_string();
  if (text == nullptr || !std::string_view(*text).starts_with(kPrefix)) {
    return std::unexpected(std::string("invalid type: expected a channel (\"__CHANNEL__:<id>\")"));
  }
  const std::string_view digits = std::string_view(*text).substr(kPrefix.size());
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    return std::unexpected(std::string("invalid channel id"));
  }
  return id;
}

JsonRead<gateway::GatewayRequest> read_request(const json::value& value) {
  return gateway::read_gateway_request(value);
}

void answer(platform::Reply& reply, CommandResult result) {
  if (result) return reply.resolve(std::move(*result));
  reply.reject(result.error());
}

// A gateway reply goes to the page as text: a body read as text is placed as it is.
void answer(platform::Reply& reply, Result<gateway::GatewayReply> result) {
  if (result) return reply.resolve_text(gateway::write_gateway_reply_text(std::move(*result)));
  reply.reject(result.error());
}

// ---- the table's entries -------------------------------------------------------------------------

// What a task body receives besides its argument; all of it outlives the body.
struct TaskCall {
  const DesktopState& state;
  const std::shared_ptr<NativeWindow>& window;
  const CommandServices& services;
  std::uint64_t page_load = 0;  // the calling page's load (Invocation::page_load)
};

// What an inline body receives besides its argument. `hub` is null for a command that takes no
// `runtime`. An inline body answers through `done` exactly once, on the main thread, at once or later.
struct InlineCall {
  const std::shared_ptr<NativeWindow>& window;
  integrations::IntegrationRuntime* hub;
};
using Done = std::function<void(CommandResult)>;

// Whether an inline command obtains `runtime` (all but window_action do).
enum class TakesRuntime { yes, no };

struct CommandEntry {
  std::string_view name;
  bool inline_command = false;
  // Task commands, on the runtime: obtains the argument, runs the body and answers.
  std::function<asio::awaitable<void>(Invocation, std::shared_ptr<const DesktopState>, CommandServices)> run_task;
  // Task commands whose answer can sometimes be had without waiting (may be empty), on the main thread:
  // the answer the task would give, or nothing when the task has to run.
  std::function<std::optional<CommandResult>(const DesktopState&, const NativeWindow&)> answer_now;
  // Inline commands, on the main thread: whether `runtime` is obtained, and the rest of the command
  // (argument, guard, body), which calls `finished` once it has answered.
  TakesRuntime runtime = TakesRuntime::yes;
  std::function<void(Invocation, integrations::IntegrationRuntime*, std::function<void()> finished)> run_inline;
};

// The task of one task command: obtains the argument, runs the body (whose first step is the
// local-window guard) and answers. The window and `runtime` were there before it started.
template <typename T, typename Body>
asio::awaitable<void> run_task(Argument<T> argument, Body body, Invocation invocation,
                               std::shared_ptr<const DesktopState> state, CommandServices services) {
  auto value = obtain(argument, invocation);
  if (!value) {
    invocation.reply->reject_text(value.error());
    co_return;
  }
  auto result = co_await body(TaskCall{*state, invocation.window, services, invocation.page_load}, std::move(*value));
  answer(*invocation.reply, std::move(result));
}

// A command run as its own task on the runtime.
template <typename T, typename Body>
CommandEntry task(std::string_view name, Argument<T> argument, Body body) {
  CommandEntry entry{.name = name};
  entry.run_task = [argument, body](Invocation invocation, std::shared_ptr<const DesktopState> state,
                                    CommandServices services) {
    return run_task(argument, body, std::move(invocation), std::move(state), services);
  };
  return entry;
}

// A task command that can answer on the main thread when `now` knows its answer without waiting.
template <typename T, typename Body, typename Now>
CommandEntry task(std::string_view name, Argument<T> argument, Body body, Now now) {
  CommandEntry entry = task(name, argument, body);
  entry.answer_now = now;
  return entry;
}

// A command run inline, in this order: the window, `runtime` when it takes it, the argument, the
// local-window guard, then the body.
template <typename T, typename Body>
CommandEntry inline_command(std::string_view name, TakesRuntime runtime, Argument<T> argument, Body body) {
  CommandEntry entry{.name = name, .inline_command = true, .runtime = runtime};
  entry.run_inline = [argument, body](Invocation invocation, integrations::IntegrationRuntime* hub,
                                      std::function<void()> finished) {
    auto value = obtain(argument, invocation);
    if (!value) {
      invocation.reply->reject_text(value.error());
      return finished();
    }
    if (auto guard = require_local_window(*invocation.window); !guard) {
      invocation.reply->reject(guard.error());
      return finished();
    }
    body(InlineCall{invocation.window, hub}, std::move(*value),
         [reply = invocation.reply, finished = std::move(finished)](CommandResult result) {
           answer(*reply, std::move(result));
           finished();
         });
  };
  return entry;
}

// The thirteen commands. Adding a command is adding its entry here.
const std::vector<CommandEntry>& commands() {
  static const std::vector<CommandEntry> table{
      task("desktop_status", kNoArgument,
           [](TaskCall call, NoArgument) { return desktop_status_command(call.state, *call.window); },
           desktop_status_now),
      task("restore_session", kNoArgument,
           [](TaskCall call, NoArgument) { return restore_session_command(call.state, *call.window); }),
      task("gateway_request", Argument<gateway::GatewayRequest>{"request", read_request},
           [](TaskCall call, gateway::GatewayRequest request) {
             return gateway_request_command(call.state, *call.window, std::move(request));
           }),
      task("realtime_start", Argument<std::uint64_t>{"onEvent", read_channel},
           [](TaskCall call, std::uint64_t channel) {
             return realtime_start_command(call.state, call.window,
                                           call.services.channels->open(call.window, call.page_load, channel));
           }),
      inline_command("realtime_ready", TakesRuntime::yes, Argument<std::uint64_t>{"epoch", kivra::read_u64},
                     [](const InlineCall& call, std::uint64_t epoch, Done done) {
                       if (auto confirmed = call.hub->realtime_slot().confirm_realtime_epoch(epoch); !confirmed) {
                         return done(fail(confirmed.error()));
                       }
                       done(nullptr);
                     }),
      inline_command("realtime_stop", TakesRuntime::yes, kNoArgument, [](const InlineCall& call, NoArgument, Done done) {
        call.hub->realtime_slot().stop_realtime();
        done(nullptr);
      }),
      task("native_set_context", Argument<integrations::DesktopContext>{"context", integrations::read_desktop_context},
           [](TaskCall call, integrations::DesktopContext context) {
             return native_set_context_command(call.state, *call.window, std::move(context));
           }),
      inline_command("window_action", TakesRuntime::no, Argument<WindowAction>{"action", read_window_action},
                     [](const InlineCall& call, WindowAction action, Done done) {
                       run_window_action(call.window, action, [done = std::move(done)](Result<bool> maximized) {
                         if (!maximized) return done(fail(maximized.error()));
                         json::object result;
                         result["maximized"] = *maximized;
                         done(json::value(std::move(result)));
                       });
                     }),
      task("microphone_arm", Argument<std::string>{"chatId", read_string},
           [](TaskCall call, std::string chat_id) {
             return microphone_arm_command(call.state, call.window, std::move(chat_id));
           }),
      task("microphone_stop", Argument<std::string>{"recordingId", read_string},
           [](TaskCall call, std::string recording_id) {
             return microphone_stop_command(call.state, call.window, std::move(recording_id));
           }),
      inline_command("microphone_disarm", TakesRuntime::yes, Argument<std::string>{"recordingId", read_string},
                     [](const InlineCall& call, std::string recording_id, Done done) {
                       integrations::disarm_recording(*call.hub, recording_id);
                       done(nullptr);
                     }),
      task("save_attachment",
           Argument<integrations::AttachmentRequest>{"attachment", integrations::read_attachment_request},
           [](TaskCall call, integrations::AttachmentRequest attachment) {
             return save_attachment_command(call.state, *call.window, std::move(attachment));
           }),
      task("open_saved_attachment", Argument<std::string>{"saveId", read_string},
           [](TaskCall call, std::string save_id) {
             return open_saved_attachment_command(call.state, *call.window, std::move(save_id));
           }),
  };
  return table;
}

const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : commands()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

void CommandSurface::invoke(Invocation invocation) {
  const auto url = invocation.window ? invocation.window->current_url() : std::nullopt;
  if (!invocation.window || !grant_allows(invocation.command, invocation.window->label(), url.value_or(""))) {
    return invocation.reply->reject_text(not_allowed_text(invocation.command));
  }
  if (!dispatch_command(invocation)) invocation.reply->reject_text(not_found_text(invocation.command));
}

bool CommandSurface::dispatch_command(Invocation& invocation) {
  const CommandEntry* entry = find_command(invocation.command);
  if (entry == nullptr) return false;
  if (entry->inline_command) {
    enqueue_inline(std::move(invocation));
  } else {
    spawn_task(std::move(invocation));
  }
  return true;
}

void CommandSurface::spawn_task(Invocation invocation) {
  const CommandEntry& entry = *find_command(invocation.command);
  auto state = state_;
  if (!state) return invocation.reply->reject_text(std::string(kNoRuntimeText));
  // Answered here when the answer is already known: the same answer the task would give, without the
  // hand-off to the runtime and back.
  if (entry.answer_now) {
    if (auto now = entry.answer_now(*state, *invocation.window)) return answer(*invocation.reply, std::move(*now));
  }
  // The task runs detached: its reply is its only result.
  (void)services_.runtime->spawn(entry.run_task(std::move(invocation), std::move(state), services_));
}

void CommandSurface::enqueue_inline(Invocation invocation) {
  inline_queue_.push_back(std::move(invocation));
  drain_inline();
}

void CommandSurface::drain_inline() {
  if (draining_) return;
  draining_ = true;
  while (!inline_running_ && !inline_queue_.empty()) {
    Invocation next = std::move(inline_queue_.front());
    inline_queue_.pop_front();
    inline_running_ = true;
    run_inline(std::move(next), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->inline_running_ = false;
      self->drain_inline();
    });
  }
  draining_ = false;
}

void CommandSurface::run_inline(Invocation invocation, std::function<void()> finished) {
  const CommandEntry& entry = *find_command(invocation.command);
  integrations::IntegrationRuntime* hub = nullptr;
  if (entry.runtime == TakesRuntime::yes) {
    if (!state_) {
      invocation.reply->reject_text(std::string(kNoRuntimeText));
      return finished();
    }
    hub = state_->integrations.get();
  }
  entry.run_inline(std::move(invocation), hub, std::move(finished));
}

}  // namespace kivra::app
