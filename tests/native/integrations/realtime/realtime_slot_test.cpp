/*
 * Checks that RealtimeSlot gives an epoch only to the lease of the task it holds now. Each
 * replace_realtime_task hands its factory a fresh lease. A stopped or superseded lease draws
 * nullopt. Epoch numbers keep counting across a stop, even though current_epoch reads 0 while no
 * task runs.
 */
#include "integrations/realtime/realtime_slot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace kivra::integrations {
namespace {

// A task that was stopped or replaced draws no epoch, whatever point it had reached.
TEST(RealtimeSlot, ALeaseThatWasStoppedOrReplacedDrawsNoEpoch) {
  RecordingSlot recording;
  RealtimeSlot slot(recording);
  std::uint64_t first = 0;
  slot.replace_realtime_task([&](std::uint64_t lease) {
    first = lease;
    return async::TaskHandle();
  });
  // The first draw for the live lease is epoch 1.
  EXPECT_EQ(slot.next_realtime_epoch_for(first), 1u);
  slot.stop_realtime();
  EXPECT_EQ(slot.next_realtime_epoch_for(first), std::nullopt);
  EXPECT_EQ(slot.current_epoch(), 0u);

  std::uint64_t second = 0;
  slot.replace_realtime_task([&](std::uint64_t lease) {
    second = lease;
    return async::TaskHandle();
  });
  std::uint64_t third = 0;
  slot.replace_realtime_task([&](std::uint64_t lease) {
    third = lease;
    return async::TaskHandle();
  });
  // The third lease draws 2, not 1: the stopped task's 1 is not handed out again, and the second
  // lease, replaced before it drew, gets nothing.
  EXPECT_EQ(slot.next_realtime_epoch_for(third), 2u);
  EXPECT_EQ(slot.next_realtime_epoch_for(second), std::nullopt);
  EXPECT_EQ(slot.current_epoch(), 2u);
  // Confirming succeeds because 2 is now the slot's current epoch.
  EXPECT_TRUE(slot.confirm_realtime_epoch(2));
}

}  // namespace
}  // namespace kivra::integrations
