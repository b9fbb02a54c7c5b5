/*
 * Checks that NotificationActivations hands out ids counting up from its constructor's value and
 * never reuses a freed one once the int32 maximum is reached. It also checks that repeated
 * activations of one id leave nothing waiting.
 */
#include "integrations/realtime/notification_activations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kivra::integrations {
namespace {

TEST(NotificationActivations, IdsCountUpAndAreNeverReused) {
  // Starting at max-2, the first id is max-1 and the second is max, so a third registration has no
  // id left.
  NotificationActivations activations(std::numeric_limits<std::int32_t>::max() - 2);
  auto first = activations.register_notification_activation();
  auto second = activations.register_notification_activation();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, std::numeric_limits<std::int32_t>::max() - 1);
  EXPECT_EQ(second->id, std::numeric_limits<std::int32_t>::max());
  activations.unregister_notification_activation(first->id);
  EXPECT_FALSE(activations.register_notification_activation());  // exhausted, even with an id freed
  activations.on_notification_activated(second->id, "tap");
  activations.on_notification_activated(second->id, "tap");  // a second click finds nothing
  EXPECT_EQ(activations.waiting(), 0u);
}

}  // namespace
}  // namespace kivra::integrations
