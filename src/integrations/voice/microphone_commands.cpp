/*
 * Runs microphone_arm and microphone_stop over the hub's RecordingSlot. Arming reserves the slot
 * with an ArmGuard and checks the chat id, the focus and the desktop context. Those checks are
 * repeated after the gateway's voice check. It then takes the one-permit arming turn, starts the
 * capture on the blocking pool and waits for its first audio. Finally it disarms the guard so the
 * recording stays for stop. Stopping takes the recording out with its control set to Stop and
 * waits for the capture's PCM. It encodes that as base64 WAV and answers only if the slot is
 * released while the context still matches. Any early return drops the guard, which empties the
 * slot.
 */
#include "integrations/voice/microphone_commands.h"

#include <boost/json/object.hpp>

#include <optional>
#include <utility>

#include "base/async/race.h"
#include "base/base64.h"
#include "base/safe_id.h"
#include "integrations/voice/voice_chat_check.h"
#include "integrations/voice/voice_pcm.h"
#include "integrations/voice/recording_slot.h"
#include "session/session_state.h"

namespace kivra::integrations {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Chat ids with this prefix are refused at arming, before any gateway call.
constexpr std::string_view kSecretChatPrefix = "sch_";

Result<json::value> unavailable() { return fail(Code::microphone_unavailable); }

// The capture task: runs the capture on the blocking pool and gives the arming turn back when it ends.
CaptureHandle start_capture(async::Runtime& runtime, std::shared_ptr<platform::AudioSource> audio, CaptureInputs inputs,
                            async::Semaphore::Permit permit, CaptureTimings timings) {
  // The runtime is captured by reference, so it must outlive the capture task. The permit is
  // released only after start_voice_capture returns, so the next arm cannot take the arming turn
  // while this capture still runs.
  return runtime.spawn_blocking([&runtime, audio = std::move(audio), inputs = std::move(inputs),
                                 permit = std::move(permit), timings]() mutable {
    CaptureResult result = start_voice_capture(runtime, *audio, std::move(inputs), timings);
    permit.release();
    return result;
  });
}

json::value ticket(const std::string& recording_id) {
  json::object reply;
  reply["recording_id"] = recording_id;
  return reply;
}

json::value microphone_result(std::string bytes_base64, std::uint32_t duration_millis) {
  json::object reply;
  reply["bytes_base64"] = std::move(bytes_base64);
  reply["content_type"] = "audio/wav";
  reply["duration_millis"] = duration_millis;
  return reply;
}

}  // namespace

// Both conditions must hold; a context with no active chat never allows voice.
bool voice_allowed_in_chat(const IntegrationRuntime& hub, const session::SessionScope& scope, std::string_view chat_id) {
  const DesktopContext context = hub.desktop_context_for_scope(scope);
  return context.voice_allowed && context.active_chat_id && *context.active_chat_id == chat_id;
}

asio::awaitable<Result<json::value>> microphone_arm(const DesktopState& state, FocusQuery focused, std::string chat_id,
                                                   VoiceSettings settings) {
  // The gateway error and the service checks come before arm_recording, so these failures never
  // reserve the slot.
  if (auto code = state.gateway_error()) co_return fail(*code);
  const std::shared_ptr<session::SessionState> session = state.session();
  IntegrationRuntime& hub = *state.integrations;
  const IntegrationServices services = hub.services();
  if (services.runtime == nullptr || !services.audio || !services.random) co_return unavailable();
  const VoiceTimings& timings = settings.timings;
  RecordingSlot& slot = hub.recording_slot();

  // From here on every failure drops the guard, which empties the slot (and discards a started capture).
  auto guard = slot.arm_recording(*services.random);
  // A busy slot fails here without creating a guard, so the recording already in the slot is left
  // untouched.
  if (!guard) co_return fail(guard.error());
  const auto scope = co_await session->require_session();
  if (!scope) co_return fail(scope.error());
  // Captures `scope` by reference; start_recording and running_unstopped call it under the slot
  // lock, so it must stay non-blocking.
  const auto still_current = [&] { return session->session_is_current(*scope); };

  if (!is_safe_id(chat_id) || chat_id.starts_with(kSecretChatPrefix)) co_return unavailable();
  // Focus and desktop context are checked both before and after the voice check, because that
  // check may take up to timings.chat_check.
  const bool focused_before = co_await focused();
  if (!focused_before || !voice_allowed_in_chat(hub, *scope, chat_id)) co_return unavailable();

  SessionOperation run_operation = settings.run_operation ? settings.run_operation : default_session_operation();
  // An empty outer result means the deadline passed (unavailable). An inner error is the check's
  // own code, passed unchanged, and any verdict other than allowed is unavailable.
  const auto checked =
      co_await async::with_deadline(check_voice_chat(*session, chat_id, std::move(run_operation)), timings.chat_check);
  if (!checked) co_return unavailable();
  if (!*checked) co_return fail(checked->error());
  if (**checked != VoiceChatVerdict::allowed) co_return unavailable();

  const bool focused_after = co_await focused();
  if (!focused_after || !still_current() || !voice_allowed_in_chat(hub, *scope, chat_id)) co_return unavailable();

  // While an earlier capture still holds the single permit, this wait times out after
  // timings.arming_turn.
  auto permit = co_await slot.arming_turn()->acquire(timings.arming_turn);
  if (!permit) co_return unavailable();
  auto [first_audio_sender, first_audio] = async::oneshot<void>();

  // Captures by reference and consumes `*permit` and the first-audio sender; start_recording calls
  // it at most once, under the slot lock.
  const CaptureStarter starter = [&](async::Watch<CaptureControl>::Receiver control) {
    CaptureInputs inputs{std::move(control), session->subscribe_session_changes(), scope->generation,
                         std::move(first_audio_sender)};
    return start_capture(*services.runtime, services.audio, std::move(inputs), std::move(*permit), timings.capture);
  };
  // Unstarted, the permit and the first-audio sender go back when this frame ends.
  if (!slot.start_recording(guard->id(), still_current, *scope, chat_id, starter)) co_return unavailable();

  const auto first = co_await async::with_deadline(first_audio.receive(), timings.first_audio);
  if (!first || !first->has_value()) co_return unavailable();  // no audio in time, or the capture ended

  // Between the first audio and now, a stop or discard may have arrived or the session may have
  // changed; either makes arming fail.
  if (!slot.running_unstopped(guard->id(), still_current)) co_return unavailable();
  // The id text is copied before disarming, because the ticket outlives the guard.
  const std::string recording_id = *guard->id();
  guard->disarm();  // the recording stays in the slot for microphone_stop
  co_return ticket(recording_id);
}

asio::awaitable<Result<json::value>> microphone_stop(const DesktopState& state, FocusQuery focused,
                                                    std::string recording_id, VoiceSettings settings) {
  if (auto code = state.gateway_error()) co_return fail(*code);
  const std::shared_ptr<session::SessionState> session = state.session();
  IntegrationRuntime& hub = *state.integrations;

  // From here on every failure drops `stopping`: its guard empties the slot and the audio is discarded.
  auto stopping = hub.recording_slot().take_recording(recording_id);
  // take_recording has already sent Stop on success; on failure it left the slot as it was.
  if (!stopping) co_return unavailable();
  const bool focused_before = co_await focused();
  // The session is compared with the scope stored when the recording started, not with a fresh
  // one.
  if (!focused_before || !session->session_is_current(stopping->scope)) co_return unavailable();

  const auto captured = co_await async::with_deadline(stopping->capture.receive(), settings.timings.capture_end);
  if (!captured || !captured->has_value()) co_return unavailable();  // not ended in time, or did not run to its end
  CaptureResult pcm = std::move(captured->value());
  // The capture's own error code passes through unchanged.
  if (!pcm) co_return fail(pcm.error());
  auto clip = encode_wav(std::move(*pcm));
  if (!clip) co_return fail(clip.error());
  std::string bytes_base64 = encode_base64_standard(std::as_bytes(std::span(clip->bytes)));
  const std::uint32_t duration_millis = clip->duration_millis;
  // The WAV buffer is emptied once encoded, so only the base64 text is kept while the focus and
  // release checks run.
  clip->bytes = {};

  const bool focused_after = co_await focused();
  if (!focused_after) co_return unavailable();
  // Passes a session check and a step that consumes the guard through release_arm_guard; that step
  // is true only if the slot still held this very id object.
  const bool released = hub.release_recording_for_context(
      stopping->scope, stopping->chat_id, [&] { return session->session_is_current(stopping->scope); },
      [&] { return release_arm_guard(std::move(stopping->guard)).has_value(); });
  if (!released) co_return unavailable();
  co_return microphone_result(std::move(bytes_base64), duration_millis);
}

// Matches by id text and does nothing when the slot holds another recording or none.
void disarm_recording(IntegrationRuntime& hub, std::string_view recording_id) {
  hub.recording_slot().drop_recording_with_id(recording_id);
}

}  // namespace kivra::integrations
