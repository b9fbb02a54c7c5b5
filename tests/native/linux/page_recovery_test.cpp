// When a page whose web process died is loaded again by itself, and when the window asks the user.
#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "platform/linux/page_recovery.h"

namespace kivra::platform::linux_host {
namespace {

using namespace std::chrono_literals;

// One step of a case: a death of the page's web process, or a load the user asked for, at an
// offset in seconds from the case's start.
struct Event {
  enum Kind { death, user_load } kind;
  std::chrono::seconds at;
  // Read only for a death; a user load carries no expectation.
  bool reloads = false;  // for a death: loaded again by itself
};

struct Case {
  std::string_view name;
  std::vector<Event> events;
};

// The cases bear out a 60-second window after the latest load. In the fifth case the user's load
// at 30s blocks the death at 80s (50s later), but the death at 91s (61s later) reloads.
TEST(ReloadBudget, LoadsAgainByItselfUnlessThePageDiesSoonAfterItsLastLoad) {
  const Case cases[] = {
      {"the first death", {{Event::death, 0s, true}}},
      {"a second death soon after", {{Event::death, 0s, true}, {Event::death, 59s, false}}},
      {"a second death a while after", {{Event::death, 0s, true}, {Event::death, 60s, true}}},
      {"deaths keep asking while the page is away",
       {{Event::death, 0s, true}, {Event::death, 10s, false}, {Event::death, 65s, true}}},
      {"a load the user asked for counts as a load",
       {{Event::death, 0s, true}, {Event::death, 5s, false}, {Event::user_load, 30s}, {Event::death, 80s, false},
        {Event::death, 91s, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh budget per case, so no case's loads leak into the next.
    ReloadBudget budget;
    const auto start = ReloadBudget::Clock::time_point{} + 1000h;
    for (const auto& event : c.events) {
      SCOPED_TRACE(event.at.count());
      // A user load is only recorded through note_load; nothing is checked for it.
      if (event.kind == Event::user_load) {
        budget.note_load(start + event.at);
        continue;
      }
      EXPECT_EQ(budget.reload_after_death(start + event.at), event.reloads);
    }
  }
}

}  // namespace
}  // namespace kivra::platform::linux_host
