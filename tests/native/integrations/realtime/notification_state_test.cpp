#include "integrations/realtime/notification_state.h"

#include <gtest/gtest.h>

#include <string>

namespace kivra::integrations {
namespace {

TEST(NotifiedList, KeepsTheLast256MessagesPerGeneration) {
  NotificationState notifications;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(notifications.record_notified(1, "m" + std::to_string(i)));
  EXPECT_FALSE(notifications.record_notified(1, "m0"));
  EXPECT_TRUE(notifications.record_notified(2, "m0"));  // another generation
  EXPECT_TRUE(notifications.record_notified(1, "m0"));  // the oldest entry was dropped to make room
}

}  // namespace
}  // namespace kivra::integrations
