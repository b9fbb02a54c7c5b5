// The bodies of the task commands, each run on the asynchronous runtime after the command surface
// obtained its arguments. Every body begins with the local-window guard; the gateway slot rule follows
// for every command but desktop_status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "gateway/exchange.h"
#include "gateway/request.h"
#include "integrations/desktop_context.h"
#include "integrations/desktop_state.h"
#include "integrations/attachments/save_attachment.h"
#include "platform/channel.h"
#include "platform/window.h"

namespace kivra::app {

using CommandResult = Result<boost::json::value>;
using integrations::DesktopState;
using platform::NativeWindow;
template <typename T>
using Awaitable = boost::asio::awaitable<T>;

Awaitable<CommandResult> desktop_status_command(const DesktopState& state, const NativeWindow& window);
// desktop_status without waiting: the answer desktop_status_command would give, when it is known at once
// (the guard refuses, the gateway slot holds a code, or the session lock is free with nobody queued for
// it); nothing when the command has to wait for the session lock. Takes the lock only with try_lock.
[[nodiscard]] std::optional<CommandResult> desktop_status_now(const DesktopState& state, const NativeWindow& window);
Awaitable<CommandResult> restore_session_command(const DesktopState& state, const NativeWindow& window);
Awaitable<CommandResult> native_set_context_command(const DesktopState& state, const NativeWindow& window,
                                                    integrations::DesktopContext context);
Awaitable<CommandResult> realtime_start_command(const DesktopState& state, std::shared_ptr<NativeWindow> window,
                                                std::shared_ptr<platform::ChannelPort> channel);
// gateway_request: the guard; registration_offer is answered before the gateway slot is consulted, so
// it works while no gateway is configured; a slot holding an error code answers that code (before any
// validation); everything else runs through the session runner. A reply with a status outside
// 200..299 is a reply ({"status", "body"}), not a command failure. The reply is read for the page: a
// json success body may come as text (`GatewayReply::body_text`). `state` and `window` must outlive
// the call.
Awaitable<Result<gateway::GatewayReply>> gateway_request_command(const DesktopState& state, const NativeWindow& window,
                                                                 gateway::GatewayRequest request);
Awaitable<CommandResult> microphone_arm_command(const DesktopState& state, std::shared_ptr<NativeWindow> window,
                                                std::string chat_id);
Awaitable<CommandResult> microphone_stop_command(const DesktopState& state, std::shared_ptr<NativeWindow> window,
                                                 std::string recording_id);
// save_attachment and open_saved_attachment: the guard, the gateway slot, then the bodies of
// integrations/attachments/save_attachment.h and integrations/attachments/open_saved_attachment.h with the hub's table, queue
// and attachment services. Without those services (set at start-up) they answer their failure codes.
Awaitable<CommandResult> save_attachment_command(const DesktopState& state, const NativeWindow& window,
                                                 integrations::AttachmentRequest attachment);
Awaitable<CommandResult> open_saved_attachment_command(const DesktopState& state, const NativeWindow& window,
                                                       std::string save_id);

}  // namespace kivra::app
