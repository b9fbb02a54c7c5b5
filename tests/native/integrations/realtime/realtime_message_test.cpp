/*
 * Tests the realtime message layer: how each outgoing message kind is written as JSON for the
 * page, which incoming texts the event filter accepts and what it strips, how a message position
 * is read, when an event ends the active chat, and how send_realtime_message checks the window
 * before delivering. write_realtime_message must produce the same bytes as serialize_compact of
 * realtime_message_value, and frames pass through an EventChannel to a local recording port.
 */
#include "integrations/realtime/realtime_message.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_write.h"
#include "support/fakes/fake_window.h"

namespace kivra::integrations {
namespace {

// Used only as an opaque realm; it appears verbatim at the head of every written message and in
// the scope.
constexpr const char* kRealm = "origin-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Records a failure on a rejected text but returns an empty event, so the row carries on.
RealtimeEvent event_of(std::string_view text) {
  auto event = parse_realtime_event(text);
  EXPECT_TRUE(event.has_value()) << text;
  return event ? std::move(*event) : RealtimeEvent{};
}

TEST(RealtimeMessage, WritesEachKindWithItsKeysInOrder) {
  struct Case {
    const char* name;
    RealtimeMessage message;
    std::string expected;
  };
  // Every message starts with realm and then account_id, followed by kind and that kind's keys in
  // a fixed order.
  const std::string head = std::string(R"({"realm":")") + kRealm + R"(","account_id":"acc-1",)";
  // The event payload's keys are sorted at every depth while the outer keys keep their order; 1.0
  // stays 1.0, Cyrillic stays raw, and the reconcile epoch can be the largest unsigned 64-bit
  // value.
  Case cases[] = {
      {"connected", StatusMessage{RealtimeState::connected}, head + R"("kind":"status","state":"connected"})"},
      {"reconnecting", StatusMessage{RealtimeState::reconnecting}, head + R"("kind":"status","state":"reconnecting"})"},
      {"signed out", StatusMessage{RealtimeState::signed_out}, head + R"("kind":"status","state":"signed_out"})"},
      {"reconcile", ReconcileMessage{18446744073709551615ull}, head + R"("kind":"reconcile","epoch":18446744073709551615})"},
      {"event with sorted keys at every depth",
       EventMessage{3, 7, event_of(R"({"type":"message.created","chat_id":"c1","z":{"b":1,"a":[{"y":1.0,"x":"п"}]},"a":null})")},
       head + R"("kind":"event","epoch":3,"order":7,"event":{"a":null,"chat_id":"c1","type":"message.created","z":{"a":[{"x":"п","y":1.0}],"b":1}}})"},
      {"notification open",
       NotificationOpenMessage{9, MessagePosition{"chat_1", "msg-2", 9223372036854775807}},
       head + R"("kind":"notification_open","epoch":9,"chat_id":"chat_1","message_id":"msg-2","around_sequence":9223372036854775807})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_realtime_message(kRealm, "acc-1", c.message), c.expected);
    // The value handed to the channel writes the same bytes.
    EXPECT_EQ(serialize_compact(realtime_message_value(kRealm, "acc-1", c.message)), c.expected);
  }
}

TEST(RealtimeMessage, EscapesStringsButKeepsNonAsciiAsUtf8) {
  const auto text = write_realtime_message(kRealm, "a\"b\\c\n\x01д", StatusMessage{RealtimeState::connected});
  EXPECT_NE(text.find(R"("account_id":"a\"b\\c\n\u0001д")"), std::string::npos) << text;
}

TEST(RealtimeEventFilter, AcceptsOnlyObjectsOfTheSixTypesWithASafeChatId) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // 600 bare brackets form an array, not an object, and also nest too deep.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string nested_event =
      R"({"type":"message.created","chat_id":"c","x":)" + std::string(520, '[') + std::string(520, ']') + "}";
  // Accepted texts are objects naming one of the six types exactly, with a string chat_id of 1 to
  // 128 bytes drawn from letters, digits, dash and underscore. Whitespace around the object is
  // allowed, but trailing data, 520-deep nesting inside an event and invalid UTF-8 are not.
  const Case cases[] = {
      {"conversation.removed", R"({"type":"conversation.removed","chat_id":"c"})", true},
      {"conversation.closed", R"({"type":"conversation.closed","chat_id":"c"})", true},
      {"message.created", R"({"type":"message.created","chat_id":"c"})", true},
      {"message.updated", R"({"type":"message.updated","chat_id":"c"})", true},
      {"message.deleted", R"({"type":"message.deleted","chat_id":"c"})", true},
      {"receipt.updated", R"( {"type":"receipt.updated","chat_id":"A-z_09"} )", true},
      {"128-byte chat id", R"({"type":"message.created","chat_id":")" + std::string(128, 'x') + R"("})", true},
      {"not json", "hello", false},
      {"trailing data", R"({"type":"message.created","chat_id":"c"} x)", false},
      {"array", R"([{"type":"message.created","chat_id":"c"}])", false},
      {"no type", R"({"chat_id":"c"})", false},
      {"unknown type", R"({"type":"typing.started","chat_id":"c"})", false},
      {"type in other case", R"({"type":"Message.created","chat_id":"c"})", false},
      {"type with trailing space", R"({"type":"message.created ","chat_id":"c"})", false},
      {"numeric type", R"({"type":1,"chat_id":"c"})", false},
      {"numeric chat id", R"({"type":"message.created","chat_id":5})", false},
      {"empty chat id", R"({"type":"message.created","chat_id":""})", false},
      {"129-byte chat id", R"({"type":"message.created","chat_id":")" + std::string(129, 'x') + R"("})", false},
      {"chat id with a dot", R"({"type":"message.created","chat_id":"a.b"})", false},
      {"no chat id", R"({"type":"message.created"})", false},
      {"nesting beyond the limit", deep, false},
      {"event nested beyond the limit", nested_event, false},
      {"invalid utf-8", "{\"type\":\"message.created\",\"chat_id\":\"c\",\"x\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_realtime_event(c.text).has_value(), c.accepted);
  }
}

TEST(RealtimeEventFilter, RemovesTokenKeysFromTheTopLevelOnly) {
  auto event = parse_realtime_event(
      R"({"type":"message.created","chat_id":"c","access_token":"a","refresh_token":"r",)"
      R"("android_notification_event_key":"k","Access_token":"kept","message":{"access_token":"nested"}})");
  ASSERT_TRUE(event);
  // Only the three exact top-level keys are removed; matching is case-sensitive, so Access_token
  // stays, and the nested access_token stays too.
  EXPECT_EQ(serialize_compact(boost::json::value(event->object)),
            R"({"Access_token":"kept","chat_id":"c","message":{"access_token":"nested"},"type":"message.created"})");
}

TEST(RealtimeEventFilter, RepeatedKeyKeepsItsLastValue) {
  // With a repeated key the last value wins, so "bogus" is replaced and the event passes the type
  // filter.
  auto event = parse_realtime_event(R"({"type":"bogus","chat_id":"c","type":"message.deleted"})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type(), "message.deleted");
}

TEST(MessagePosition, NeedsSafeIdsAndAPositiveSignedSequence) {
  struct Case {
    const char* name;
    const char* fields;
    std::optional<std::int64_t> sequence;
  };
  // The sequence must be a JSON integer from 1 to the largest signed 64-bit value. 2.0 fails
  // because it is written as a float, and values that only fit unsigned fail too. The message id
  // follows the same safe-character rule, so a space makes it unsafe.
  const Case cases[] = {
      {"sequence 1", R"("message_id":"m","sequence":1)", 1},
      {"largest signed", R"("message_id":"m","sequence":9223372036854775807)", 9223372036854775807},
      {"sequence 0", R"("message_id":"m","sequence":0)", std::nullopt},
      {"negative", R"("message_id":"m","sequence":-5)", std::nullopt},
      {"fraction", R"("message_id":"m","sequence":1.5)", std::nullopt},
      {"written as a float", R"("message_id":"m","sequence":2.0)", std::nullopt},
      {"beyond signed", R"("message_id":"m","sequence":9223372036854775808)", std::nullopt},
      {"largest unsigned", R"("message_id":"m","sequence":18446744073709551615)", std::nullopt},
      {"string", R"("message_id":"m","sequence":"3")", std::nullopt},
      {"no sequence", R"("message_id":"m")", std::nullopt},
      {"no message id", R"("sequence":3)", std::nullopt},
      {"unsafe message id", R"("message_id":"m m","sequence":3)", std::nullopt},
      {"numeric message id", R"("message_id":4,"sequence":3)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = event_of(std::string(R"({"type":"message.created","chat_id":"c1",)") + c.fields + "}");
    const auto position = read_message_position(event);
    ASSERT_EQ(position.has_value(), c.sequence.has_value());
    if (position) {
      EXPECT_EQ(*position, (MessagePosition{"c1", "m", *c.sequence}));
    }
  }
}

TEST(RealtimeEvent, EndsTheActiveChatOnlyWhenRemovedOrClosedThere) {
  struct Case {
    const char* type;
    std::optional<std::string> active;
    bool ends;
  };
  // Only removed or closed events whose chat_id equals the active chat end it; with no active chat
  // nothing ends.
  const Case cases[] = {
      {"conversation.removed", "c1", true},  {"conversation.closed", "c1", true},
      {"conversation.removed", "c2", false}, {"conversation.removed", std::nullopt, false},
      {"message.deleted", "c1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.active.value_or("-"));
    integrations::DesktopContext context;
    context.active_chat_id = c.active;
    EXPECT_EQ(event_ends_active_chat(event_of(std::string(R"({"type":")") + c.type + R"(","chat_id":"c1"})"), context),
              c.ends);
  }
}

// Keeps every delivered frame in order, so the test can read the channel's exact output.
class RecordingPort : public platform::ChannelPort {
 public:
  void deliver(std::string frame) override { frames.push_back(std::move(frame)); }
  std::vector<std::string> frames;
};

// Only the window named "main" at the local page may receive a frame; another window, a foreign
// URL or no URL is refused without delivering anything.
TEST(SendRealtimeMessage, ChecksTheWindowBeforeEverySend) {
  auto port = std::make_shared<RecordingPort>();
  test::FakeWindow window("main", "kivra://kivra.localhost/index.html");
  test::FakeWindow other("other", "kivra://kivra.localhost/index.html");
  const session::SessionScope scope{kRealm, "acc", 1};
  {
    integrations::EventChannel channel(port);
    EXPECT_TRUE(send_realtime_message(window, channel, scope, ReconcileMessage{1}));
    EXPECT_FALSE(send_realtime_message(other, channel, scope, ReconcileMessage{2}));
    window.set_url("https://example.com/");
    EXPECT_FALSE(send_realtime_message(window, channel, scope, ReconcileMessage{3}));
    window.set_url(std::nullopt);
    EXPECT_FALSE(send_realtime_message(window, channel, scope, ReconcileMessage{4}));
  }
  // Frames are indexed from 0: the one accepted message got 0, and destroying the channel at the
  // end of the block delivered the end frame as 1.
  ASSERT_EQ(port->frames.size(), 2u);
  EXPECT_EQ(port->frames[0], std::string(R"({"index":0,"message":{"realm":")") + kRealm +
                                 R"(","account_id":"acc","kind":"reconcile","epoch":1}})");
  EXPECT_EQ(port->frames[1], R"({"index":1,"end":true})");
}

}  // namespace
}  // namespace kivra::integrations
