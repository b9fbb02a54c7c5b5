/*
 * Exercises random_name and create_with_random_name with a seeded random source. The first test
 * checks the shape of a drawn name and that names do not repeat. The second checks the retries:
 * the creator callback is called again while it fails with EEXIST, the attempts stop at
 * kRandomNameAttempts, and any other errno ends them at once.
 */
#include "integrations/attachments/random_name.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "support/fakes/attachment_fakes.h"

namespace kivra::integrations {
namespace {

TEST(RandomName, PrefixAndSixLettersOrDigits) {
  test::SeededRandom random;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto name = random_name(random, ".tmp");
    ASSERT_TRUE(name);
    // 10 = the 4 characters of ".tmp" plus the 6 drawn characters checked below.
    ASSERT_EQ(name->size(), 10u);
    EXPECT_TRUE(name->starts_with(".tmp"));
    for (const char c : name->substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *name;
    seen.insert(*name);
  }
  // A repeated draw would leave the set with fewer than 200 names.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomName, DrawsAgainWhileTheNameExistsAndGivesUpAfter65536Names) {
  test::SeededRandom random;
  std::set<std::string> existing;
  int calls = 0;
  const auto create_if_new = [&](const char* name) {
    ++calls;
    // The first three calls report a taken name and record it, so the fourth call must be a name
    // not yet recorded. Later calls also refuse any recorded name, so a repeat would force more
    // calls.
    if (calls <= 3 || existing.contains(name)) {
      existing.insert(name);
      errno = EEXIST;
      return -1;
    }
    return 7;
  };
  const auto created = create_with_random_name(random, "tovin-open-", create_if_new);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->result, 7);
  EXPECT_EQ(calls, 4);
  EXPECT_FALSE(existing.contains(created->name));

  // With every name taken, the test expects exactly kRandomNameAttempts calls before the attempts
  // give up.
  random.set_stuck(true);
  calls = 0;
  const auto always_taken = [&](const char*) {
    ++calls;
    errno = EEXIST;
    return -1;
  };
  const auto exhausted = create_with_random_name(random, ".tmp", always_taken);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text, kTooManyTemporaryFiles);
  EXPECT_EQ(calls, kRandomNameAttempts);

  const auto refused = create_with_random_name(random, ".tmp", [](const char*) {
    errno = ENOSPC;
    return -1;
  });
  ASSERT_FALSE(refused) << "any other failure ends the attempts at once";
  EXPECT_EQ(refused.error().system_error, ENOSPC);
}

}  // namespace
}  // namespace kivra::integrations
