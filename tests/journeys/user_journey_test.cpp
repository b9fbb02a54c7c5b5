// A user's day in the real window against the development gateway in this process (its demo data, its
// realtime link and its reply generator), with a real notification server on the private bus. Where the
// page has no screen for a step yet, the step goes through the page's native commands as its screens
// will: the seeded chats are listed, the long direct chat is paged back to its first message, the
// realtime link is started and confirmed, a message is sent to the contact who answers by herself, her
// answer arrives live over the link while the window is minimised (so, though her chat is the active
// one, it raises a desktop notification), the notification is clicked and brings the window back with
// "notification_open", and the user signs out. Screenshots of the way go
// to the build folder's test-artifacts.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_write.h"
#include "dev_gateway/gateway.h"
#include "support/program/desktop_journey.h"
#include "support/peers/notification_server.h"
#include "support/program/screenshot.h"
#include "support/fakes/temp_dir.h"

namespace kivra::platform::linux_host {
namespace {

using namespace std::chrono_literals;
using test::js;
using test::kLoginViewReady;
using test::page_step;
using test::parsed;
using test::run_program;
using test::Step;
using test::transcript;

// The page's end of the realtime link, as the page's realtime client keeps it: every message of the
// channel collected, each "reconcile" confirmed with realtime_ready.
const char* const kRealtimeKit = R"JS(
const native = window.__KIVRA_INTERNALS__;
const gateway = (request) => native.invoke('gateway_request', { request });
const journey = window.__journey ?? (window.__journey = { messages: [] });
const seen = (test) => journey.messages.find(test);
)JS";

Step journey_step(std::string name, std::string body, std::function<void()> before = {}) {
  Step step = page_step(std::move(name), std::string(test::kPainted) + kRealtimeKit + body);
  step.before = std::move(before);
  return step;
}

class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVRA_REQUIRE_DESKTOP(true);
    ASSERT_TRUE(notifications_.ready()) << "python3-dbusmock's notification server did not start";
    test::prepare_user(temp_.path(), gateway_.origin());
  }
  void TearDown() override { test::forget_gateway(); }

  static dev_gateway::DevGatewayOptions gateway_options() {
    dev_gateway::DevGatewayOptions options;
    options.reply_delay = 700ms;
    return options;
  }

  // Clicks the first notification the server shows, a moment after it appeared.
  void click_first_notification() {
    clicker_ = std::thread([this] {
      const auto end = std::chrono::steady_clock::now() + 90s;
      while (!stop_clicker_.load() && std::chrono::steady_clock::now() < end) {
        if (!notifications_.notify_calls().empty()) {
          std::this_thread::sleep_for(300ms);
          clicked_ = test::NotificationServer::invoke_action(1, "default");
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  void stop_clicking() {
    stop_clicker_.store(true);
    if (clicker_.joinable()) clicker_.join();
  }

  test::TempDir temp_;
  dev_gateway::DevGateway gateway_{gateway_options()};
  test::NotificationServer notifications_{temp_.path() / "notify-calls.log"};
  std::thread clicker_;
  std::atomic<bool> stop_clicker_{false};
  std::atomic<bool> clicked_{false};
};

TEST_F(Journey, ReadWriteGetAnAnswerLiveAndOpenItFromItsNotification) {
  const auto& seed = gateway_.seed();
  const std::string demo = js(seed.demo.email);
  const std::string answering_chat = js(seed.answering_chat_id);
  std::vector<Step> steps = {
      page_step("login view", kLoginViewReady),
      journey_step("sign in", "fill('identifier', " + demo + "); fill('password', " + js(seed.demo.password) +
                                  "); submit(); await until('the workspace and its list', () => workspace() && "
                                  "document.querySelector('.conversation-row')); await painted(); return true;"),
      journey_step("seeded chats", R"JS(
const reply = await gateway({ operation: 'conversations_list', query: { limit: 40 } });
return { status: reply.status, ids: reply.body.conversations.map((chat) => chat.chat_id).sort() };
)JS",
                   [] { test::screenshot("journey-1-signed-in"); }),
      journey_step("history to its first message", "const chat = " + js(seed.direct_chat_id) + ";" + R"JS(
const sequences = [];
let before = 0;
let first = '';
for (let page = 0; page < 20; page += 1) {
  const query = before > 0 ? { limit: 45, before_sequence: before } : { limit: 45 };
  const reply = await gateway({ operation: 'message_list', params: { chat_id: chat }, query });
  if (reply.status !== 200) return { status: reply.status };
  for (const message of reply.body.messages) { sequences.push(message.sequence); first = message.body; }
  if (reply.body.messages.length < 45 || sequences[sequences.length - 1] <= 1) break;
  before = sequences[sequences.length - 1];
}
const contiguous = sequences.every((sequence, index) => sequence === sequences.length - index);
return { count: sequences.length, contiguous, first };
)JS"),
      journey_step("realtime link", "const chat = " + answering_chat + ";" + R"JS(
const id = native.transformCallback((frame) => {
  if (frame.end) journey.ended = true;
  const message = frame.message;
  if (!message) return;
  journey.messages.push(message);
  if (message.kind === 'reconcile') native.invoke('realtime_ready', { epoch: message.epoch }).catch(() => {});
});
await native.invoke('realtime_start', { onEvent: '__CHANNEL__:' + id });
await until('the link connected', () => seen((m) => m.kind === 'status' && m.state === 'connected'));
await native.invoke('native_set_context', { context: { active_chat_id: chat, voice_allowed: false,
  notifications_enabled: true, dialog_open: false } });
return journey.messages.map((m) => m.kind === 'status' ? m.state : m.kind);
)JS"),
      journey_step("window minimised", R"JS(
await native.invoke('window_action', { action: 'minimize' });
await until('the window without focus', () => !document.hasFocus());
return document.hasFocus();
)JS"),
      journey_step("message and its answer", "const chat = " + answering_chat + ";" + R"JS(
const sent = await gateway({ operation: 'message_send', params: { chat_id: chat },
  body: { body: 'Привет, Алиса! Как дела?', idempotency_key: 'desktop_' + '0'.repeat(32), attachments: [] } });
const answer = await until('the answer over the link', () =>
  seen((m) => m.kind === 'event' && m.event.type === 'message.created' && m.event.sender_user_id !== 'usr_demo'));
return { status: sent.status, id: sent.body.message_id, sender: answer.event.sender_user_id,
  reply_to: answer.event.reply_to?.message_id ?? null, answer_id: answer.event.message_id,
  sequence: answer.event.sequence, order: answer.order };
)JS"),
      journey_step("notification opened", R"JS(
const opened = await until('notification_open', () => seen((m) => m.kind === 'notification_open'));
const epoch = journey.messages.filter((m) => m.kind === 'reconcile').map((m) => m.epoch).pop();
await until('the page visible again', () => document.visibilityState === 'visible');
await painted();
return { chat_id: opened.chat_id, message_id: opened.message_id, around_sequence: opened.around_sequence,
  current_epoch: opened.epoch === epoch };
)JS"),
      // The page stops its link as it signs out; whether the ended session's "signed_out" reaches the
      // link before the stop ends it is a race either may win. The channel's closing frame comes either way.
      journey_step("sign out", R"JS(
const from = journey.messages.length;
press(t('settings'));
await drawn();
press(t('logout'));
await until('the sign-out prompt', () => document.querySelector('dialog[open]'));
document.querySelector('dialog[open] button.danger').click();
await until('the login view after sign-out', () => view() === 'login' && idle());
await until('the closing frame of the link', () => journey.ended);
await painted();
return { session: (await status()).session,
  statuses: journey.messages.slice(from).filter((m) => m.kind === 'status').map((m) => m.state),
  last: journey.messages.at(-1)?.kind === 'status' ? journey.messages.at(-1).state : journey.messages.at(-1)?.kind };
)JS",
                   [] { test::screenshot("journey-2-notification-opened"); }),
      journey_step("signed out", "return view();", [] { test::screenshot("journey-3-signed-out"); }),
  };
  click_first_notification();
  const int exit_status = run_program(steps);
  stop_clicking();
  ASSERT_EQ(exit_status, 0);
  SCOPED_TRACE(transcript(steps));

  EXPECT_EQ(steps[0].result, "\"login\"");
  EXPECT_EQ(steps[1].result, "true");
  const auto chats = parsed(steps[2]);
  ASSERT_TRUE(chats.is_object()) << steps[2].result;
  EXPECT_EQ(chats.at("status"), boost::json::value(200));
  for (const auto& id : {seed.direct_chat_id, seed.answering_chat_id, seed.group_id, seed.channel_id}) {
    bool listed = false;
    for (const auto& entry : chats.at("ids").as_array()) listed = listed || entry.as_string() == id;
    EXPECT_TRUE(listed) << id;
  }
  EXPECT_EQ(steps[3].result, R"({"count":)" + std::to_string(seed.direct_messages) + R"(,"contiguous":true,"first":)" +
                                js(seed.first_direct_body) + "}");
  EXPECT_EQ(steps[4].result, R"(["reconcile","connected"])");
  EXPECT_EQ(steps[5].result, "false") << "the window lost the focus";

  const auto exchange = parsed(steps[6]);
  ASSERT_TRUE(exchange.is_object()) << steps[6].result;
  EXPECT_EQ(exchange.at("status"), boost::json::value(201));
  EXPECT_EQ(exchange.at("sender"), boost::json::value(seed.answering_id));
  EXPECT_EQ(exchange.at("reply_to"), exchange.at("id")) << "the answer quotes the message";

  EXPECT_TRUE(clicked_.load());
  const auto calls = notifications_.notify_calls();
  ASSERT_EQ(calls.size(), 1u) << "one notification, for the answer only";
  EXPECT_NE(calls[0].find("\"Вирк\" \"Новое сообщение\""), std::string::npos) << calls[0];
  const auto opened = parsed(steps[7]);
  ASSERT_TRUE(opened.is_object()) << steps[7].result;
  EXPECT_EQ(opened.at("chat_id"), boost::json::value(seed.answering_chat_id));
  EXPECT_EQ(opened.at("message_id"), exchange.at("answer_id"));
  EXPECT_EQ(opened.at("around_sequence"), exchange.at("sequence"));
  EXPECT_EQ(opened.at("current_epoch"), boost::json::value(true));

  const auto signed_out = parsed(steps[8]);
  ASSERT_TRUE(signed_out.is_object()) << steps[8].result;
  EXPECT_EQ(signed_out.at("session"), boost::json::value(nullptr));
  const auto statuses = serialize_compact(signed_out.at("statuses"));
  EXPECT_TRUE(statuses == "[]" || statuses == R"(["signed_out"])") << statuses;
  if (statuses != "[]") {
    EXPECT_EQ(signed_out.at("last"), boost::json::value("signed_out")) << "nothing follows \"signed_out\" but the closing frame";
  }
  EXPECT_EQ(steps[9].result, "\"login\"");
  EXPECT_EQ(gateway_.active_sessions(), 0u) << "signing out ended the session on the gateway too";
}

}  // namespace
}  // namespace kivra::platform::linux_host
