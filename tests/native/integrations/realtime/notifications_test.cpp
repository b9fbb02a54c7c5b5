/*
 * Tests the desktop notification path for new realtime messages: which events qualify, how a
 * message_context reply confirms a clicked message, and the whole show, click and open flow on a
 * RealtimeHarness. Each fixture test offers an event through maybe_notify_new_message, and any
 * show runs on a task that holds one of the notification permits while it runs. The fake notifier
 * records shows and simulates clicks, FakeOperations scripts the confirming gateway request, and
 * the recording port captures what reaches the page. Tests wait for every permit to come back
 * before judging, so their assertions do not race those tasks.
 */
#include "integrations/realtime/notifications.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdint>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_write.h"
#include "support/peers/realtime_harness.h"

namespace kivra::integrations {
namespace {

using namespace std::chrono_literals;
using platform::WindowOp;
using test::RealtimeHarness;
using test::RecordingPort;
using test::event_text;

// Records a failure when the filter rejects the text, yet returns an empty event so the row still
// runs and the failure is reported under its trace.
RealtimeEvent event_of(std::string_view text) {
  auto event = parse_realtime_event(text);
  EXPECT_TRUE(event) << text;
  return event ? std::move(*event) : RealtimeEvent{};
}

// The sequence is spliced in unquoted, so passing "0" yields a numeric zero, which the no-position
// case relies on; the defaults give c1/m1/5 from "friend".
std::string created(std::string_view message_id, std::string_view sender = "friend", std::string_view chat = "c1",
                    std::string_view sequence = "5") {
  return event_text("message.created", chat,
                    R"("message_id":")" + std::string(message_id) + R"(","sender_user_id":")" + std::string(sender) +
                        R"(","sequence":)" + std::string(sequence));
}

// boost::json::parse throws on malformed text, so every body handed in here must be valid JSON.
gateway::GatewayReply reply(std::uint16_t status, std::string_view body) {
  return gateway::GatewayReply{status, boost::json::parse(body)};
}

TEST(NotificationCandidate, OnlyNewMessagesFromOthersWhileEnabled) {
  struct Case {
    const char* name;
    bool enabled;
    std::string event;
    bool due;
  };
  // Only message.created from a string sender other than "me", with a positive sequence, is due,
  // and only while notifications are enabled; every other row changes exactly one of these.
  const Case cases[] = {
      {"new message from someone else", true, created("m1"), true},
      {"notifications disabled", false, created("m1"), false},
      {"own message", true, created("m1", "me"), false},
      {"updated, not created", true, event_text("message.updated", "c1", R"("message_id":"m1","sender_user_id":"x","sequence":5)"), false},
      {"no sender", true, event_text("message.created", "c1", R"("message_id":"m1","sequence":5)"), false},
      {"numeric sender", true, event_text("message.created", "c1", R"("message_id":"m1","sender_user_id":7,"sequence":5)"), false},
      {"no position", true, created("m1", "friend", "c1", "0"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    integrations::DesktopContext context;
    context.notifications_enabled = c.enabled;
    // "me" is the signed-in user, so the sender "me" marks an own message; a due event yields its
    // chat, message and sequence.
    const auto position = notification_candidate(event_of(c.event), context, "me");
    EXPECT_EQ(position.has_value(), c.due);
    if (position) {
      EXPECT_EQ(*position, (MessagePosition{"c1", "m1", 5}));
    }
  }
}

TEST(ConfirmNotifiedMessage, AcceptsOnlyALiveMatchingMessageInASuccessfulReply) {
  const MessagePosition position{"c1", "m1", 5};
  struct Case {
    const char* name;
    std::uint16_t status;
    const char* body;
    bool confirmed;
  };
  // A reply confirms only with a success status, an object body holding a messages array, and an
  // entry whose chat, message id and integer sequence all match. Non-object entries such as 1 are
  // skipped. An entry counts as deleted only through a boolean true or a non-null deleted_at, so
  // "deleted":"yes" still confirms.
  const Case cases[] = {
      {"match", 200, R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":5}]})", true},
      {"match among others", 206,
       R"({"messages":[1,{"chat_id":"c1","message_id":"m0","sequence":4},{"chat_id":"c1","message_id":"m1","sequence":5,"deleted":false,"deleted_at":null}]})",
       true},
      {"deleted flag of another type", 200, R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":5,"deleted":"yes"}]})", true},
      {"deleted", 200, R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":5,"deleted":true}]})", false},
      {"deleted_at set", 200, R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":5,"deleted_at":"2024-01-01"}]})", false},
      {"other sequence", 200, R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":6}]})", false},
      {"sequence as float", 200, R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":5.0}]})", false},
      {"sequence as string", 200, R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":"5"}]})", false},
      {"other chat", 200, R"({"messages":[{"chat_id":"c2","message_id":"m1","sequence":5}]})", false},
      {"empty list", 200, R"({"messages":[]})", false},
      {"no list", 200, R"({"message":{"chat_id":"c1","message_id":"m1","sequence":5}})", false},
      {"error status", 404, R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":5}]})", false},
      {"body not an object", 200, R"([1])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_confirms_message(reply(c.status, c.body), position), c.confirmed);
  }
}

TEST(ConfirmNotifiedMessage, AsksForTheMessageContextAroundItsSequence) {
  // The largest signed 64-bit sequence must reach around_sequence unchanged, with zero messages
  // asked for before and after it, no body and nothing remembered.
  const auto request = message_context_request(MessagePosition{"c1", "m1", 9223372036854775807});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->operation, gateway::Operation::message_context);
  EXPECT_EQ(serialize_compact(request->params), R"({"chat_id":"c1"})");
  EXPECT_EQ(serialize_sorted(request->query), R"({"after":0,"around_sequence":9223372036854775807,"before":0})");
  EXPECT_FALSE(request->body);
  EXPECT_FALSE(request->remember);
}

// Scripted message_context answers, recording the requests.
struct FakeOperations {
  // Guards the request list, which runtime threads append to while the test thread reads it.
  std::mutex mutex;
  std::vector<gateway::GatewayRequest> requests;
  // The default answer confirms c1/m1/5, which is exactly what created() builds from its defaults.
  Result<gateway::GatewayReply> answer = reply(200, R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":5}]})");

  std::size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
  // Takes the shared pointer by value, so the coroutine frame keeps the fake alive for as long as
  // a task holds it. It records the request and hands back a copy of the current answer.
  static boost::asio::awaitable<Result<gateway::GatewayReply>> run(std::shared_ptr<FakeOperations> self,
                                                                  gateway::GatewayRequest request) {
    std::lock_guard lock(self->mutex);
    self->requests.push_back(std::move(request));
    co_return self->answer;
  }
};

class NotificationsTest : public ::testing::Test {
 public:
  // The single epoch advance makes a connection current at epoch 1, which the dialog test expects
  // in its "open 1" summary. A 3 s click wait leaves room for the click test, and the 10 ms dialog
  // wait makes clicks give up quickly while a dialog is open.
  NotificationsTest() {
    scope_ = h_.sign_in("me");
    (void)h_.hub->realtime_slot().next_realtime_epoch();  // a connection's epoch
    context_.notifications_enabled = true;
    store_context();
    settings_.timings.click_wait = 3s;
    settings_.timings.dialog_wait = 10ms;
    // Every gateway request the notification code makes goes to FakeOperations instead of the
    // network; the lambda holds its own copy of the shared pointer.
    settings_.run_operation = [ops = ops_](session::SessionState&, gateway::GatewayRequest request) {
      return FakeOperations::run(ops, std::move(request));
    };
  }

  void store_context() {
    // The predicate accepts the context only while scope_ is the session's current scope; after a
    // new sign-in, a context stored under the old scope no longer counts, as the disabled-context
    // test shows.
    ASSERT_TRUE(h_.hub->store_desktop_context(scope_, context_, [this](const session::SessionScope& scope) {
      return h_.session->session_is_current(scope);
    }));
  }

  NotificationSource source() {
    // Built anew for each offer, so every offer uses the timings and scope as they stand at that
    // moment.
    return NotificationSource{h_.hub, h_.window, channel_, scope_, h_.session, settings_};
  }

  void offer(const std::string& event) {
    // block_on returns once the decision is made, but a show happens on a task started before
    // that, so callers wait on the notifier or the permits afterwards.
    ASSERT_TRUE(h_.runtime.block_on(maybe_notify_new_message(source(), event_of(event))));
  }

  // Waits until every notification task has ended (each holds a permit while it runs).
  bool tasks_ended() {
    const auto& permits = h_.hub->notification_state().notification_permits();
    for (int i = 0; i < 2000; ++i) {
      // Polls up to 2000 times at 5 ms, about 10 seconds, until all kNotificationPermits are free
      // again.
      if (permits.available() == integrations::NotificationState::kNotificationPermits) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::vector<WindowOp> window_ops() {
    // The window lives on the main thread, so its op list is copied there.
    return h_.main.call([w = h_.window] { return w->ops; });
  }

  RealtimeHarness h_;
  session::SessionScope scope_;
  integrations::DesktopContext context_;
  std::shared_ptr<FakeOperations> ops_ = std::make_shared<FakeOperations>();
  NotificationSettings settings_;
  std::shared_ptr<RecordingPort> port_ = std::make_shared<RecordingPort>();
  std::shared_ptr<integrations::EventChannel> channel_ = std::make_shared<integrations::EventChannel>(port_);
};

TEST_F(NotificationsTest, AClickBringsTheWindowForwardAndOpensTheConfirmedMessage) {
  offer(created("m1"));
  ASSERT_TRUE(h_.notifier->wait_for_shown(1));
  const auto shown = h_.notifier->shown();
  // Notification ids start at 1 for the first show in the harness.
  EXPECT_EQ(shown[0].id, 1);
  EXPECT_EQ(shown[0].title, "Вирк");
  EXPECT_EQ(shown[0].body, "Новое сообщение");
  // The body size is counted in bytes: 14 Cyrillic letters of two UTF-8 bytes each plus one space
  // make 29.
  EXPECT_EQ(shown[0].body.size(), 29u);

  // A reconnect meanwhile: the epoch at the click counts.
  const auto epoch = h_.hub->realtime_slot().next_realtime_epoch();
  // The epoch moved from 1 to 2 after the show, and the open message must carry 2, the epoch
  // current at the click.
  h_.notifier->activate(1, "tap");
  ASSERT_TRUE(port_->wait_for_summary("open " + std::to_string(epoch) + " c1/m1/5"));
  // The window is restored in this exact order before the message opens.
  EXPECT_EQ(window_ops(), (std::vector<WindowOp>{WindowOp::unminimize, WindowOp::show, WindowOp::focus}));
  ASSERT_EQ(ops_->count(), 1u);
  EXPECT_EQ(ops_->requests[0].operation, gateway::Operation::message_context);
  EXPECT_TRUE(tasks_ended());
  // Once the open is done, the task has ended and no activation listener is left waiting.
  EXPECT_EQ(h_.hub->notification_state().notification_activations()->waiting(), 0u);
}

TEST_F(NotificationsTest, ClicksThatOpenNothing) {
  struct Case {
    const char* name;
    std::function<void(NotificationsTest&)> before_click;
    const char* argument;
    std::size_t requests;  // message_context requests made
    std::vector<WindowOp> ops;
  };
  // requests is 0 where the click is turned away before asking (a non-tap argument, a dialog still
  // open after the wait, a window off the local page) and 1 where the answer or a later step
  // fails. In the last row unminimize and show are tried, and focus never follows the failed show.
  const Case cases[] = {
      {"argument other than tap", {}, "press", 0, {}},
      {"message deleted meanwhile",
       [](NotificationsTest& t) {
         t.ops_->answer = reply(200, R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":5,"deleted":true}]})");
       },
       "tap", 1, {}},
      {"message not found", [](NotificationsTest& t) { t.ops_->answer = reply(404, R"({"error":"not_found"})"); }, "tap", 1, {}},
      {"request failed", [](NotificationsTest& t) { t.ops_->answer = fail(Code::gateway_unreachable); }, "tap", 1, {}},
      {"realtime stopped", [](NotificationsTest& t) { t.h_.hub->realtime_slot().stop_realtime(); }, "tap", 1, {}},
      {"dialog stays open",
       [](NotificationsTest& t) {
         t.context_.dialog_open = true;
         t.store_context();
       },
       "tap", 0, {}},
      {"window left the local page", [](NotificationsTest& t) { t.h_.window->set_url("https://example.com/"); }, "tap", 0, {}},
      {"window cannot be shown",
       [](NotificationsTest& t) { t.h_.main.call([w = t.h_.window] { w->failing_op = WindowOp::show; }); },
       "tap", 1, {WindowOp::unminimize, WindowOp::show}},
  };
  // Shortens the click wait, so rows whose click is turned away still let their task end well
  // within tasks_ended.
  settings_.timings.click_wait = 500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session generation, window, context and answer for each row.
    scope_ = h_.sign_in("me");
    h_.main.call([&] { h_.window = std::make_shared<test::FakeWindow>("main", test::kLocalPage); });
    // The replacement window runs its deferred work after each main-thread job, as the previous
    // window did.
    h_.main.set_after_each([w = h_.window] { w->run_deferred(); });
    {
      std::lock_guard lock(ops_->mutex);
      ops_->answer = reply(200, R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":5}]})");
      ops_->requests.clear();
    }
    context_.dialog_open = false;
    store_context();
    // A previous row may have stopped realtime; when the current epoch is 0, one is started so the
    // next click has a live connection.
    if (h_.hub->realtime_slot().current_epoch() == 0) (void)h_.hub->realtime_slot().next_realtime_epoch();
    const auto shown_before = h_.notifier->shown().size();

    offer(created("m1"));
    ASSERT_TRUE(h_.notifier->wait_for_shown(shown_before + 1));
    if (c.before_click) c.before_click(*this);
    h_.notifier->activate(h_.notifier->shown().back().id, c.argument);
    ASSERT_TRUE(tasks_ended());
    EXPECT_EQ(ops_->count(), c.requests);
    EXPECT_EQ(window_ops(), c.ops);
    // No row may deliver anything to the page.
    EXPECT_TRUE(port_->messages().empty());
    EXPECT_EQ(h_.hub->notification_state().notification_activations()->waiting(), 0u);
  }
}

TEST_F(NotificationsTest, ADialogThatClosesWithinTheWaitsDelaysTheOpening) {
  context_.dialog_open = true;
  store_context();
  // The 300 ms dialog wait outlasts the 100 ms sleep, so the click is still waiting when the
  // dialog closes.
  settings_.timings.dialog_wait = 300ms;
  offer(created("m1"));
  ASSERT_TRUE(h_.notifier->wait_for_shown(1));
  h_.notifier->activate(1, "tap");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ops_->count(), 0u);
  context_.dialog_open = false;
  store_context();
  // Closing the dialog lets the waiting click go on and open the message with epoch 1.
  ASSERT_TRUE(port_->wait_for_summary("open 1 c1/m1/5"));
}

TEST_F(NotificationsTest, SessionChangeEndsTheWaitAndLaterClicksDoNothing) {
  offer(created("m1"));
  ASSERT_TRUE(h_.notifier->wait_for_shown(1));
  // The new generation ends the task's wait for a click, so the later activation finds no listener
  // and makes no request.
  h_.sign_in("me");  // a new generation
  ASSERT_TRUE(tasks_ended());
  h_.notifier->activate(1, "tap");
  EXPECT_EQ(ops_->count(), 0u);
  EXPECT_EQ(h_.hub->notification_state().notification_activations()->waiting(), 0u);
}

TEST_F(NotificationsTest, DecidesWhetherANotificationIsDue) {
  struct Case {
    const char* name;
    bool focused;
    std::optional<std::string> active_chat;
    std::string event;
    bool shown;
  };
  // A notification is held back only when the window is focused and the message is in the active
  // chat. Each row uses a new message id because ids already notified in this generation are not
  // shown again.
  const Case cases[] = {
      {"unfocused, other chat", false, "c2", created("a1"), true},
      {"unfocused, same chat", false, "c1", created("a2"), true},
      {"focused, other chat", true, "c2", created("a3"), true},
      {"focused, no chat open", true, std::nullopt, created("a4"), true},
      {"focused, same chat", true, "c1", created("a5"), false},
      {"own message", false, std::nullopt, created("a6", "me"), false},
      {"not a new message", false, std::nullopt,
       event_text("message.updated", "c1", R"("message_id":"a7","sender_user_id":"x","sequence":5)"), false},
  };
  // A short click wait lets each shown notification's task end quickly, so tasks_ended succeeds
  // between rows.
  settings_.timings.click_wait = 10ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h_.main.call([&] { h_.window->focused = c.focused; });
    context_.active_chat_id = c.active_chat;
    store_context();
    const auto before = h_.notifier->shown().size();
    offer(c.event);
    if (c.shown) {
      ASSERT_TRUE(h_.notifier->wait_for_shown(before + 1));
    }
    ASSERT_TRUE(tasks_ended());
    EXPECT_EQ(h_.notifier->shown().size(), before + (c.shown ? 1 : 0));
  }
}

// Every message is judged by the focus as the main thread last recorded it, and the decision never waits
// for the main thread: here the main thread is busy with one long job for the whole sequence (as it is
// with the page's frames during a burst), while the window's focus moves between the messages.
TEST_F(NotificationsTest, EachMessageIsJudgedByTheFocusAsOfItsArrivalWithoutWaitingForTheMainThread) {
  struct Step {
    const char* name;
    bool focused;
    bool window_gone;
    std::string event;  // always in the active chat, c1
    bool shown;
  };
  const Step steps[] = {
      {"focused on the chat", true, false, created("s1"), false},
      {"focus lost before the next message", false, false, created("s2"), true},
      {"focus back before the next message", true, false, created("s3"), false},
      {"focus lost again", false, false, created("s4"), true},
      {"window gone: counts as focused", false, true, created("s5"), false},
  };
  settings_.timings.click_wait = 10ms;
  context_.active_chat_id = "c1";
  store_context();

  // Holds the main thread until the test ends, whichever way it ends.
  struct Hold {
    // end() sets the promise at most once; the destructor calls it, so the main thread is released
    // on any exit, including a failed ASSERT.
    std::promise<void> release;
    bool released = false;
    void end() {
      if (!std::exchange(released, true)) release.set_value();
    }
    ~Hold() { end(); }
  } hold;
  // The main thread stays blocked on this job for the whole loop, so no decision below can use it.
  h_.main.post([held = hold.release.get_future().share()] { held.wait(); });
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // As the main thread's focus and destroy handlers record them.
    h_.window->focused = step.focused;
    // A gone window counts as focused, so s5 in the active chat c1 is not shown.
    h_.window->gone = step.window_gone;
    const auto before = h_.notifier->shown().size();
    std::promise<void> done;
    auto decided = done.get_future();
    // Offering on a separate thread turns a decision that waits for the main thread into a timeout
    // instead of a hung test.
    std::thread([&, done = std::move(done)]() mutable {
      offer(step.event);
      done.set_value();
    }).detach();
    // On timeout the main thread is released and the offer awaited first, because the detached
    // thread refers to this frame's locals.
    if (decided.wait_for(20s) != std::future_status::ready) {
      hold.end();
      decided.wait();
      FAIL() << "the decision waited for the main thread";
    }
    if (step.shown) {
      ASSERT_TRUE(h_.notifier->wait_for_shown(before + 1));
    }
    ASSERT_TRUE(tasks_ended());
    EXPECT_EQ(h_.notifier->shown().size(), before + (step.shown ? 1 : 0));
  }
}

TEST_F(NotificationsTest, DisabledNotificationsOrAContextOfAnotherSessionShowNothing) {
  // A notification would be shown by a task started before the offer returns; each offer is judged once
  // every task has ended.
  settings_.timings.click_wait = 10ms;
  context_.notifications_enabled = false;
  store_context();
  offer(created("m1"));
  ASSERT_TRUE(tasks_ended());
  EXPECT_TRUE(h_.notifier->shown().empty());
  context_.notifications_enabled = true;
  store_context();
  scope_ = h_.sign_in("me");  // the stored context belongs to the previous generation
  offer(created("m2"));
  ASSERT_TRUE(tasks_ended());
  EXPECT_TRUE(h_.notifier->shown().empty());
  // The same offer with the context stored for this session is shown.
  store_context();
  offer(created("m3"));
  ASSERT_TRUE(tasks_ended());
  EXPECT_EQ(h_.notifier->shown().size(), 1u);
}

TEST_F(NotificationsTest, OnePerMessageAndSessionAtMostFourAtOnce) {
  settings_.timings.click_wait = 1s;
  offer(created("m1"));
  // The second m1 is dropped because the same message is recorded only once per generation.
  offer(created("m1"));
  ASSERT_TRUE(h_.notifier->wait_for_shown(1));
  // m2 to m4 take the remaining three of the four permits, so m5 finds none.
  for (const char* id : {"m2", "m3", "m4", "m5"}) offer(created(id));
  ASSERT_TRUE(h_.notifier->wait_for_shown(4));
  // m5 found no permit: it was not recorded, so a later copy may still notify.
  const auto shown = h_.notifier->shown();
  ASSERT_EQ(shown.size(), 4u);
  // The tasks run side by side on the runtime's threads, so the four may reach the notifier in any
  // order; each of the ids 1 to 4 is used once.
  std::vector<std::int32_t> ids;
  for (const auto& notification : shown) ids.push_back(notification.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 3, 4}));
  // Four shows register the click listener only once.
  EXPECT_EQ(h_.notifier->listener_registrations, 1);

  for (int id = 1; id <= 4; ++id) h_.notifier->activate(id, "press");  // ignored; the waits time out
  ASSERT_TRUE(tasks_ended());
  // With the permits back, m5 is shown, and ids keep counting from where they stopped, so it gets
  // 5.
  offer(created("m5"));
  ASSERT_TRUE(h_.notifier->wait_for_shown(5));
  EXPECT_EQ(h_.notifier->shown().back().id, 5);
  offer(created("m1"));  // still recorded for this generation
  ASSERT_TRUE(tasks_ended());
  EXPECT_EQ(h_.notifier->shown().size(), 5u);
}

TEST_F(NotificationsTest, AFailedShowKeepsTheMessageRecorded) {
  h_.notifier->failing = true;
  offer(created("m1"));
  // The fake counts the failed attempt as a show, so waiting for one succeeds.
  ASSERT_TRUE(h_.notifier->wait_for_shown(1));
  ASSERT_TRUE(tasks_ended());
  EXPECT_EQ(h_.hub->notification_state().notification_activations()->waiting(), 0u);
  h_.notifier->failing = false;
  // m1 stays recorded after the failed show and is not offered again, while m2 gets id 2, since
  // the failed attempt used id 1.
  offer(created("m1"));
  offer(created("m2"));
  ASSERT_TRUE(h_.notifier->wait_for_shown(2));
  EXPECT_EQ(h_.notifier->shown().back().id, 2);
}

TEST(NotificationsThroughTheLink, HeldAndOverflowedEventsStillNotify) {
  RealtimeHarness h;
  const auto scope = h.sign_in("me");
  integrations::DesktopContext context;
  context.notifications_enabled = true;
  ASSERT_TRUE(h.hub->store_desktop_context(scope, context, [&](const session::SessionScope& s) {
    return h.session->session_is_current(s);
  }));
  // Opens a realtime link through the harness; peer is the far end that sends frames.
  const auto [port, peer] = h.link(h.settings());
  ASSERT_TRUE(peer) << "the link did not come up";
  // The padded event is over eight million bytes long.
  peer->send_text(std::string(R"({"type":"message.created","chat_id":"c1","message_id":"m1","sender_user_id":"x","sequence":3,"pad":")") +
                  std::string(8388609, 'x') + "\"}");
  // The port must see the "reconcile 2" summary before the test checks for the notification.
  ASSERT_TRUE(port->wait_for_summary("reconcile 2"));
  ASSERT_TRUE(h.notifier->wait_for_shown(1));
  // The oversized event still produces a notification with the standard new-message body.
  EXPECT_EQ(h.notifier->shown()[0].body, std::string(kNewMessageBody));
}

}  // namespace
}  // namespace kivra::integrations
