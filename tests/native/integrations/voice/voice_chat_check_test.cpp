/*
 * Tests `check_voice_chat`, which pages through the conversation list by a supplied operation and
 * decides whether one chat is allowed. ScriptedPages is shared through a `shared_ptr` between the
 * fixture and that operation; it answers each request with the next scripted reply and records the
 * serialized query. The fixture runs the check to completion on the harness runtime. It then
 * compares the verdict and the queries, which show how many pages were fetched and which cursor
 * each carried.
 */
#include "integrations/voice/voice_chat_check.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/race.h"
#include "support/peers/realtime_harness.h"

namespace kivra::integrations {
namespace {

namespace json = boost::json;
using gateway::GatewayReply;

// Answers the pages of the conversation list in order (the last one again once they run out) and
// records the query of every request.
struct ScriptedPages {
  // Guards both vectors, because the answering coroutine writes `queries` on the runtime while
  // `queries()` reads it from the test thread.
  std::mutex mutex;
  std::vector<Result<GatewayReply>> pages;
  std::vector<std::string> queries;  // guarded by mutex

  static boost::asio::awaitable<Result<GatewayReply>> answer(std::shared_ptr<ScriptedPages> self,
                                                            gateway::GatewayRequest request) {
    co_await async::sleep_for(std::chrono::milliseconds(0));  // a page takes a turn, as the network would
    std::lock_guard lock(self->mutex);
    // `pages` must hold at least one reply. With two scripted pages, the first request gets index
    // 0, the second gets 1, and every later one gets 1 again.
    const std::size_t index = std::min(self->queries.size(), self->pages.size() - 1);
    self->queries.push_back(json::serialize(request.query));
    EXPECT_EQ(request.operation, gateway::Operation::conversations_list);
    co_return self->pages[index];
  }
};

Result<GatewayReply> page(std::uint16_t status, std::string_view body) {
  return GatewayReply{status, json::parse(body)};
}

// Every first request asks for 100 conversations and carries no cursor.
constexpr std::string_view kFirstQuery = R"({"limit":100})";

class VoiceChatCheck : public ::testing::Test {
 protected:
  // Replaces the scripted replies but leaves the recorded queries alone, so tests that loop clear
  // them themselves. If `block_on` yields no value, the expectation fails and `internal_error` is
  // returned, so the caller's comparison fails too.
  Result<VoiceChatVerdict> check(std::string chat_id, std::vector<Result<GatewayReply>> pages) {
    pages_->pages = std::move(pages);
    // The lambda copies the `shared_ptr`, and `answer` takes it by value, so the script stays
    // alive across the coroutine's suspension.
    SessionOperation operation = [pages = pages_](session::SessionState&, gateway::GatewayRequest request) {
      return ScriptedPages::answer(pages, std::move(request));
    };
    auto checked = h_.runtime.block_on(check_voice_chat(*h_.session, std::move(chat_id), std::move(operation)));
    EXPECT_TRUE(checked.has_value());
    return checked ? *checked : fail(Code::internal_error);
  }
  std::vector<std::string> queries() {
    std::lock_guard lock(pages_->mutex);
    return pages_->queries;
  }

  test::RealtimeHarness h_;
  std::shared_ptr<ScriptedPages> pages_ = std::make_shared<ScriptedPages>();
};

// Only the first item whose `chat_id` equals the checked one counts; non-objects and other ids are
// skipped. `direct`, `group` and `channel` pass when `lifecycle_state` is absent, null, not a
// string, or exactly `active`. A `secret` type, a `closed` or differently cased state, or no type
// at all refuses. In every case one request settles it.
TEST_F(VoiceChatCheck, TheFirstMatchingItemOfAPageDecides) {
  struct Case {
    const char* name;
    std::string_view conversations;
    VoiceChatVerdict expected;
  };
  const Case cases[] = {
      {"direct", R"([{"chat_id":"c1","type":"direct"}])", VoiceChatVerdict::allowed},
      {"group, lifecycle null", R"([{"chat_id":"c1","type":"group","lifecycle_state":null}])", VoiceChatVerdict::allowed},
      {"channel, active", R"([{"chat_id":"c1","type":"channel","lifecycle_state":"active"}])", VoiceChatVerdict::allowed},
      {"lifecycle not a string", R"([{"chat_id":"c1","type":"group","lifecycle_state":3}])", VoiceChatVerdict::allowed},
      {"after other items", R"([7,{"chat_id":5},{"chat_id":"c2","type":"direct"},{"chat_id":"c1","type":"direct"}])",
       VoiceChatVerdict::allowed},
      {"secret first, direct later", R"([{"chat_id":"c1","type":"secret"},{"chat_id":"c1","type":"direct"}])",
       VoiceChatVerdict::not_allowed},
      {"closed", R"([{"chat_id":"c1","type":"group","lifecycle_state":"closed"}])", VoiceChatVerdict::not_allowed},
      {"Active in another case", R"([{"chat_id":"c1","type":"group","lifecycle_state":"Active"}])",
       VoiceChatVerdict::not_allowed},
      {"no type", R"([{"chat_id":"c1"}])", VoiceChatVerdict::not_allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pages_->queries.clear();
    const std::string body = R"({"conversations":)" + std::string(c.conversations) + "}";
    EXPECT_EQ(check("c1", {page(200, body)}), c.expected);
    EXPECT_EQ(queries(), std::vector<std::string>{std::string(kFirstQuery)});
  }
}

// Each page's `next_before_created_at` and `next_before_conversation_id` come back as
// `before_created_at` and `before_conversation_id` beside the limit. An empty page with a cursor
// still leads on. The chat found on page three decides, even though that page has no cursor.
TEST_F(VoiceChatCheck, FollowsTheCursorToLaterPages) {
  const auto result = check("c9", {
      page(200, R"({"conversations":[{"chat_id":"c1","type":"direct"}],"next_before_created_at":"t1","next_before_conversation_id":"c1"})"),
      page(200, R"({"conversations":[],"next_before_created_at":"t2","next_before_conversation_id":"c5"})"),
      page(200, R"({"conversations":[{"chat_id":"c9","type":"group"}]})"),
  });
  EXPECT_EQ(result, VoiceChatVerdict::allowed);
  EXPECT_EQ(queries(), (std::vector<std::string>{
                           std::string(kFirstQuery),
                           R"({"limit":100,"before_created_at":"t1","before_conversation_id":"c1"})",
                           R"({"limit":100,"before_created_at":"t2","before_conversation_id":"c5"})",
                       }));
}

// A non-200 status refuses even when the body lists the chat. So do a body that is not an object,
// a list that is not an array, an end without a match, and an empty, space-containing or
// non-string cursor, all after one request. With only one page scripted, the repeated cursor makes
// the second request return the same page, and the check stops there after two requests.
TEST_F(VoiceChatCheck, AnythingButAListThatLeadsToTheChatIsNotAllowed) {
  struct Case {
    const char* name;
    std::vector<Result<GatewayReply>> pages;
    std::size_t requests;
  };
  const std::string other = R"({"chat_id":"c2","type":"direct"})";
  const Case cases[] = {
      {"status 403", {page(403, R"({"error":"forbidden","conversations":[{"chat_id":"c1","type":"direct"}]})")}, 1},
      {"conversations not an array", {page(200, R"({"conversations":{"chat_id":"c1"}})")}, 1},
      {"body not an object", {page(200, R"([])")}, 1},
      {"end of the list", {page(200, R"({"conversations":[)" + other + "]}")}, 1},
      {"empty created_at cursor",
       {page(200, R"({"conversations":[],"next_before_created_at":"","next_before_conversation_id":"c2"})")}, 1},
      {"unsafe conversation cursor",
       {page(200, R"({"conversations":[],"next_before_created_at":"t","next_before_conversation_id":"c 2"})")}, 1},
      {"cursor not a string",
       {page(200, R"({"conversations":[],"next_before_created_at":"t","next_before_conversation_id":7})")}, 1},
      {"repeated cursor",
       {page(200, R"({"conversations":[],"next_before_created_at":"t","next_before_conversation_id":"c2"})")}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pages_->queries.clear();
    EXPECT_EQ(check("c1", c.pages), VoiceChatVerdict::not_allowed);
    EXPECT_EQ(queries().size(), c.requests);
  }
}

TEST_F(VoiceChatCheck, ARunnerErrorEndsTheCheckWithItsCode) {
  // An error from the operation ends the check with that same code instead of a verdict.
  EXPECT_EQ(check("c1", {fail(Code::gateway_busy)}), fail(Code::gateway_busy));
}

}  // namespace
}  // namespace kivra::integrations
