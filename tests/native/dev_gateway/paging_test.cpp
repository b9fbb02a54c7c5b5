// Order and cursors of the conversation list and of message history, as the page relies on them: the
// list newest creation first with identifiers ascending at equal times and an exclusive cursor (so a
// cursor of a chat's own time and its identifier without the last character starts at that very chat),
// history newest first before an exclusive sequence, and the context around one message.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace kivra::dev_gateway {
namespace {

using namespace kivra::test;

// Every helper here works through the demo account's client on the seeded gateway and reads
// `/v1/chats`, whose order is newest creation first and, at equal times, identifiers ascending.
class Paging : public SeededGateway {
 protected:
  // Creates groups with these identifiers, all at the same moment.
  void create_groups_at_once(const std::vector<std::string>& ids) {
    // No advance() runs between the posts, so the groups share one creation time and only their
    // identifiers can order them; a refused creation fails the test and skips the remaining
    // groups.
    for (const auto& id : ids) {
      const Answer created = demo_.post("/v1/chats/groups", R"({"chat_id":")" + id + R"(","name":"Группа"})");
      ASSERT_EQ(created.status, 201u) << created.body;
    }
  }

  // One page of the list: `ids` and `created` run in parallel, in the order the gateway sent them,
  // and the two cursor fields stay empty when no further page follows, as the walk test expects.
  struct Page {
    std::vector<std::string> ids;
    std::vector<std::string> created;
    std::string next_time;
    std::string next_id;
  };
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function; on a
  // non-200 answer it returns an empty page, so the caller's size and content checks fail instead
  // of reading a missing body.
  Page list(const std::string& query) {
    const Answer answer = demo_.get("/v1/chats" + query);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    Page page;
    if (answer.status != 200) return page;
    for (const auto& chat : answer.at("conversations").as_array()) {
      page.ids.emplace_back(chat.at("chat_id").as_string());
      page.created.emplace_back(chat.at("created_at").as_string());
    }
    page.next_time = answer.text("next_before_created_at");
    page.next_id = answer.text("next_before_conversation_id");
    return page;
  }
};

// Example: after advance(), grp_b, grp_c and grp_a are the newest chats, all at one time T, so the
// first two by identifier are grp_a and grp_b, and the cursor (T, grp_b) names the last chat
// shown.
TEST_F(Paging, ListIsNewestFirstWithIdentifiersAscendingAtEqualTimes) {
  advance(std::chrono::hours(1));
  create_groups_at_once({"grp_b", "grp_c", "grp_a"});
  const Page first = list("?limit=2");
  ASSERT_EQ(first.ids.size(), 2u);
  EXPECT_EQ(first.ids, (std::vector<std::string>{"grp_a", "grp_b"}));
  EXPECT_EQ(first.next_id, "grp_b");
  EXPECT_EQ(first.next_time, first.created[1]);

  // The exclusive cursor keeps only chats older than T, or at T with an identifier above grp_b,
  // which leaves grp_c first.
  const Page second = list("?limit=2&before_created_at=" + first.next_time + "&before_conversation_id=grp_b");
  ASSERT_FALSE(second.ids.empty());
  EXPECT_EQ(second.ids.front(), "grp_c") << "the cursor is exclusive";

  // The page's way to re-read one chat: its own time and its identifier without the last character.
  const Page at_chat = list("?limit=1&before_created_at=" + first.next_time + "&before_conversation_id=grp_");
  // At time T, "grp_" sorts before "grp_a" because it is its prefix, so the cursor (T, grp_)
  // excludes no chat at T and grp_a comes first.
  EXPECT_EQ(at_chat.ids, std::vector<std::string>{"grp_a"});
}

TEST_F(Paging, WalkingTheListOneByOneMeetsEveryChatOnceInOrderAndEnds) {
  // One large page is the reference: with a limit of 100 it has to hold every chat and end without
  // a cursor.
  const Page all = list("?limit=100");
  ASSERT_GE(all.ids.size(), 6u);
  EXPECT_TRUE(all.next_time.empty() && all.next_id.empty()) << "no cursor after the last page";
  std::vector<std::string> walked;
  std::string query = "?limit=1";
  // The guard caps the walk at 50 pages, so a cursor that never empties ends the loop instead of
  // hanging; at one chat per page this also bounds the walk to 50 chats.
  for (std::size_t guard = 0; guard < 50; ++guard) {
    const Page page = list(query);
    walked.insert(walked.end(), page.ids.begin(), page.ids.end());
    if (page.next_id.empty()) break;
    // Each next query carries both cursor fields, since the list refuses either one alone.
    query = "?limit=1&before_created_at=" + page.next_time + "&before_conversation_id=" + page.next_id;
  }
  EXPECT_EQ(walked, all.ids);
  // Reverse iterators turn std::is_sorted's ascending check into a non-increasing one, so equal
  // times pass; the times are compared as text.
  EXPECT_TRUE(std::is_sorted(all.created.rbegin(), all.created.rend())) << "creation times descend";
  // The seed's chats the demo account takes part in; the group and the channel it has not joined are not.
  const std::set<std::string> listed(all.ids.begin(), all.ids.end());
  for (const auto& id : {seed().direct_chat_id, seed().answering_chat_id, seed().group_id, seed().closed_group_id,
                         seed().channel_id, seed().secret_chat_id}) {
    EXPECT_TRUE(listed.contains(id)) << id;
  }
  EXPECT_FALSE(listed.contains(seed().open_group_id));
  EXPECT_FALSE(listed.contains(seed().open_channel_id));
}

TEST_F(Paging, ListRefusesBrokenCursorsAndLimits) {
  // Each query is refused with 400: a limit outside 1 to 100, a time cursor without an identifier
  // or the reverse, a time that does not parse, and a calendar date that does not exist.
  const char* const refused[] = {
      "?limit=0",
      "?limit=101",
      "?before_created_at=2027-01-15T08:00:00.000Z",
      "?before_conversation_id=grp_a",
      "?before_created_at=yesterday&before_conversation_id=grp_a",
      "?before_created_at=2027-02-30T08:00:00.000Z&before_conversation_id=grp_a",
  };
  for (const char* query : refused) {
    SCOPED_TRACE(query);
    const Answer answer = demo_.get(std::string("/v1/chats") + query);
    EXPECT_EQ(answer.status, 400u);
  }
}

TEST_F(Paging, DirectChatPagesBackToItsFirstMessage) {
  // At 45 per page the walk reads newest first; since the last sequence is 300, it takes 7 pages,
  // the last holding 30 messages.
  const std::string base = "/v1/chats/" + seed().direct_chat_id + "/messages?limit=45";
  std::vector<std::int64_t> sequences;
  std::string query = base;
  std::string first_body;
  // Twenty pages of 45 allow up to 900 messages before the guard stops a walk whose cursor never
  // turns null.
  for (std::size_t guard = 0; guard < 20; ++guard) {
    const Answer page = demo_.get(query);
    ASSERT_EQ(page.status, 200u) << page.body;
    for (const auto& message : page.at("messages").as_array()) {
      sequences.push_back(message.at("sequence").as_int64());
      // This is overwritten on every message, so after the walk it holds the body of the oldest
      // message, sequence 1.
      first_body = std::string(message.at("body").as_string());
    }
    const auto& next = page.at("next_before_sequence");
    if (next.is_null()) break;
    query = base + "&before_sequence=" + std::to_string(next.as_int64());
  }
  ASSERT_EQ(sequences.size(), seed().direct_messages);
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    // Entry 0 must be the newest sequence and entry i the one i below it, so the last entry is 1
    // and no sequence is skipped or repeated.
    ASSERT_EQ(sequences[i], static_cast<std::int64_t>(seed().direct_messages - i)) << "newest first, no gap";
  }
  EXPECT_EQ(first_body, seed().first_direct_body);
}

TEST_F(Paging, HistoryAndContextWindows) {
  const std::string chat = "/v1/chats/" + seed().direct_chat_id;
  auto sequences_of = [&](const std::string& target) {
    std::vector<std::int64_t> found;
    const Answer answer = demo_.get(target);
    // A failed request becomes one negative entry holding its status, so a 400 reads {-400} and
    // one vector comparison covers both success and refusal.
    if (answer.status != 200) return std::vector<std::int64_t>{-static_cast<std::int64_t>(answer.status)};
    for (const auto& message : answer.at("messages").as_array()) found.push_back(message.at("sequence").as_int64());
    return found;
  };
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::int64_t> expected;  // a negative entry: that status
  };
  // before_sequence=101 yields 100, 99, 98; before 1 yields an empty page, not an error; 9999
  // falls back to the newest two. Context windows come back ascending and clip at either end:
  // around 2 with before=5 finds only sequence 1 below it.
  const Case cases[] = {
      {"before is exclusive", chat + "/messages?limit=3&before_sequence=101", {100, 99, 98}},
      {"before the first message", chat + "/messages?before_sequence=1", {}},
      {"before beyond the last", chat + "/messages?limit=2&before_sequence=9999", {300, 299}},
      {"before of 0", chat + "/messages?before_sequence=0", {-400}},
      {"limit over 100", chat + "/messages?limit=101", {-400}},
      {"context is ascending", chat + "/messages/context?around_sequence=150&before=2&after=2", {148, 149, 150, 151, 152}},
      {"context of one message", chat + "/messages/context?around_sequence=7&before=0&after=0", {7}},
      {"context at the start", chat + "/messages/context?around_sequence=2&before=5&after=1", {1, 2, 3}},
      {"context at the end", chat + "/messages/context?around_sequence=300&before=1&after=5", {299, 300}},
      {"context beyond the last", chat + "/messages/context?around_sequence=301", {-404}},
      {"context without its message", chat + "/messages/context?before=1", {-400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sequences_of(c.target), c.expected);
  }
}

TEST_F(Paging, DeletedMessagesStayAsTombstonesWithATimeOthersHaveNone) {
  // The context around 77 with one before and none after returns 76 and 77 in ascending order, so
  // index 0 is the intact message and index 1 the deleted one.
  const Answer context =
      demo_.get("/v1/chats/" + seed().direct_chat_id + "/messages/context?around_sequence=77&before=1&after=0");
  ASSERT_EQ(context.status, 200u);
  const auto& messages = context.at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].at("deleted_at").is_null()) << "a message never deleted has no deletion time";
  EXPECT_EQ(messages[0].at("deleted"), boost::json::value(false));
  // A tombstone keeps its place in the history with a deletion time, but with an empty body and no
  // attachments.
  EXPECT_TRUE(messages[1].at("deleted_at").is_string());
  EXPECT_EQ(messages[1].at("body"), boost::json::value(""));
  EXPECT_TRUE(messages[1].at("attachments").as_array().empty());
}

}  // namespace
}  // namespace kivra::dev_gateway
