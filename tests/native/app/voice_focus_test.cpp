// The microphone commands as the command surface runs them, with the calling window's focus: a signed-in
// session, a hub whose context allows voice in chat "c1", a fake capture device that delivers audio from
// the start, and the harness's main thread, which the test keeps busy.
#include "app/desktop_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integrations/voice/microphone_commands.h"
#include "platform/random_source.h"
#include "support/fakes/fake_audio_source.h"
#include "support/peers/realtime_harness.h"

namespace kivra::app {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

class CountingRandom final : public platform::RandomSource {
 public:
  IoResult<void> fill(std::span<std::byte> out) override {
    for (auto& byte : out) byte = static_cast<std::byte>(next_++ * 37);
    return {};
  }

 private:
  std::atomic<unsigned> next_{1};
};

// 10 ms of 16 kHz mono tone.
std::vector<std::byte> tone_block() {
  std::vector<std::int16_t> values(160);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>((i % 50) * 400 - 10000);
  std::vector<std::byte> bytes(values.size() * 2);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

asio::awaitable<bool> always_focused() { co_return true; }

// The chat check's answer: "c1" is a direct chat.
asio::awaitable<Result<gateway::GatewayReply>> chat_list(session::SessionState&, gateway::GatewayRequest) {
  co_return gateway::GatewayReply{200, json::parse(R"({"conversations":[{"chat_id":"c1","type":"direct"}]})")};
}

// A command's answer as text: "clip" for a voice clip, else "error:" and the code.
std::string answer_text(const std::optional<CommandResult>& answer) {
  if (!answer) return "not run";
  if (!*answer) return "error:" + std::string(code_text(answer->error()));
  const auto* reply = (*answer)->if_object();
  return reply != nullptr && reply->contains("bytes_base64") ? "clip" : "ok:" + json::serialize(**answer);
}

// Holds the main thread from the hold's start until end() or the hold's end, whichever comes first.
class MainThreadHold {
 public:
  explicit MainThreadHold(test::ThreadMainThread& main) {
    main.post([held = release_.get_future().share()] { held.wait(); });
  }
  ~MainThreadHold() { end(); }
  void end() {
    if (!std::exchange(released_, true)) release_.set_value();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

class VoiceFocusTest : public ::testing::Test {
 protected:
  VoiceFocusTest() {
    scope_ = h_.sign_in("me");
    h_.hub->set_services(integrations::IntegrationServices{&h_.runtime, &h_.main, h_.notifier, audio_, random_});
    audio_->feed(tone_block(), 10ms);
    integrations::DesktopContext context;
    context.active_chat_id = "c1";
    context.voice_allowed = true;
    EXPECT_TRUE(h_.hub->store_desktop_context(scope_, context, [this](const session::SessionScope& scope) {
      return h_.session->session_is_current(scope);
    }));
  }

  // A running recording in "c1", armed with the window focused; its id, or the empty text.
  std::string armed_recording() {
    integrations::VoiceSettings settings;
    settings.run_operation = chat_list;
    settings.timings.arming_turn = 20s;  // the previous case's capture may still be letting the device go
    integrations::FocusQuery focused = always_focused;
    auto ticket = h_.runtime.block_on(integrations::microphone_arm(h_.state, std::move(focused), "c1", settings));
    if (!ticket || !*ticket || !(*ticket)->is_object()) return {};
    const auto* id = (*ticket)->as_object().if_contains("recording_id");
    return id != nullptr && id->is_string() ? std::string(id->as_string()) : std::string();
  }

  test::RealtimeHarness h_;
  session::SessionScope scope_;
  std::shared_ptr<test::FakeAudioSource> audio_ = std::make_shared<test::FakeAudioSource>();
  std::shared_ptr<CountingRandom> random_ = std::make_shared<CountingRandom>();
};

// The commands read the window's focus as the main thread last recorded it and never wait for the main
// thread to answer: here it is busy with one long job for each whole command (as it is with the page's
// frames during a burst). A window that is gone counts as not focused.
TEST_F(VoiceFocusTest, CommandsJudgeTheFocusWithoutWaitingForTheMainThread) {
  enum class Command { arm, stop };
  struct Case {
    const char* name;
    Command command;
    bool focused;
    bool window_gone;
    std::string answer;
  };
  const Case cases[] = {
      {"stop, focused", Command::stop, true, false, "clip"},
      {"stop, focus lost", Command::stop, false, false, "error:microphone_unavailable"},
      {"stop, window gone", Command::stop, true, true, "error:microphone_unavailable"},
      {"arm, focus lost", Command::arm, false, false, "error:microphone_unavailable"},
      {"arm, window gone", Command::arm, true, true, "error:microphone_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h_.window->focused = true;
    h_.window->gone = false;
    std::string recording;
    if (c.command == Command::stop) {
      recording = armed_recording();
      ASSERT_FALSE(recording.empty());
    }

    MainThreadHold hold(h_.main);
    // As the main thread's focus and destroy handlers record them.
    h_.window->focused = c.focused;
    h_.window->gone = c.window_gone;
    auto answered = std::async(std::launch::async, [&] {
      auto command = c.command == Command::stop ? microphone_stop_command(h_.state, h_.window, recording)
                                                : microphone_arm_command(h_.state, h_.window, "c1");
      return answer_text(h_.runtime.block_on(std::move(command)));
    });
    if (answered.wait_for(20s) != std::future_status::ready) {
      hold.end();
      answered.wait();
      FAIL() << "the command waited for the main thread";
    }
    EXPECT_EQ(answered.get(), c.answer);
  }
}

}  // namespace
}  // namespace kivra::app
