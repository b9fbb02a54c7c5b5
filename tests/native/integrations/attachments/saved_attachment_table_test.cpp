#include "integrations/attachments/saved_attachment_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivra::integrations {
namespace {

SavedAttachment saved_in(std::uint64_t generation, std::string name = "a.pdf") {
  SavedAttachment entry;
  entry.scope = {"origin-realm", "usr_1", generation};
  entry.path = "/home/user/Downloads/" + name;
  return entry;
}

std::string save(SavedAttachmentTable& table, std::uint64_t generation) {
  return table.insert(table.next_save_number(), saved_in(generation));
}

TEST(SavedAttachmentTable, IdsNameTheGenerationAndTheProcessWideCounter) {
  SavedAttachmentTable table;
  EXPECT_EQ(save(table, 2), "save_2_0");
  EXPECT_EQ(save(table, 2), "save_2_1");
  EXPECT_EQ(save(table, 5), "save_5_2");
  const auto found = table.find("save_2_1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->scope.generation, 2u);
  EXPECT_FALSE(table.find("save_2_3"));
  EXPECT_FALSE(table.find("save_2_01"));
}

TEST(SavedAttachmentTable, KeepsTheLatestSavesOfTheCurrentSessionPastTheThousandth) {
  // With ids compared as text, "save_1_1000" sorts before "save_1_999": from the 1001st save on, each
  // new save would push out the one just before it.
  SavedAttachmentTable table;
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) ids.push_back(save(table, 1));
  EXPECT_EQ(table.size(), SavedAttachmentTable::kLimit);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(table.find(ids[i]).has_value(), i >= ids.size() - SavedAttachmentTable::kLimit);
  }
}

TEST(SavedAttachmentTable, EvictsSavesOfOtherSessionsFirstThenTheOldest) {
  SavedAttachmentTable table;
  std::vector<std::string> old_session;
  for (int i = 0; i < 3; ++i) old_session.push_back(save(table, 10));  // an earlier session, bigger generation
  std::vector<std::string> current;
  for (int i = 0; i < 125; ++i) current.push_back(save(table, 2));
  ASSERT_EQ(table.size(), 128u);

  // Saving in generation 2: the three of generation 10 go first, though their numbers are the smallest
  // only by accident and their generation is the larger.
  for (int i = 0; i < 3; ++i) current.push_back(save(table, 2));
  for (const auto& id : old_session) EXPECT_FALSE(table.find(id)) << id;
  for (const auto& id : current) EXPECT_TRUE(table.find(id)) << id;

  // Then, within one session, the oldest.
  const std::string newest = save(table, 2);
  EXPECT_FALSE(table.find(current.front()));
  EXPECT_TRUE(table.find(current[1]));
  EXPECT_TRUE(table.find(newest));

  // A save of a new session evicts the oldest of the others.
  const std::string next_session = save(table, 3);
  EXPECT_FALSE(table.find(current[1]));
  EXPECT_TRUE(table.find(next_session));
  EXPECT_EQ(table.size(), 128u);
}

}  // namespace
}  // namespace kivra::integrations
