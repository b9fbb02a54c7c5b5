// The whole program in its real window records a voice note for the page: signed in against a fake
// gateway whose conversation list names the chat as active, with PulseAudio's sine source as the
// system's default microphone. Needs a display (tests/with-desktop.sh) and the private PulseAudio server
// of tests/with-pulse.sh; without the server the test skips, except under CI, where it fails.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json_write.h"
#include "support/program/desktop_journey.h"
#include "support/peers/fake_gateway.h"
#include "support/peers/pactl.h"
#include "support/fakes/temp_dir.h"

namespace kivra::platform::linux_host {
namespace {

using test::Step;

using test::pactl;

// An unsigned token of the shape the session reads (its claims are checked, its signature is not).
std::string token(std::string_view use, std::uint64_t serial) {
  const auto exp = static_cast<std::uint64_t>(std::time(nullptr)) + 3600;
  const std::string payload = R"({"sub":"usr_voice","sid":"s1","iss":"https://id.example","token_use":")" +
                              std::string(use) + R"(","exp":)" + std::to_string(exp) +
                              R"(,"n":)" + std::to_string(serial) + "}";
  return "eyJhbGciOiJub25lIn0." + encode_base64url(payload) + ".c2ln";
}

// Helpers of the steps, after the journey kit: a command's answer or its error code, and a desktop
// context naming a chat.
const char* const kVoiceKit = R"JS(
const invoke = (command, args) => window.__KIVRA_INTERNALS__.invoke(command, args);
const answer = async (command, args) => {
  try { return { ok: await invoke(command, args) }; } catch (failure) { return { code: failure?.code ?? String(failure) }; }
};
const context = (chat) => ({ active_chat_id: chat, voice_allowed: true, notifications_enabled: false, dialog_open: false });
)JS";

Step page_step(std::string name, const std::string& body) { return test::page_step(std::move(name), kVoiceKit + body); }

class VoiceNote : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVRA_REQUIRE_DESKTOP(false);
    if (std::getenv("KIVRA_TEST_PULSE") == nullptr || !pactl("info")) {
      if (std::getenv("CI") != nullptr) FAIL() << "CI runs this test against PulseAudio (tests/with-pulse.sh)";
      GTEST_SKIP() << "needs the private PulseAudio server of tests/with-pulse.sh";
    }
    const auto module = pactl("load-module module-sine-source source_name=voicetest rate=48000 frequency=440");
    ASSERT_TRUE(module && pactl("set-default-source voicetest"));
    module_ = *module;

    test::prepare_user(temp_.path(), gateway_.origin());

    gateway_.route("POST", "/v1/auth/login",
                   test::ScriptedReply::json(200, R"({"access_token":")" + access_token_ +
                                                      R"(","refresh_token":")" + token("refresh", 1) +
                                                      R"(","user":{"id":"usr_voice"}})"));
    gateway_.route("POST", "/v1/auth/logout", test::ScriptedReply::json(200, "{}"));
    gateway_.route("GET", "/v1/chats",
                   test::ScriptedReply::json(
                       200, R"({"conversations":[{"chat_id":"chat_voice","type":"group","lifecycle_state":"active"},)"
                            R"({"chat_id":"chat_closed","type":"group","lifecycle_state":"closed"}]})"));
  }

  void TearDown() override {
    test::forget_gateway();
    if (!module_.empty()) (void)pactl("unload-module " + module_);
  }

  test::TempDir temp_;
  test::FakeGateway gateway_;
  std::string module_;
  const std::string access_token_ = token("access", 1);
};

TEST_F(VoiceNote, ThePageArmsAndStopsARecordingOfTheActiveChat) {
  std::vector<Step> steps = {
      // Signed in once the page's start-up has ended in the login view: its restore_session would otherwise
      // find the new session and report the page's own desktop context over the test's.
      page_step("sign in and focus",
                "await until('the login view, ready', () => view() === 'login' && idle() &&"
                "  !card().querySelector('form button[type=\"submit\"]').disabled);"
                "const login = await answer('gateway_request', { request: { operation: 'login',"
                "  body: { identifier: 'voice@example.com', password: 'p' } } });"
                "await answer('window_action', { action: 'restore' });"
                "return login.ok?.status ?? login.code;"),
      page_step("a closed chat is refused",
                "await invoke('native_set_context', { context: context('chat_closed') });"
                "return (await answer('microphone_arm', { chatId: 'chat_closed' })).code;"),
      page_step("arm, record, stop",
                "await invoke('native_set_context', { context: context('chat_voice') });"
                "const ticket = await answer('microphone_arm', { chatId: 'chat_voice' });"
                "if (!ticket.ok) return ticket;"
                "await sleep(400);"
                "const clip = await answer('microphone_stop', { recordingId: ticket.ok.recording_id });"
                "if (!clip.ok) return clip;"
                "return { id: ticket.ok.recording_id, keys: Object.keys(clip.ok), bytes: clip.ok.bytes_base64,"
                "  type: clip.ok.content_type, duration: clip.ok.duration_millis };"),
      page_step("the recording is gone",
                "return (await answer('microphone_stop', { recordingId: 'anything' })).code;"),
  };
  ASSERT_EQ(test::run_program(steps), 0);
  SCOPED_TRACE(test::transcript(steps));

  EXPECT_EQ(steps[0].result, "200");
  EXPECT_EQ(steps[1].result, R"("microphone_unavailable")");
  const auto recorded = test::parsed(steps[2]);
  ASSERT_TRUE(recorded.is_object() && recorded.as_object().contains("bytes"));
  const auto& clip = recorded.as_object();
  EXPECT_EQ(clip.at("id").as_string().size(), 22u);
  EXPECT_EQ(serialize_compact(clip.at("keys")), R"(["bytes_base64","content_type","duration_millis"])");
  EXPECT_EQ(clip.at("type").as_string(), "audio/wav");
  const auto wav = decode_base64_standard(clip.at("bytes").as_string());
  ASSERT_TRUE(wav);
  ASSERT_GT(wav->size(), 44u);
  EXPECT_EQ(std::string(text_view(std::span(*wav).first(4))), "RIFF");
  const auto duration = clip.at("duration").to_number<std::int64_t>();
  EXPECT_EQ(duration, static_cast<std::int64_t>((wav->size() - 44 + 31) / 32));
  EXPECT_GE(duration, 200) << "the sine source delivered too little in 400 ms";
  // The tone is there: the clip is not silence.
  std::int64_t peak = 0;
  for (std::size_t at = 44; at + 1 < wav->size(); at += 2) {
    const auto sample = static_cast<std::int16_t>(std::to_integer<int>((*wav)[at]) | (std::to_integer<int>((*wav)[at + 1]) << 8));
    peak = std::max<std::int64_t>(peak, std::abs(sample));
  }
  EXPECT_GT(peak, 1000);
  EXPECT_EQ(steps[3].result, R"("microphone_unavailable")");

  // The chat check asked the gateway for the conversation list with the signed-in session's token.
  bool listed = false;
  for (const auto& request : gateway_.requests()) {
    if (request.method == "GET" && request.path() == "/v1/chats") {
      listed = true;
      EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer " + access_token_);
    }
  }
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace kivra::platform::linux_host
