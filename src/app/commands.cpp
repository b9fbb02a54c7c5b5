#include "app/commands.h"

#include <boost/json/value.hpp>
#include <charconv>
#include <string>

#include "app/context.h"
#include "app/desktop_commands.h"
#include "app/window_policy.h"
#include "base/json_read.h"
#include "gateway/request.h"
#include "integrations/desktop_context.h"
#include "integrations/integration_runtime.h"
#include "integrations/save_attachment.h"
#include "integrations/voice.h"
#include "platform/local_window.h"

namespace kivra::app {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using platform::Invocation;
using platform::require_local_window;

enum class CommandId {
  desktop_status,
  restore_session,
  gateway_request,
  realtime_start,
  realtime_ready,
  realtime_stop,
  native_set_context,
  window_action,
  microphone_arm,
  microphone_stop,
  microphone_disarm,
  save_attachment,
  open_saved_attachment,
};

struct CommandEntry {
  std::string_view name;
  CommandId id;
  bool inline_command;
};

constexpr CommandEntry kCommands[] = {
    {"desktop_status", CommandId::desktop_status, false},
    {"restore_session", CommandId::restore_session, false},
    {"gateway_request", CommandId::gateway_request, false},
    {"realtime_start", CommandId::realtime_start, false},
    {"realtime_ready", CommandId::realtime_ready, true},
    {"realtime_stop", CommandId::realtime_stop, true},
    {"native_set_context", CommandId::native_set_context, false},
    {"window_action", CommandId::window_action, true},
    {"microphone_arm", CommandId::microphone_arm, false},
    {"microphone_stop", CommandId::microphone_stop, false},
    {"microphone_disarm", CommandId::microphone_disarm, true},
    {"save_attachment", CommandId::save_attachment, false},
    {"open_saved_attachment", CommandId::open_saved_attachment, false},
};

const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// One named argument of the page, or the host's "invalid args" text when it is missing.
std::expected<const json::value*, std::string> named_argument(const Invocation& invocation, std::string_view key) {
  const auto* object = invocation.args.if_object();
  const json::value* value = object != nullptr ? object->if_contains(key) : nullptr;
  if (value == nullptr) {
    return std::unexpected(invalid_args_text(
        invocation.command, key, "command " + invocation.command + " missing required key " + std::string(key)));
  }
  return value;
}

// Decodes one named argument with `reader`; a refusal becomes the host's "invalid args" text.
template <typename Reader>
auto decode_argument(const Invocation& invocation, std::string_view key, Reader reader)
    -> std::expected<typename decltype(reader(std::declval<const json::value&>()))::value_type, std::string> {
  auto value = named_argument(invocation, key);
  if (!value) return std::unexpected(value.error());
  auto decoded = reader(**value);
  if (!decoded) return std::unexpected(invalid_args_text(invocation.command, key, decoded.error()));
  return std::move(*decoded);
}

std::expected<std::string, std::string> read_string(const json::value& value) {
  if (const auto* text = value.if_string()) return std::string(*text);
  return std::unexpected(std::string("invalid type: expected a string"));
}

// The page's event channel: "__CHANNEL__:" followed by the callback id the page's bridge registered.
std::expected<std::uint64_t, std::string> read_channel(const json::value& value) {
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

void answer(const Invocation& invocation, Result<json::value> result) {
  if (result) return invocation.reply->resolve(std::move(*result));
  invocation.reply->reject(result.error());
}

// The body of one task command, after its arguments were obtained.
asio::awaitable<void> run_task_command(CommandId id, Invocation invocation, std::shared_ptr<const DesktopState> state,
                                       CommandServices services) {
  // Every argument is obtained before the body runs, in the command's order: window, runtime, argument.
  switch (id) {
    case CommandId::desktop_status:
      answer(invocation, co_await desktop_status_command(*state, *invocation.window));
      co_return;
    case CommandId::restore_session:
      answer(invocation, co_await restore_session_command(*state, *invocation.window));
      co_return;
    case CommandId::native_set_context: {
      auto context = decode_argument(invocation, "context", integrations::read_desktop_context);
      if (!context) co_return invocation.reply->reject_text(context.error());
      answer(invocation, co_await native_set_context_command(*state, *invocation.window, std::move(*context)));
      co_return;
    }
    case CommandId::realtime_start: {
      auto channel = decode_argument(invocation, "onEvent", read_channel);
      if (!channel) co_return invocation.reply->reject_text(channel.error());
      auto port = services.channels->open(invocation.window, *channel);
      answer(invocation, co_await realtime_start_command(*state, invocation.window, std::move(port)));
      co_return;
    }
    case CommandId::gateway_request: {
      auto request = decode_argument(invocation, "request",
                                     [](const json::value& value) { return gateway::read_gateway_request(value); });
      if (!request) co_return invocation.reply->reject_text(request.error());
      answer(invocation, co_await gateway_request_command(*state, *invocation.window, std::move(*request)));
      co_return;
    }
    case CommandId::microphone_arm: {
      auto chat_id = decode_argument(invocation, "chatId", read_string);
      if (!chat_id) co_return invocation.reply->reject_text(chat_id.error());
      answer(invocation, co_await microphone_arm_command(*state, invocation.window, std::move(*chat_id)));
      co_return;
    }
    case CommandId::microphone_stop: {
      auto recording_id = decode_argument(invocation, "recordingId", read_string);
      if (!recording_id) co_return invocation.reply->reject_text(recording_id.error());
      answer(invocation, co_await microphone_stop_command(*state, invocation.window, std::move(*recording_id)));
      co_return;
    }
    case CommandId::save_attachment: {
      auto attachment = decode_argument(invocation, "attachment", integrations::read_attachment_request);
      if (!attachment) co_return invocation.reply->reject_text(attachment.error());
      answer(invocation, co_await save_attachment_command(*state, *invocation.window, std::move(*attachment)));
      co_return;
    }
    case CommandId::open_saved_attachment: {
      auto save_id = decode_argument(invocation, "saveId", read_string);
      if (!save_id) co_return invocation.reply->reject_text(save_id.error());
      answer(invocation, co_await open_saved_attachment_command(*state, *invocation.window, std::move(*save_id)));
      co_return;
    }
    default:
      invocation.reply->reject_text(not_found_text(invocation.command));
      co_return;
  }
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
  const CommandEntry* entry = find_command(invocation.command);
  auto state = state_;
  if (!state) return invocation.reply->reject_text("state not managed for field `runtime`");
  // The task runs detached: its reply is its only result.
  (void)services_.runtime->spawn(run_task_command(entry->id, std::move(invocation), std::move(state), services_));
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
  const CommandEntry* entry = find_command(invocation.command);
  const platform::NativeWindow& window = *invocation.window;
  // window_action receives no `runtime`; the three others obtain it right after the window.
  if (entry->id == CommandId::window_action) {
    auto action = decode_argument(invocation, "action", read_window_action);
    if (!action) {
      invocation.reply->reject_text(action.error());
      return finished();
    }
    if (auto guard = require_local_window(window); !guard) {
      invocation.reply->reject(guard.error());
      return finished();
    }
    auto reply = invocation.reply;
    run_window_action(invocation.window, *action,
                      [reply, finished = std::move(finished)](Result<bool> maximized) {
                        if (!maximized) {
                          reply->reject(maximized.error());
                        } else {
                          json::object result;
                          result["maximized"] = *maximized;
                          reply->resolve(std::move(result));
                        }
                        finished();
                      });
    return;
  }

  if (!state_) {
    invocation.reply->reject_text("state not managed for field `runtime`");
    return finished();
  }
  integrations::IntegrationRuntime& hub = *state_->integrations;
  switch (entry->id) {
    case CommandId::realtime_stop:
      if (auto guard = require_local_window(window); !guard) {
        invocation.reply->reject(guard.error());
        break;
      }
      hub.stop_realtime();
      invocation.reply->resolve(nullptr);
      break;
    case CommandId::realtime_ready: {
      auto epoch = decode_argument(invocation, "epoch", kivra::read_u64);
      if (!epoch) {
        invocation.reply->reject_text(epoch.error());
        break;
      }
      if (auto guard = require_local_window(window); !guard) {
        invocation.reply->reject(guard.error());
        break;
      }
      if (auto confirmed = hub.confirm_realtime_epoch(*epoch); !confirmed) {
        invocation.reply->reject(confirmed.error());
        break;
      }
      invocation.reply->resolve(nullptr);
      break;
    }
    case CommandId::microphone_disarm: {
      auto recording_id = decode_argument(invocation, "recordingId", read_string);
      if (!recording_id) {
        invocation.reply->reject_text(recording_id.error());
        break;
      }
      if (auto guard = require_local_window(window); !guard) {
        invocation.reply->reject(guard.error());
        break;
      }
      integrations::disarm_recording(hub, *recording_id);
      invocation.reply->resolve(nullptr);
      break;
    }
    default:
      invocation.reply->reject_text(not_found_text(invocation.command));
      break;
  }
  finished();
}

}  // namespace kivra::app
