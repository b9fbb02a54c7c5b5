// The realtime link on /v1/ws: an event for every kind of change reaches the accounts it concerns,
// one link per session, pings keep a quiet link alive, an ended session loses its link, the reply
// generator answers live, and the test controls drop, stall and flood the links.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"

namespace kivra::dev_gateway {
namespace {

using namespace kivra::test;

using namespace std::chrono_literals;

class Realtime : public SeededGateway {
 protected:
  Realtime() : SeededGateway(150ms) {}

  std::unique_ptr<TestLink> link_of(const Client& client) {
    unsigned status = 0;
    auto link = TestLink::open(gateway_.origin(), client.token(), status);
    EXPECT_EQ(status, 101u);
    return link;
  }
  static std::string text_of(const boost::json::value& event, std::string_view key) {
    const auto* value = event.as_object().if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : "";
  }
};

TEST_F(Realtime, EveryKindOfChangeReachesTheAccountsItConcerns) {
  auto demo = link_of(demo_);
  auto maria = link_of(maria_);
  ASSERT_TRUE(demo && maria);
  ASSERT_TRUE(gateway_.wait_for_links(2));
  const std::string chat = "/v1/chats/" + seed().direct_chat_id + "/messages";

  const Answer sent = maria_.post(chat, R"({"body":"Живое сообщение"})");
  for (auto* link : {demo.get(), maria.get()}) {
    const auto created = link->next_event("message.created");
    ASSERT_TRUE(created) << "both members, the author too";
    EXPECT_EQ(text_of(*created, "chat_id"), seed().direct_chat_id);
    EXPECT_EQ(text_of(*created, "message_id"), sent.text("message_id"));
    EXPECT_EQ(text_of(*created, "sender_user_id"), "usr_maria");
    EXPECT_EQ(text_of(*created, "body"), "Живое сообщение");
    EXPECT_EQ(created->at("sequence"), sent.at("sequence"));
  }

  struct Change {
    const char* name;
    std::function<void()> make;
    const char* type;
    bool to_demo;
    bool to_maria;
  };
  const std::string message = chat + "/" + sent.text("message_id");
  const Change changes[] = {
      {"edit", [&] { maria_.patch(message, R"({"body":"Исправлено"})"); }, "message.updated", true, true},
      {"receipt", [&] { demo_.post("/v1/receipts/chats/" + seed().direct_chat_id + "/read", R"({"sequence":301})"); },
       "receipt.updated", true, true},
      {"deletion", [&] { maria_.del(message); }, "message.deleted", true, true},
      {"a new group", [&] { demo_.post("/v1/chats/groups", R"({"chat_id":"grp_live","name":"Живая","member_user_ids":["usr_maria"]})"); },
       "", false, false},
      {"closing it", [&] { demo_.post("/v1/chats/groups/grp_live/close"); }, "conversation.closed", true, true},
      {"removing it", [&] { demo_.del("/v1/chats/groups/grp_live"); }, "conversation.removed", true, true},
      {"hiding a direct chat", [&] { demo_.del("/v1/chats/direct/" + seed().direct_chat_id); }, "conversation.removed",
       true, false},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    for (auto [link, expected] : {std::pair{demo.get(), change.to_demo}, std::pair{maria.get(), change.to_maria}}) {
      if (*change.type == '\0') continue;
      const auto event = link->next_event(change.type, expected ? 30s : 300ms);
      EXPECT_EQ(event.has_value(), expected);
    }
  }
  // The hidden chat comes back with its next message.
  maria_.post(chat, R"({"body":"Снова здесь"})");
  EXPECT_TRUE(demo->next_event("message.created"));
  bool listed = false;
  const Answer list = demo_.get("/v1/chats?limit=100");
  for (const auto& entry : list.at("conversations").as_array()) {
    listed = listed || entry.at("chat_id").as_string() == seed().direct_chat_id;
  }
  EXPECT_TRUE(listed);
}

TEST_F(Realtime, TheReplyGeneratorAnswersLive) {
  auto demo = link_of(demo_);
  ASSERT_TRUE(demo);
  const Answer sent = demo_.post("/v1/chats/" + seed().answering_chat_id + "/messages", R"({"body":"Как дела?"})");
  ASSERT_EQ(sent.status, 201u);
  const auto own = demo->next_event("message.created");
  ASSERT_TRUE(own);
  EXPECT_EQ(text_of(*own, "sender_user_id"), "usr_demo");
  const auto read = demo->next_event("receipt.updated");
  ASSERT_TRUE(read);
  EXPECT_EQ(text_of(*read, "user_id"), seed().answering_id);
  const auto answer = demo->next_event("message.created");
  ASSERT_TRUE(answer);
  EXPECT_EQ(text_of(*answer, "sender_user_id"), seed().answering_id);
  EXPECT_EQ(answer->at("reply_to").at("message_id"), sent.at("message_id"));
  EXPECT_NE(text_of(*answer, "body").find("Как дела?"), std::string::npos);
}

TEST_F(Realtime, OneLinkPerSessionAndAnEndedSessionLosesIt) {
  auto first = link_of(demo_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(gateway_.wait_for_links(1));
  auto second = link_of(demo_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(first->next_text(30s));
  EXPECT_TRUE(first->ended()) << "a new link of the same session replaces the old one";

  auto maria = link_of(maria_);
  ASSERT_TRUE(maria);
  ASSERT_TRUE(gateway_.wait_for_links(2));
  EXPECT_EQ(maria_.post("/v1/auth/logout", R"({"refresh_token":")" + maria_.refresh_token() + R"("})").status, 204u);
  EXPECT_FALSE(maria->next_text(30s));
  EXPECT_TRUE(maria->ended());
  unsigned status = 0;
  EXPECT_EQ(TestLink::open(gateway_.origin(), maria_.token(), status), nullptr);
  EXPECT_EQ(status, 401u);
}

TEST_F(Realtime, PingsKeepAQuietLinkAlive) {
  auto demo = link_of(demo_);
  ASSERT_TRUE(demo);
  // Pings come every 150 ms, and nothing else does meanwhile.
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       demo->pings() < 2 && !demo->ended() && std::chrono::steady_clock::now() < end;) {
    EXPECT_FALSE(demo->next_text(100ms));
  }
  EXPECT_GE(demo->pings(), 2u);
  EXPECT_FALSE(demo->ended());
}

TEST_F(Realtime, ControlsDropStallAndFloodTheLinks) {
  auto demo = link_of(demo_);
  ASSERT_TRUE(demo);
  ASSERT_TRUE(gateway_.wait_for_links(1));

  gateway_.flood_links(300);
  std::size_t flooded = 0;
  while (flooded < 300 && demo->next_event("receipt.updated", 30s)) ++flooded;
  EXPECT_EQ(flooded, 300u);
  EXPECT_FALSE(demo->next_event("receipt.updated", 2s)) << "no more than were asked for";

  // The gateway's I/O thread sets the stall before it publishes the message that follows, so the message
  // is made while the link is stalled, and the stall lasts until `stall_ends` at the earliest. What the
  // gateway wrote before the stall (a ping, perhaps) has reached the link by then and is read first.
  // Whatever this side reads before `stall_ends` was written during the stall, however late a loaded
  // machine lets it read.
  const auto stall_ends = std::chrono::steady_clock::now() + 2s;
  gateway_.stall_links(2s);
  const Answer during = maria_.post("/v1/chats/" + seed().direct_chat_id + "/messages", R"({"body":"Во время паузы"})");
  ASSERT_EQ(during.status, 201u) << during.body;
  demo->read_arrived();
  const auto stalled_from = std::chrono::steady_clock::now();
  const auto first = demo->next_text(30s);
  const auto read_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(first) << "what happened meanwhile follows";
  EXPECT_NE(first->find(R"("type":"message.created")"), std::string::npos) << *first;
  EXPECT_GE(read_at, stall_ends) << "nothing while stalled";
  EXPECT_EQ(demo->pings_read_between(stalled_from, stall_ends), 0u) << "not even pings";

  gateway_.drop_links();
  EXPECT_FALSE(demo->next_text(30s));
  EXPECT_TRUE(demo->ended());
}

}  // namespace
}  // namespace kivra::dev_gateway
