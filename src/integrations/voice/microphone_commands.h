// The microphone commands: one voice note at a time, for the chat on screen, while the main window has
// the focus.
//
// microphone_arm {chatId} reserves the recording slot, checks the session, the chat id, the focus and the
// page's desktop context, asks the gateway whether the chat takes voice notes (5 s for the whole check),
// checks again, waits at most 1 s for the arming turn, starts the capture and answers a RecordingTicket
// {recording_id} once the first audio is in (at most 4 s). microphone_stop {recordingId} ends that
// capture (at most 3 s), checks the focus, the session and the desktop context once more, and answers the
// clip as a MicrophoneResult {bytes_base64, content_type "audio/wav", duration_millis}. microphone_disarm
// {recordingId} discards the recording of that id, if it is the one in the slot, and answers null.
//
// Every failure of these commands is "microphone_unavailable", except the codes passed through unchanged:
// the gateway slot's code, the session's ("session_expired") and the chat check's runner codes. A
// failure after the slot was reserved empties it again (the capture, if started, ends with Discard); a
// refusal because the slot is busy leaves the other recording untouched. The local-window guard is the
// caller's, before these run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "integrations/desktop_state.h"
#include "integrations/integration_runtime.h"
#include "integrations/realtime/notifications.h"
#include "integrations/voice/voice_capture.h"
#include "base/result.h"
#include "session/session_scope.h"

namespace kivra::integrations {

struct VoiceTimings {
  std::chrono::steady_clock::duration chat_check = std::chrono::seconds(5);
  std::chrono::steady_clock::duration arming_turn = std::chrono::seconds(1);
  std::chrono::steady_clock::duration first_audio = std::chrono::seconds(4);
  std::chrono::steady_clock::duration capture_end = std::chrono::seconds(3);
  CaptureTimings capture;
};

struct VoiceSettings {
  VoiceTimings timings;
  SessionOperation run_operation;  // empty: default_session_operation()
};

// Whether the calling window is the local main window and has the keyboard focus now.
using FocusQuery = std::function<boost::asio::awaitable<bool>()>;

// True when the desktop context stored for `scope` allows voice and has `chat_id` (byte for byte) as its
// active chat; a context stored for another scope reads as empty.
[[nodiscard]] bool voice_allowed_in_chat(const IntegrationRuntime& hub, const session::SessionScope& scope,
                                         std::string_view chat_id);

// The commands after the local-window guard. The hub's services must hold the runtime, the audio source
// and the random source, else "microphone_unavailable".
[[nodiscard]] boost::asio::awaitable<Result<boost::json::value>> microphone_arm(const DesktopState& state,
                                                                                FocusQuery focused, std::string chat_id,
                                                                                VoiceSettings settings = {});
[[nodiscard]] boost::asio::awaitable<Result<boost::json::value>> microphone_stop(const DesktopState& state,
                                                                                 FocusQuery focused,
                                                                                 std::string recording_id,
                                                                                 VoiceSettings settings = {});
// microphone_disarm after the guard: never fails.
void disarm_recording(IntegrationRuntime& hub, std::string_view recording_id);

}  // namespace kivra::integrations
