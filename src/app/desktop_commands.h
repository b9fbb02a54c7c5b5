// The bodies of the task commands, each run on the asynchronous runtime after the command surface
// obtained its arguments. Every body begins with the local-window guard; the gateway slot rule follows
// for every command but desktop_status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "app/desktop_context.h"
#include "app/desktop_state.h"
#include "base/result.h"
#include "platform/channel.h"
#include "platform/window.h"

namespace kivra::app {

using CommandResult = Result<boost::json::value>;

boost::asio::awaitable<CommandResult> desktop_status_command(const DesktopState& state, const platform::NativeWindow& window);
boost::asio::awaitable<CommandResult> restore_session_command(const DesktopState& state, const platform::NativeWindow& window);
boost::asio::awaitable<CommandResult> native_set_context_command(const DesktopState& state, const platform::NativeWindow& window,
                                                                 DesktopContext context);
boost::asio::awaitable<CommandResult> realtime_start_command(const DesktopState& state,
                                                             std::shared_ptr<platform::NativeWindow> window,
                                                             std::shared_ptr<platform::ChannelPort> channel);
boost::asio::awaitable<CommandResult> gateway_request_command(const DesktopState& state, const platform::NativeWindow& window,
                                                              boost::json::value request);
boost::asio::awaitable<CommandResult> microphone_arm_command(const DesktopState& state,
                                                             std::shared_ptr<platform::NativeWindow> window,
                                                             std::string chat_id);
boost::asio::awaitable<CommandResult> microphone_stop_command(const DesktopState& state,
                                                              std::shared_ptr<platform::NativeWindow> window,
                                                              std::string recording_id);
boost::asio::awaitable<CommandResult> save_attachment_command(const DesktopState& state, const platform::NativeWindow& window,
                                                              boost::json::value attachment);
boost::asio::awaitable<CommandResult> open_saved_attachment_command(const DesktopState& state,
                                                                    const platform::NativeWindow& window,
                                                                    std::string save_id);

}  // namespace kivra::app
