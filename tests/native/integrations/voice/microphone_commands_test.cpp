// The microphone commands and the recording slot, through a fake capture device behind the audio seam:
// a signed-in session, the hub with a desktop context that allows voice in chat "c1", a focus query the
// test controls, and a chat check that answers at once unless a test scripts it otherwise.
#include "integrations/voice/microphone_commands.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/notify.h"
#include "base/async/race.h"
#include "base/base64.h"
#include "base/safe_id.h"
#include "integrations/voice/voice_pcm.h"
#include "integrations/voice/recording_slot.h"
#include "support/fakes/fake_audio_source.h"
#include "support/peers/realtime_harness.h"

namespace kivra::integrations {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using platform::AudioConfig;
using platform::SampleFormat;
using test::FakeAudioSource;

// Fills each byte with next * 37, truncated to a byte, and advances next per byte: 1, 2, 3 give
// 37, 74, 111, and 7 gives 259 mod 256 = 3. Successive arms therefore draw different ids. Setting
// failing makes fill return an error instead.
class FakeRandom final : public platform::RandomSource {
 public:
  IoResult<void> fill(std::span<std::byte> out) override {
    if (failing) return fail(IoError::rule("no randomness"));
    for (auto& byte : out) byte = static_cast<std::byte>(next++ * 37);
    return {};
  }
  // Atomics because the commands read these from runtime threads while the test thread sets them.
  std::atomic<bool> failing{false};
  std::atomic<unsigned> next{1};
};

// The focus of the calling window as the test sets it; while gated, each query waits for release().
struct FakeFocus {
  std::atomic<bool> focused{true};
  std::atomic<bool> gated{false};
  std::atomic<int> queries{0};
  async::Notify gate;

  // Counts the query before any wait, so a test can see a query has begun while it is still gated.
  // Takes the shared_ptr by value to keep the object alive across the suspension.
  static boost::asio::awaitable<bool> ask(std::shared_ptr<FakeFocus> self) {
    ++self->queries;
    if (self->gated) co_await self->gate.notified();
    co_return self->focused.load();
  }
  // Wakes one gated query; the test clears gated first so later queries do not block.
  void release() { gate.notify_one(); }
};

// The chat check's pages: every request gets `reply`, after `delay_ms`.
struct FakeChatList {
  std::atomic<int> requests{0};
  std::mutex mutex;
  // By default it lists c1 as a direct chat and "sch" as a group.
  Result<gateway::GatewayReply> reply = gateway::GatewayReply{
      200, json::parse(R"({"conversations":[{"chat_id":"c1","type":"direct"},{"chat_id":"sch","type":"group"}]})")};
  std::atomic<long long> delay_ms{0};

  // Sleeps delay_ms first, then copies the reply under the mutex, so set() from the test thread
  // never races with a reply in progress.
  static boost::asio::awaitable<Result<gateway::GatewayReply>> answer(std::shared_ptr<FakeChatList> self) {
    ++self->requests;
    co_await async::sleep_for(std::chrono::milliseconds(self->delay_ms.load()));
    std::lock_guard lock(self->mutex);
    co_return self->reply;
  }
  void set(std::uint16_t status, std::string_view body) {
    std::lock_guard lock(mutex);
    reply = gateway::GatewayReply{status, json::parse(body)};
  }
  void set(Code code) {
    std::lock_guard lock(mutex);
    reply = fail(code);
  }
};

// A sawtooth of 16-bit samples, (i % 50) * 400 - 10000, spanning -10000 to 9600. It is copied
// bytewise in host order, 2 bytes per sample: 160 samples are 320 bytes.
std::vector<std::byte> tone_block(std::size_t samples) {
  std::vector<std::int16_t> values(samples);
  for (std::size_t i = 0; i < samples; ++i) values[i] = static_cast<std::int16_t>((i % 50) * 400 - 10000);
  std::vector<std::byte> bytes(samples * 2);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

class VoiceCommands : public ::testing::Test {
 public:
  VoiceCommands() {
    scope_ = h_.sign_in("me");
    // Services go in before any arm, so the commands reach the fake audio source and random
    // source.
    h_.hub->set_services(IntegrationServices{&h_.runtime, &h_.main, h_.notifier, audio_, random_});
    audio_->feed(tone_block(160), 10ms);  // 10 ms of 16 kHz mono every 10 ms
    store_context("c1", true);
    // A 2 s chat check, a 300 ms arming turn and 1 s limits on first audio and capture end; single
    // tests tighten these.
    settings_.timings.chat_check = 2s;
    settings_.timings.arming_turn = 300ms;
    settings_.timings.first_audio = 1s;
    settings_.timings.capture_end = 1s;
    // Every gateway request is routed to FakeChatList, which holds the list's shared_ptr by copy.
    settings_.run_operation = [list = list_](session::SessionState&, gateway::GatewayRequest) {
      return FakeChatList::answer(list);
    };
  }

  void store_context(std::optional<std::string> chat, bool voice_allowed) {
    DesktopContext context;
    context.active_chat_id = std::move(chat);
    context.voice_allowed = voice_allowed;
    // The stored context is tied to scope_. The check lambda makes it count only while that
    // session is current.
    ASSERT_TRUE(h_.hub->store_desktop_context(scope_, context, [this](const session::SessionScope& scope) {
      return h_.session->session_is_current(scope);
    }));
  }

  FocusQuery focus() const {
    // Each call to the query asks the shared FakeFocus again, so a test can change focus between
    // calls.
    return [f = focus_] { return FakeFocus::ask(f); };
  }

  // The commands, run to their end.
  Result<json::value> arm(std::string chat = "c1") {
    auto query = focus();
    auto answer = h_.runtime.block_on(microphone_arm(h_.state, std::move(query), std::move(chat), settings_));
    // An empty result from block_on becomes internal_error, keeping it apart from the commands'
    // own refusals.
    return answer ? std::move(*answer) : fail(Code::internal_error);
  }
  Result<json::value> stop(std::string id) {
    auto query = focus();
    auto answer = h_.runtime.block_on(microphone_stop(h_.state, std::move(query), std::move(id), settings_));
    return answer ? std::move(*answer) : fail(Code::internal_error);
  }
  // The same, started on a thread of their own.
  std::future<Result<json::value>> arm_async(std::string chat = "c1") {
    // chat and id are copied into the thread, because the caller's string may be gone before the
    // thread runs.
    return std::async(std::launch::async, [this, chat] { return arm(chat); });
  }
  std::future<Result<json::value>> stop_async(std::string id) {
    return std::async(std::launch::async, [this, id] { return stop(id); });
  }

  // A ticket's id, or the empty text.
  static std::string id_of(const Result<json::value>& ticket) {
    // Anything other than an object with a string recording_id gives the empty text, which no
    // later stop matches.
    if (!ticket || !ticket->is_object()) return {};
    const auto* id = ticket->as_object().if_contains("recording_id");
    return id != nullptr && id->is_string() ? std::string(id->as_string()) : std::string();
  }

  // Waits until the capture has let the device go and given the arming turn back.
  bool capture_ended() {
    // Polls up to 1000 × 5 ms, about 5 s. The capture has ended when the arming turn is fully free
    // and every stream the device started has closed.
    for (int i = 0; i < 1000; ++i) {
      if (h_.hub->recording_slot().arming_turn()->available() == 1 &&
          audio_->streams_closed() == audio_->streams_started()) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  test::RealtimeHarness h_;
  session::SessionScope scope_;
  std::shared_ptr<FakeAudioSource> audio_ = std::make_shared<FakeAudioSource>();
  std::shared_ptr<FakeRandom> random_ = std::make_shared<FakeRandom>();
  std::shared_ptr<FakeFocus> focus_ = std::make_shared<FakeFocus>();
  std::shared_ptr<FakeChatList> list_ = std::make_shared<FakeChatList>();
  VoiceSettings settings_;
};

void expect_unavailable(const Result<json::value>& answer) {
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), Code::microphone_unavailable);
}

TEST_F(VoiceCommands, ArmsRecordsAndStopsWithAWavClip) {
  const auto ticket = arm();
  ASSERT_TRUE(ticket) << static_cast<int>(ticket.error());
  const std::string id = id_of(ticket);
  // The ticket holds the id and nothing else; exactly one chat check was made for it.
  EXPECT_EQ(id.size(), kRecordingIdLength);
  EXPECT_TRUE(is_safe_id(id));
  EXPECT_EQ(json::serialize(*ticket), R"({"recording_id":")" + id + R"("})");
  EXPECT_EQ(list_->requests, 1);

  std::this_thread::sleep_for(100ms);
  const auto clip = stop(id);
  ASSERT_TRUE(clip) << static_cast<int>(clip.error());
  const auto& reply = clip->as_object();
  ASSERT_EQ(reply.size(), 3u);
  // The order of the reply's keys is checked, not only their presence.
  EXPECT_EQ(reply.begin()->key(), "bytes_base64");
  EXPECT_EQ(reply.at("content_type"), "audio/wav");
  const auto wav = decode_base64_standard(reply.at("bytes_base64").as_string());
  ASSERT_TRUE(wav);
  ASSERT_GT(wav->size(), kWavHeaderBytes);
  EXPECT_EQ(std::memcmp(wav->data(), "RIFF", 4), 0);
  const std::size_t data = wav->size() - kWavHeaderBytes;
  // At 16 kHz mono 16-bit, a millisecond is 32 bytes, so the duration is the data size over 32,
  // rounded up: 3200 bytes give 100 ms, 3201 give 101.
  EXPECT_EQ(reply.at("duration_millis").to_number<std::int64_t>(), static_cast<std::int64_t>((data + 31) / 32));
  // 1600 bytes is 50 ms, half of the 100 ms slept.
  EXPECT_GE(data, 1600u) << "less than 50 ms of audio after 100 ms of recording";

  EXPECT_FALSE(h_.hub->recording_slot().holds_recording());
  EXPECT_TRUE(capture_ended());
  // After a stop the slot and the device are free, so a new arm succeeds at once.
  EXPECT_TRUE(arm()) << "the next recording can be armed";
}

TEST_F(VoiceCommands, RefusesToArmOutsideItsContext) {
  struct Case {
    const char* name;
    std::function<void(VoiceCommands&)> arrange;
    std::string chat;
    Code expected;
  };
  // Every case must leave the slot unreserved. Only signed-out and a busy runner pass their own
  // code through; the rest answer microphone_unavailable.
  const Case cases[] = {
      {"unsafe chat id", [](VoiceCommands&) {}, "c 1", Code::microphone_unavailable},
      {"secret chat", [](VoiceCommands& t) { t.store_context("sch_1", true); }, "sch_1", Code::microphone_unavailable},
      {"window not focused", [](VoiceCommands& t) { t.focus_->focused = false; }, "c1", Code::microphone_unavailable},
      {"another chat on screen", [](VoiceCommands&) {}, "c2", Code::microphone_unavailable},
      {"voice not allowed", [](VoiceCommands& t) { t.store_context("c1", false); }, "c1", Code::microphone_unavailable},
      {"context of an earlier session",
       [](VoiceCommands& t) { t.scope_ = t.h_.sign_in("me"); }, "c1", Code::microphone_unavailable},
      {"signed out", [](VoiceCommands& t) { t.h_.sign_out(); }, "c1", Code::session_expired},
      {"gateway says 403", [](VoiceCommands& t) { t.list_->set(403, R"({"error":"forbidden"})"); }, "c1",
       Code::microphone_unavailable},
      {"chat not listed", [](VoiceCommands& t) { t.list_->set(200, R"({"conversations":[]})"); }, "c1",
       Code::microphone_unavailable},
      {"runner busy", [](VoiceCommands& t) { t.list_->set(Code::gateway_busy); }, "c1", Code::gateway_busy},
      {"random source failed", [](VoiceCommands& t) { t.random_->failing = true; }, "c1", Code::microphone_unavailable},
      {"no audio device", [](VoiceCommands& t) { t.audio_->set_config(std::nullopt); }, "c1",
       Code::microphone_unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceCommands& self = *this;
    c.arrange(self);
    const auto answer = arm(c.chat);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.expected);
    EXPECT_FALSE(h_.hub->recording_slot().holds_recording()) << "the slot was left reserved";
    // Back to a context that allows voice in c1.
    focus_->focused = true;
    random_->failing = false;
    audio_->set_config(AudioConfig{16000, 1, SampleFormat::i16});
    list_->set(200, R"({"conversations":[{"chat_id":"c1","type":"direct"}]})");
    scope_ = h_.sign_in("me");
    store_context("c1", true);
  }
  // No refused arm may have left a capture holding the device.
  EXPECT_TRUE(capture_ended());
}

TEST_F(VoiceCommands, AThreeCharacterChatIdIsNotTakenForTheSecretPrefix) {
  // "sch" is in the default chat list, so a refusal here could come only from its name.
  store_context("sch", true);
  EXPECT_TRUE(arm("sch"));
}

TEST_F(VoiceCommands, ASecondArmLeavesTheFirstRecordingAlone) {
  // While the first is armed (its chat check is under way) and while it runs.
  list_->delay_ms = 300;
  auto first = arm_async();
  while (!h_.hub->recording_slot().holds_recording()) std::this_thread::sleep_for(1ms);
  expect_unavailable(arm());
  list_->delay_ms = 0;
  const auto ticket = first.get();
  ASSERT_TRUE(ticket);
  // The second refusal comes once the first recording is armed and running.
  expect_unavailable(arm());
  EXPECT_TRUE(stop(id_of(ticket)));
}

TEST_F(VoiceCommands, OnlyOneOfTwoStopsGetsTheClip) {
  const std::string id = id_of(arm());
  ASSERT_FALSE(id.empty());
  auto one = stop_async(id);
  auto two = stop_async(id);
  const auto a = one.get();
  const auto b = two.get();
  // Exactly one of the two concurrent stops succeeds.
  EXPECT_NE(a.has_value(), b.has_value());
  // Picks whichever of the two failed.
  expect_unavailable(a ? b : a);
}

TEST_F(VoiceCommands, ADisarmDuringStopLosesTheClip) {
  const std::string id = id_of(arm());
  ASSERT_FALSE(id.empty());
  const int asked = focus_->queries.load();
  // Gating holds the stop inside its focus query, after it has taken the recording from the slot.
  focus_->gated = true;
  auto stopping = stop_async(id);
  while (focus_->queries.load() == asked) std::this_thread::sleep_for(1ms);  // stop has taken the recording
  // The disarm lands while the stop holds the recording; the slot empties at once.
  disarm_recording(*h_.hub, id);
  EXPECT_FALSE(h_.hub->recording_slot().holds_recording());
  // Cleared before release so that any later focus query does not block.
  focus_->gated = false;
  focus_->release();
  expect_unavailable(stopping.get());
}

TEST_F(VoiceCommands, DisarmOnlyDropsTheRecordingItNames) {
  const std::string id = id_of(arm());
  ASSERT_FALSE(id.empty());
  disarm_recording(*h_.hub, "not-it");
  // A 21-character prefix of the id does not match; only the whole id does.
  disarm_recording(*h_.hub, id.substr(0, 21));
  expect_unavailable(stop("not-it"));
  // The refused stop of another id must not have dropped the running recording.
  EXPECT_TRUE(h_.hub->recording_slot().holds_recording()) << "a stop of another id touched the recording";
  disarm_recording(*h_.hub, id);
  EXPECT_FALSE(h_.hub->recording_slot().holds_recording());
  expect_unavailable(stop(id));
}

TEST_F(VoiceCommands, EveryWayTheContextGoesAwayDropsTheRecording) {
  struct Case {
    const char* name;
    std::function<void(VoiceCommands&)> drop;
  };
  // Each way the context can go away, each followed by a stop of the armed recording, which must
  // fail and leave the device free.
  const Case cases[] = {
      {"focus lost", [](VoiceCommands& t) { t.h_.hub->disarm_microphone(); }},
      // Only the stop's own check sees it: the stop that took the recording must empty the slot itself.
      {"focus gone when the stop asks", [](VoiceCommands& t) { t.focus_->focused = false; }},
      {"another chat opened", [](VoiceCommands& t) { t.store_context("c2", true); }},
      {"voice switched off", [](VoiceCommands& t) { t.store_context("c1", false); }},
      {"realtime stopped", [](VoiceCommands& t) { t.h_.hub->realtime_slot().stop_realtime(); }},
      {"realtime restarted", [](VoiceCommands& t) { (void)t.h_.start(t.h_.settings()); }},
      {"signed in again", [](VoiceCommands& t) { t.scope_ = t.h_.sign_in("me"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = id_of(arm());
    ASSERT_FALSE(id.empty());
    VoiceCommands& self = *this;
    c.drop(self);
    expect_unavailable(stop(id));
    EXPECT_FALSE(h_.hub->recording_slot().holds_recording());
    EXPECT_TRUE(capture_ended());
    focus_->focused = true;
    store_context("c1", true);
    // The next arm must work, and it is disarmed so the following case starts with an empty slot.
    const auto next = arm();
    ASSERT_TRUE(next) << "the next recording could not be armed";
    disarm_recording(*h_.hub, id_of(next));
    EXPECT_TRUE(capture_ended());
  }
}

TEST_F(VoiceCommands, TheActiveChatClosedOverTheRealtimeLinkDropsTheRecording) {
  // Opens a realtime link first, so a server event can reach the hub.
  const auto [port, peer] = h_.link(h_.settings());
  ASSERT_TRUE(peer) << "the link did not come up";
  const std::string id = id_of(arm());
  ASSERT_FALSE(id.empty());
  peer->send_text(test::event_text("conversation.closed", "c1"));  // held back, but it drops at once
  // Polls up to 2000 × 5 ms, about 10 s, for the slot to empty.
  for (int i = 0; i < 2000 && h_.hub->recording_slot().holds_recording(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(h_.hub->recording_slot().holds_recording());
  expect_unavailable(stop(id));
  EXPECT_TRUE(capture_ended());
}

TEST_F(VoiceCommands, FocusLostWhileWaitingForTheFirstAudio) {
  // An empty feed means the device never delivers audio; the first-audio limit is raised to 10 s
  // so only the disarm can end the arm.
  audio_->feed({}, 10ms);  // a device that never delivers
  settings_.timings.first_audio = 10s;
  auto arming = arm_async();
  ASSERT_TRUE(audio_->wait_started());
  focus_->focused = false;
  h_.hub->disarm_microphone();
  // Ending within 5 s shows the disarm, not the 10 s limit, ended the arm.
  ASSERT_EQ(arming.wait_for(5s), std::future_status::ready) << "arm waited out its first-audio limit";
  expect_unavailable(arming.get());
  EXPECT_TRUE(capture_ended());
}

TEST_F(VoiceCommands, GivesUpWhenTheFirstAudioOrTheChatCheckTakesTooLong) {
  {
    SCOPED_TRACE("no first audio");
    audio_->feed({}, 10ms);
    // With the constructor's 1 s first-audio limit and a silent device, the arm gives up and frees
    // the slot.
    expect_unavailable(arm());
    EXPECT_FALSE(h_.hub->recording_slot().holds_recording());
    EXPECT_TRUE(capture_ended());
  }
  {
    SCOPED_TRACE("chat check");
    settings_.timings.chat_check = 200ms;
    // A 10 s reply against a 200 ms check limit.
    list_->delay_ms = 10000;
    expect_unavailable(arm());
    EXPECT_FALSE(h_.hub->recording_slot().holds_recording());
    // The one input opened is the first block's; the failed chat check opened none.
    EXPECT_EQ(audio_->inputs_opened(), 1) << "the capture started although the check failed";
  }
}

TEST_F(VoiceCommands, ANewArmWaitsForThePreviousCaptureToLetTheDeviceGo) {
  const std::string id = id_of(arm());
  ASSERT_FALSE(id.empty());
  // Hold the device busy: the capture's stream cannot close until the gate opens.
  auto closing = audio_->hold_close();
  disarm_recording(*h_.hub, id);
  // The disarm frees the slot at once, but the arming turn is still held, so this arm is refused.
  expect_unavailable(arm());  // the slot is free at once, the arming turn is not
  closing.release();
  EXPECT_TRUE(capture_ended());
  EXPECT_TRUE(arm());
}

TEST_F(VoiceCommands, ARecordingLeftRunningEndsAtTheLimitAndStopsAtOnce) {
  // Caps the capture at 300 ms, half of the 600 ms the test waits.
  settings_.timings.capture.limit = 300ms;
  const std::string id = id_of(arm());
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(600ms);
  const auto clip = stop(id);
  ASSERT_TRUE(clip);
  const auto duration = clip->as_object().at("duration_millis").to_number<std::int64_t>();
  EXPECT_GT(duration, 0);
  // At most 320 ms: the 300 ms cap plus 20 ms, the length of two 10 ms blocks.
  EXPECT_LE(duration, 300 + 20);
}

TEST_F(VoiceCommands, StopAfterTheChatChangedLosesTheAudio) {
  const std::string id = id_of(arm());
  ASSERT_FALSE(id.empty());
  // The page switched chats and back within one render: the stored context names c1 again, but for a
  // moment it did not; the recording is already gone.
  store_context("c2", true);
  // The context names c1 again, but the brief switch to c2 has already dropped the recording.
  store_context("c1", true);
  expect_unavailable(stop(id));
  EXPECT_FALSE(h_.hub->recording_slot().holds_recording());
}

TEST(VoiceSlot, AGuardEmptiesTheSlotOnlyOfItsOwnRecording) {
  // Uses RecordingSlot directly, without the hub or a capture.
  RecordingSlot slot;
  FakeRandom random;
  auto armed = slot.arm_recording(random);
  ASSERT_TRUE(armed);
  std::optional<ArmGuard> first(std::move(*armed));
  // A second arm while the first guard holds the slot is refused.
  const auto busy = slot.arm_recording(random);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), Code::microphone_unavailable);

  // Frees the slot without the first guard, which lives on.
  slot.drop_active_recording();
  auto second = slot.arm_recording(random);
  ASSERT_TRUE(second);
  const std::string second_id = *second->id();
  // FakeRandom has moved on, so the second id differs from the first.
  EXPECT_NE(second_id, *first->id());
  second->disarm();
  first.reset();  // the first guard goes while the second recording is in the slot
  // After second->disarm(), the slot still holds the second recording, and dropping the first
  // guard does not touch it.
  EXPECT_TRUE(slot.holds_recording());
  // The recording is matched by its shared id object; a fresh string with the same text does not
  // release it.
  EXPECT_FALSE(slot.release_recording_slot(std::make_shared<const std::string>(second_id)))
      << "an equal text is not the same recording";
  // Dropping by id text does remove it.
  slot.drop_recording_with_id(second_id);
  EXPECT_FALSE(slot.holds_recording());
}

}  // namespace
}  // namespace kivra::integrations
