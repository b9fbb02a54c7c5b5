// A click on a desktop notification opens the new message in its chat, and that chat then keeps showing
// what arrives: the whole program in its real window, signed in to the seeded development gateway as
// the demo account, with a real notification server on the private bus. The other account of the seeded
// direct chat writes through the gateway itself. Needs a display and a session bus
// (tests/with-desktop.sh).
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json_write.h"
#include "dev_gateway/gateway.h"
#include "support/program/conversation_journey.h"
#include "support/program/desktop_journey.h"
#include "support/program/second_account.h"
#include "support/peers/notification_server.h"
#include "support/fakes/temp_dir.h"

namespace kivra::platform::linux_host {
namespace {

using namespace std::chrono_literals;
using test::js;
using test::parsed;
using test::run_program;
using test::Step;
using test::transcript;

class NotificationJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVRA_REQUIRE_DESKTOP(true);
    ASSERT_TRUE(notifications_.ready()) << "python3-dbusmock's notification server did not start";
    test::prepare_user(temp_.path(), gateway_.origin());
  }
  void TearDown() override { test::forget_gateway(); }

  test::TempDir temp_;
  test::NotificationServer notifications_{temp_.path() / "notify-calls.log"};
  dev_gateway::DevGateway gateway_;
  test::SecondAccount second_{gateway_};
};

// The click's jump lands on the chat's newest message; what the other account writes next shows in the
// open chat without any action of the user.
TEST_F(NotificationJourney, TheChatOpenedByANotificationShowsTheMessagesThatFollow) {
  const auto& seed = gateway_.seed();
  const std::string first = "Ты видел отчёт?";
  const std::string next = "Жду ответа к вечеру";
  unsigned first_status = 0;
  unsigned next_status = 0;
  std::jthread clicker;
  std::vector<Step> steps = {
      test::pane_step("sign in", "await signIn(" + js(seed.demo.email) + ", " + js(seed.demo.password) + "); return true;"),
      test::pane_step("notifications on, another chat shown", "button(t('settings')).click();\n"
                                                              "const option = await until('the notifications option', () => document.querySelector('.notification-option input'));\n"
                                                              "if (!option.checked) option.click();\n"
                                                              "button(t('chats')).click();\n"
                                                              "await openChat(" + js(seed.group_id) + ");\n"
                                                              "return option.checked;"),
      test::pane_step("the click opens the message", "const chat = " + js(seed.direct_chat_id) + ", message = " + js(first) + R"JS(;
const highlighted = await patiently('the message, highlighted in its chat', () =>
  document.querySelector(`[data-chat-row="${chat}"][aria-current="true"]`) && pane()?.querySelector('article.bubble.highlighted'), 90);
return { text: text(highlighted), newest: highlighted === bubbles().at(-1) };
)JS",
                      [&] {
                        first_status = second_.writes(first);
                        // Clicks the first notification once the server has shown it.
                        clicker = std::jthread([this] {
                          for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
                            if (!notifications_.notify_calls().empty()) {
                              test::NotificationServer::invoke_action(1, "default");
                              return;
                            }
                            std::this_thread::sleep_for(50ms);
                          }
                        });
                      }),
      test::pane_step("the next message shows", "const message = " + js(next) + R"JS(;
const arrived = await patiently('the next message in the open chat', () => bubbles().find((bubble) => text(bubble) === message), 30);
return { newest: arrived === bubbles().at(-1), mine: arrived.classList.contains('mine') };
)JS",
                      [&] { next_status = second_.writes(next); }),
  };
  ASSERT_EQ(run_program(steps), 0);
  SCOPED_TRACE(transcript(steps));
  EXPECT_EQ(steps[0].result, "true");
  EXPECT_EQ(steps[1].result, "true");
  EXPECT_EQ(first_status, 201u);
  EXPECT_EQ(next_status, 201u);
  ASSERT_FALSE(notifications_.notify_calls().empty()) << "no notification was shown";
  EXPECT_EQ(serialize_compact(parsed(steps[2])), serialize_compact(boost::json::value{{"text", first}, {"newest", true}}));
  EXPECT_EQ(steps[3].result, R"({"newest":true,"mine":false})");
}

}  // namespace
}  // namespace kivra::platform::linux_host
