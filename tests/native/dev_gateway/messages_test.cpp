// Sending, idempotency keys, replies and forwards, who may write where, edits, deletions and receipts.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"

namespace kivra::dev_gateway {
namespace {

using namespace kivra::test;

class Messages : public SeededGateway {
 protected:
  std::string messages_of(const std::string& chat) { return "/v1/chats/" + chat + "/messages"; }
  // Reads the newest message with limit=1 and answers its sequence, or -1 on a non-200 answer.
  std::int64_t latest_of(Client& client, const std::string& chat) {
    const Answer page = client.get(messages_of(chat) + "?limit=1");
    return page.status == 200 ? page.at("messages").as_array()[0].at("sequence").as_int64() : -1;
  }
  // Scans up to 100 conversations and answers -1 when the chat is not among them.
  std::int64_t unread_of(Client& client, const std::string& chat) {
    const Answer list = client.get("/v1/chats?limit=100");
    for (const auto& entry : list.at("conversations").as_array()) {
      if (entry.at("chat_id").as_string() == chat) return entry.at("unread_count").as_int64();
    }
    return -1;
  }
};

// The first send answers 201. Repeating the same key, chat and sender answers 200 with the same id
// and sequence.
TEST_F(Messages, ARepeatedIdempotencyKeyAnswersTheSameMessage) {
  const std::string chat = seed().direct_chat_id;
  const std::string body = R"({"body":"Один раз","idempotency_key":"desktop_0123456789abcdef0123456789abcdef"})";
  const Answer first = demo_.post(messages_of(chat), body);
  ASSERT_EQ(first.status, 201u) << first.body;
  const Answer again = demo_.post(messages_of(chat), body);
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.text("message_id"), first.text("message_id"));
  EXPECT_EQ(again.at("sequence"), first.at("sequence"));
  // The newest sequence is still the first send's, which shows the repeat stored nothing.
  EXPECT_EQ(latest_of(demo_, chat), first.at("sequence").as_int64()) << "nothing was added twice";

  // The same key elsewhere, or from someone else, is another message.
  EXPECT_EQ(demo_.post(messages_of(seed().group_id), body).status, 201u);
  // The key is scoped per chat and per sender: the same key from Мария in the same chat creates a
  // new message.
  EXPECT_EQ(maria_.post(messages_of(chat), body).status, 201u);
  // A repeat after a change of text still finds the first message: the key decides.
  const Answer changed =
      demo_.post(messages_of(chat), R"({"body":"Другой текст","idempotency_key":"desktop_0123456789abcdef0123456789abcdef"})");
  // A changed body under the same key still returns the first message; the body is not compared.
  EXPECT_EQ(changed.text("message_id"), first.text("message_id"));
}

// Each case gives the sender, target and body, plus the expected status and error code; "" marks
// success, because `error` gives "" when the body has no error.
TEST_F(Messages, WhoMayWriteWhereAndWhatANewMessageNeeds) {
  struct Case {
    const char* name;
    Client* client;
    std::string target;
    std::string body;
    unsigned status;
    const char* error;
  };
  const std::string channel = "/v1/channels/" + seed().channel_id;
  // The id of the direct chat's newest message, used to show that a reply must point into the same
  // chat.
  const Answer latest = demo_.get(messages_of(seed().direct_chat_id) + "?limit=1");
  const std::string direct_message(latest.at("messages").as_array()[0].at("message_id").as_string());
  // The rows cover: 12001 characters is over the accepted length; sealed fields outside a secret
  // chat count as secret_chat_unavailable; a forward needs both chat and message ids; an
  // attachment must be the sender's own and of its stated kind.
  const Case cases[] = {
      {"text", &demo_, messages_of(seed().direct_chat_id), R"({"body":"Привет"})", 201, ""},
      {"only spaces", &demo_, messages_of(seed().direct_chat_id), R"({"body":"   "})", 400, "empty_message"},
      {"nothing at all", &demo_, messages_of(seed().direct_chat_id), "{}", 400, "empty_message"},
      {"text of 12001 characters", &demo_, messages_of(seed().direct_chat_id),
       R"({"body":")" + std::string(12001, 'a') + R"("})", 400, "message_too_long"},
      {"text that is not a string", &demo_, messages_of(seed().direct_chat_id), R"({"body":5})", 400,
       "invalid_request"},
      {"a chat of others", &demo_, messages_of(seed().open_group_id), R"({"body":"x"})", 403, "forbidden"},
      {"an unknown chat", &demo_, messages_of("grp_nowhere"), R"({"body":"x"})", 404, "conversation_not_found"},
      {"a closed group", &demo_, messages_of(seed().closed_group_id), R"({"body":"x"})", 409, "conversation_closed"},
      {"a secret chat", &demo_, messages_of(seed().secret_chat_id), R"({"body":"x"})", 400, "secret_chat_unavailable"},
      {"sealed fields", &demo_, messages_of(seed().direct_chat_id), R"({"body":"x","ciphertext":"AAAA"})", 400,
       "secret_chat_unavailable"},
      {"a channel through the chat route", &maria_, messages_of(seed().channel_id), R"({"body":"x"})", 400,
       "channel_requires_post"},
      {"a post by a subscriber", &demo_, channel + "/posts", R"({"body":"x"})", 403, "forbidden"},
      {"a post by a publisher", &maria_, channel + "/posts", R"({"body":"Новость"})", 201, ""},
      {"a reply elsewhere", &demo_, messages_of(seed().group_id),
       R"({"body":"x","reply_to_message_id":")" + direct_message + R"("})", 400, "invalid_reply"},
      {"a forward of half a reference", &demo_, messages_of(seed().group_id),
       R"({"forward_from_chat_id":")" + seed().direct_chat_id + R"("})", 400, "invalid_forward"},
      {"a forward from a chat of others", &demo_, messages_of(seed().group_id),
       R"({"forward_from_chat_id":")" + seed().open_group_id + R"(","forward_from_message_id":"msg_00000000001"})",
       400, "invalid_forward"},
      {"an attachment of someone else", &demo_, messages_of(seed().direct_chat_id),
       R"({"attachments":[{"media_id":")" + seed().photo_asset_id + R"(","kind":"photo"}]})", 400,
       "invalid_attachment"},
      {"an attachment of the wrong kind", &demo_, messages_of(seed().direct_chat_id),
       R"({"attachments":[{"media_id":")" + seed().pdf_asset_id + R"(","kind":"photo"}]})", 400, "invalid_attachment"},
      {"an own attachment", &demo_, messages_of(seed().direct_chat_id),
       R"({"attachments":[{"media_id":")" + seed().pdf_asset_id + R"(","kind":"file"}]})", 201, ""},
  };
  // Each case is posted as its own client, and the status and error code are checked separately so
  // both mismatches show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = c.client->post(c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.error(), c.error);
  }
}

TEST_F(Messages, RepliesForwardsAndCommentsCarryTheirReferences) {
  // Мария's message becomes the target of Демо's reply, whose `reply_to` carries its id and a
  // preview of its text.
  const Answer original = maria_.post(messages_of(seed().direct_chat_id), R"({"body":"Исходное сообщение"})");
  ASSERT_EQ(original.status, 201u);
  const Answer reply = demo_.post(messages_of(seed().direct_chat_id),
                                  R"({"body":"Ответ","reply_to_message_id":")" + original.text("message_id") + R"("})");
  ASSERT_EQ(reply.status, 201u) << reply.body;
  EXPECT_EQ(reply.at("reply_to").at("message_id"), original.at("message_id"));
  EXPECT_EQ(reply.at("reply_to").at("body_preview"), boost::json::value("Исходное сообщение"));

  // A forward with no text of its own, of a message with a photo: the reference and the photo travel.
  const Answer photo_page =
      demo_.get(messages_of(seed().direct_chat_id) + "/context?around_sequence=100&before=0&after=0");
  // Asking around sequence 100 with before=0 and after=0 returns that message alone; the forward
  // below expects it to carry one attachment.
  const auto& photo_message = photo_page.at("messages").as_array()[0];
  const Answer forward = demo_.post(messages_of(seed().group_id),
                                    R"({"forward_from_chat_id":")" + seed().direct_chat_id +
                                        R"(","forward_from_message_id":")" +
                                        std::string(photo_message.at("message_id").as_string()) + R"("})");
  ASSERT_EQ(forward.status, 201u) << forward.body;
  EXPECT_EQ(forward.at("forwarded_from").at("chat_id"), boost::json::value(seed().direct_chat_id));
  EXPECT_EQ(forward.at("attachments").as_array().size(), 1u);
  // Борис sees the forwarded photo through the group, though it is Мария's.
  Client boris(gateway_);
  // A known password is set because the seed does not reveal Борис's.
  set_password("usr_boris", "boris-password");
  ASSERT_EQ(boris.sign_in("boris@example.com", "boris-password").status, 200u);
  // Naming a conversation that carries the asset, with the attachment purpose, grants Борис
  // access; without it, only the owner can read the asset.
  EXPECT_EQ(boris.get("/v1/media/assets/" + seed().photo_asset_id + "/binary?conversation_id=" + seed().group_id +
                      "&purpose=message_attachment")
                .status,
            200u);
  EXPECT_EQ(boris.get("/v1/media/assets/" + seed().photo_asset_id + "/binary").status, 404u)
      << "without a conversation that carries it, only its owner sees an asset";

  // Comments hang on a post, never on another comment.
  const std::string channel = "/v1/channels/" + seed().channel_id;
  const Answer post = maria_.post(channel + "/posts", R"({"body":"Пост"})");
  // A comment records its post as `root_post_id`; commenting on the comment's own id answers 404.
  const Answer comment = demo_.post(channel + "/posts/" + post.text("message_id") + "/comments", R"({"body":"Класс"})");
  ASSERT_EQ(comment.status, 201u) << comment.body;
  EXPECT_EQ(comment.at("root_post_id"), post.at("message_id"));
  EXPECT_EQ(demo_.post(channel + "/posts/" + comment.text("message_id") + "/comments", R"({"body":"x"})").status, 404u);
}

// Only the author may edit. Repeating the same text does not bump `edit_version`, and a
// whitespace-only body is rejected.
TEST_F(Messages, EditsAndDeletionsBelongToTheAuthor) {
  const std::string chat = messages_of(seed().direct_chat_id);
  const Answer sent = demo_.post(chat, R"({"body":"Черновик"})");
  const std::string message = chat + "/" + sent.text("message_id");
  EXPECT_EQ(maria_.patch(message, R"({"body":"Чужая правка"})").status, 403u);
  const Answer edited = demo_.patch(message, R"({"body":"Готово"})");
  ASSERT_EQ(edited.status, 200u);
  EXPECT_EQ(edited.at("edit_version"), boost::json::value(1));
  EXPECT_EQ(demo_.patch(message, R"({"body":"Готово"})").at("edit_version"), boost::json::value(1))
      << "the same text again is no edit";
  EXPECT_EQ(demo_.patch(message, R"({"body":" "})").status, 400u);
  EXPECT_EQ(maria_.del(message).status, 403u);
  // Deleting empties the body and sets `deleted`; a second delete still answers 200, while editing
  // a deleted message answers 409.
  const Answer deleted = demo_.del(message);
  ASSERT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.at("deleted"), boost::json::value(true));
  EXPECT_EQ(deleted.at("body"), boost::json::value(""));
  EXPECT_EQ(demo_.del(message).status, 200u) << "deleting twice is harmless";
  EXPECT_EQ(demo_.patch(message, R"({"body":"Назад"})").status, 409u);
  // An unknown message id answers 404 rather than 403.
  EXPECT_EQ(demo_.patch(chat + "/msg_nothing", R"({"body":"x"})").status, 404u);
  // The group's admin may remove anyone's message there.
  const Answer theirs = maria_.post(messages_of(seed().group_id), R"({"body":"Спам"})");
  // Демо is the group's admin, so he may delete Мария's message there.
  EXPECT_EQ(demo_.del(messages_of(seed().group_id) + "/" + theirs.text("message_id")).status, 200u);
}

// The seeded direct chat starts with 5 unread messages for Демо, ending at sequence 300. Delivery
// to 300 leaves 5 unread; reading to 298 leaves 2 (299 and 300).
TEST_F(Messages, ReceiptsOnlyMoveForwardAndClearUnreadCounts) {
  const std::string chat = seed().direct_chat_id;
  const std::string receipts = "/v1/receipts/chats/" + chat;
  ASSERT_EQ(unread_of(demo_, chat), 5);
  const Answer delivered = demo_.post(receipts + "/delivered", R"({"sequence":300})");
  ASSERT_EQ(delivered.status, 200u);
  EXPECT_EQ(delivered.at("delivered_seq"), boost::json::value(300));
  EXPECT_EQ(unread_of(demo_, chat), 5) << "delivery is not reading";
  const Answer read = demo_.post(receipts + "/read", R"({"sequence":298})");
  EXPECT_EQ(read.at("read_seq"), boost::json::value(298));
  EXPECT_EQ(unread_of(demo_, chat), 2);
  // A lower read sequence (10) leaves read_seq at 298, because receipts never move back.
  EXPECT_EQ(demo_.post(receipts + "/read", R"({"sequence":10})").at("read_seq"), boost::json::value(298));
  // 301 is past the newest message and 1.0 is not an integer, so both answer 400.
  EXPECT_EQ(demo_.post(receipts + "/read", R"({"sequence":301})").status, 400u);
  EXPECT_EQ(demo_.post(receipts + "/read", R"({"sequence":1.0})").status, 400u);
  EXPECT_EQ(demo_.post(receipts + "/read", R"({"sequence":300})").status, 200u);
  EXPECT_EQ(unread_of(demo_, chat), 0);

  // Мария's summary shows Демо's read position at 300 after the last receipt.
  const Answer summary = maria_.get(receipts + "/summary");
  ASSERT_EQ(summary.status, 200u);
  bool found = false;
  for (const auto& row : summary.at("participants").as_array()) {
    if (row.at("user_id").as_string() != "usr_demo") continue;
    found = true;
    EXPECT_EQ(row.at("read_seq"), boost::json::value(300));
  }
  EXPECT_TRUE(found);
}

// Finds more than five hits, so the first page of five is full and newest first. An offset of
// total-1 then leaves exactly one hit.
TEST_F(Messages, SearchFindsTextWithAKnownTotalAndPages) {
  const Answer first = demo_.get("/v1/search/messages?q=%D0%BF%D0%BE%D0%B8%D1%81%D0%BA&chat_id=" + seed().direct_chat_id +
                                 "&limit=5");  // "поиск"
  ASSERT_EQ(first.status, 200u) << first.body;
  const auto total = first.at("estimated_total_hits").as_int64();
  ASSERT_GT(total, 5);
  const auto& hits = first.at("hits").as_array();
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_NE(std::string(hits[0].at("snippet").as_string()).find("оиск"), std::string::npos);
  EXPECT_GT(hits[0].at("sequence").as_int64(), hits[4].at("sequence").as_int64()) << "newest first";
  const Answer last = demo_.get("/v1/search/messages?q=%D0%BF%D0%BE%D0%B8%D1%81%D0%BA&chat_id=" + seed().direct_chat_id +
                                "&limit=5&offset=" + std::to_string(total - 1));
  EXPECT_EQ(last.at("hits").as_array().size(), 1u);
  // A secret chat cannot be searched; a chat the caller is not in answers 403.
  EXPECT_EQ(demo_.get("/v1/search/messages?q=x&chat_id=" + seed().secret_chat_id).error(), "secret_chat_unavailable");
  EXPECT_EQ(demo_.get("/v1/search/messages?q=x&chat_id=" + seed().open_group_id).status, 403u);
  // A query that is only a space (%20 decoded) is rejected as invalid_query.
  EXPECT_EQ(demo_.get("/v1/search/messages?q=%20").error(), "invalid_query");
}

}  // namespace
}  // namespace kivra::dev_gateway
