// Finding people (by name, or exactly by identifier, nickname, or an address or number they agreed to be
// found by) with cursors, and finding groups and channels to join.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace kivra::dev_gateway {
namespace {

using namespace kivra::test;

// `people` posts as the demo account and returns user ids in answer order. A non-200 answer
// records a failure and yields an empty list, so the other cases still run.
class Discovery : public SeededGateway {
 protected:
  std::vector<std::string> people(const std::string& body) {
    const Answer answer = demo_.post("/v1/discovery/users", body);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    std::vector<std::string> ids;
    // Returning here keeps `at("results")` from throwing on an error body.
    if (answer.status != 200) return ids;
    for (const auto& person : answer.at("results").as_array()) ids.emplace_back(person.at("user_id").as_string());
    return ids;
  }
};

// In display_name mode, any part of a name or nickname matches, ignoring letter case. Without a
// mode, only a whole identifier, nickname, or address the person agreed to is matched.
// SCOPED_TRACE labels each failure with its case name.
TEST_F(Discovery, PeopleAreFoundByNameOrExactlyWithTheirConsent) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"part of a name, any letter case", R"({"q":"мАр","mode":"display_name"})", {"usr_maria"}},
      {"capital Cyrillic letters", R"({"q":"\u0421\u041E\u041A\u041E\u041B","mode":"display_name"})", {"usr_vera"}},
      {"part of a nickname", R"({"q":"bor","mode":"display_name"})", {"usr_boris"}},
      {"never the caller", R"({"q":"Демо","mode":"display_name"})", {}},
      {"exactly by nickname", R"({"q":"Maria"})", {"usr_maria"}},
      {"exactly by identifier", R"({"q":"usr_darya"})", {"usr_darya"}},
      {"part of a name is no exact match", R"({"q":"Мар"})", {}},
      {"an address someone agreed to", R"({"q":"VERA@example.com"})", {"usr_vera"}},
      {"an address nobody agreed to", R"({"q":"maria@example.com"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(people(c.body), c.found);
  }
  // Consent can be given and taken back.
  ASSERT_EQ(maria_.patch("/v1/profile/discovery", R"({"email":true})").status, 200u);
  EXPECT_EQ(people(R"({"q":"maria@example.com"})"), std::vector<std::string>{"usr_maria"});
  ASSERT_EQ(maria_.patch("/v1/profile/discovery", R"({"email":false})").status, 200u);
  EXPECT_TRUE(people(R"({"q":"maria@example.com"})").empty());
}

// Walks pages of two until `next_cursor` is null; the 20-page guard stops a cursor that never
// ends. The walk must equal a single 50-result page, exceed two people (so at least two pages were
// walked), and hold no duplicates.
TEST_F(Discovery, PeopleSearchPagesWithItsCursorUntilItEnds) {
  std::vector<std::string> walked;
  std::string cursor;
  for (std::size_t guard = 0; guard < 20; ++guard) {
    // The cursor is added only after the first page, so a later request body reads
    // `{"q":"о","mode":"display_name","limit":2,"cursor":"<c>"}`.
    const std::string body = R"({"q":"\u043e","mode":"display_name","limit":2)" +
                             (cursor.empty() ? std::string() : R"(,"cursor":")" + cursor + "\"") + "}";
    const Answer page = demo_.post("/v1/discovery/users", body);
    ASSERT_EQ(page.status, 200u) << page.body;
    for (const auto& person : page.at("results").as_array()) walked.emplace_back(person.at("user_id").as_string());
    if (page.at("next_cursor").is_null()) break;
    cursor = page.text("next_cursor");
  }
  const auto everyone = people(R"({"q":"\u043e","mode":"display_name","limit":50})");
  EXPECT_EQ(walked, everyone);
  EXPECT_GT(everyone.size(), 2u);
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()).size(), walked.size()) << "nobody twice";
  // A cursor the service did not issue is rejected, as is a limit of 51; the 50 used above is
  // accepted.
  EXPECT_EQ(demo_.post("/v1/discovery/users", R"({"q":"\u043e","cursor":"not-ours"})").error(), "invalid_cursor");
  EXPECT_EQ(demo_.post("/v1/discovery/users", R"({"q":"\u043e","limit":51})").error(), "invalid_limit");
}

TEST_F(Discovery, GroupsAndChannelsToJoinAreFoundByNameOrDescription) {
  // Returns (chat_id, participation) pairs in answer order; a non-200 answer gives an empty list
  // after recording a failure.
  auto found = [&](const std::string& query) {
    std::vector<std::pair<std::string, std::string>> results;
    const Answer answer = demo_.get("/v1/discovery/conversations?" + query);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    if (answer.status != 200) return results;
    for (const auto& chat : answer.at("results").as_array()) {
      results.emplace_back(chat.at("chat_id").as_string(), chat.at("participation").as_string());
    }
    return results;
  };
  using Found = std::vector<std::pair<std::string, std::string>>;
  // The query is percent-encoded UTF-8; `participation` is "none" for a group the caller has not
  // joined.
  EXPECT_EQ(found("q=%D1%87%D0%B0%D1%8F"), (Found{{"grp_tea", "none"}}));  // "чая"
  EXPECT_EQ(found("q=%D0%BF%D1%80%D0%BE%D0%B3%D0%BD%D0%BE%D0%B7&type=channel"), (Found{{"chn_weather", "none"}}));  // "прогноз"
  // The same description word finds nothing when only groups are asked for, so `type` filters the
  // results.
  EXPECT_TRUE(found("q=%D0%BF%D1%80%D0%BE%D0%B3%D0%BD%D0%BE%D0%B7&type=group").empty());
  EXPECT_TRUE(found("q=%D0%A1%D1%82%D0%B0%D1%80%D1%8B%D0%B9").empty()) << "a closed group is not offered";  // "Старый"
  EXPECT_EQ(found("q=%D0%B2%D0%B8%D1%80%D0%BA%D0%B0&type=channel"), (Found{{"chn_news", "subscriber"}}));  // "вирка"
  // After joining, the same search reports the caller as a member.
  ASSERT_EQ(demo_.post("/v1/discovery/groups/grp_tea/join").status, 200u);
  EXPECT_EQ(found("q=%D1%87%D0%B0%D1%8F"), (Found{{"grp_tea", "member"}}));
  // An unknown `type` value is rejected outright rather than ignored.
  EXPECT_EQ(demo_.get("/v1/discovery/conversations?q=%D1%87%D0%B0%D1%8F&type=secret").error(), "invalid_type");
}

}  // namespace
}  // namespace kivra::dev_gateway
