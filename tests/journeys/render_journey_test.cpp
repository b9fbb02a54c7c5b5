// Journeys of the whole program in its real window, against the seeded development gateway in this
// process, where what the user is doing meets the page being drawn again: a chat row pressed with the
// X server's pointer and held while the automatic contact's answer arrives live (the release opens the
// pressed chat), and the seeded chat of 300 messages paged back to its first one, the message at the top
// of the view staying where it was after every page, also after the pages that push the newest messages
// out of the pane's bounded window, and that chat read at its newest message through a restore of the
// maximized window, following the message that arrives after it; and the editor growing with its text.
// Needs a display and a session bus (tests/with-desktop.sh).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "dev_gateway/gateway.h"
#include "support/program/conversation_journey.h"
#include "support/program/desktop_journey.h"
#include "support/program/second_account.h"
#include "support/fakes/temp_dir.h"

namespace kivra::platform::linux_host {
namespace {

using namespace std::chrono_literals;
using test::js;
using test::pane_step;
using test::parsed;

class RenderJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVRA_REQUIRE_DESKTOP(true);
    test::prepare_user(temp_.path(), gateway_.origin());
  }

  void TearDown() override { test::forget_gateway(); }

  // The automatic contact answers 8 s after a message: time enough to press a row before the answer.
  static dev_gateway::DevGatewayOptions options() {
    dev_gateway::DevGatewayOptions options;
    options.reply_delay = 8s;
    return options;
  }

  test::TempDir temp_;
  dev_gateway::DevGateway gateway_{options()};
  test::SecondAccount second_{gateway_};
};

// The group's row is pressed while the chat with the automatic contact is shown, and held until her
// answer to the message just sent has been drawn (the list and the pane are drawn again meanwhile); the
// release opens the group.
TEST_F(RenderJourney, AChatRowHeldWhileALiveAnswerArrivesOpensOnRelease) {
  const auto& seed = gateway_.seed();
  const std::string kit = R"JS(
const row = (id) => document.querySelector(`[data-chat-row="${id}"]`);
const answered = () => bubbles().length > 0 && !bubbles().at(-1).classList.contains('mine');
)JS";
  std::vector<test::Step> steps = {
      pane_step("sign in", test::sign_in_script(seed.demo.email, seed.demo.password)),
      // Written once the list has settled after the send; answers the point of the group's row.
      pane_step("write", kit + "const answering = " + js(seed.answering_chat_id) + ", group = " + js(seed.group_id) + R"JS(;
await openChat(answering);
await send('Алиса, ты здесь?');
await until('the list after the send', () => document.querySelector('.conversation-row')?.getAttribute('data-chat-row') === answering);
await drawn();
window.__pressed = null;
document.addEventListener('mousedown', (event) => {
  if (event.isTrusted) window.__pressed = event.target.closest('[data-chat-row]')?.getAttribute('data-chat-row') ?? '?';
}, { capture: true });
return centre(row(group));
)JS"),
      pane_step("hold through the answer", kit + R"JS(
const pressed = await until('the press', () => window.__pressed);
const early = answered();
await until('the answer, drawn', () => answered());
await drawn();
await sleep(300);
return { pressed, early, opened: document.querySelector('.conversation-row[aria-current="true"]')?.getAttribute('data-chat-row') };
)JS"),
      pane_step("release", kit + "const group = " + js(seed.group_id) + R"JS(;
try {
  await patiently('the group opened', () => row(group)?.getAttribute('aria-current') === 'true' && pane()?.getAttribute('aria-label') === row(group).getAttribute('aria-label'), 20);
} catch {
  return { opened: document.querySelector('.conversation-row[aria-current="true"]')?.getAttribute('data-chat-row') };
}
return { opened: group };
)JS",
           [] { EXPECT_TRUE(test::release_window()); }),
  };
  steps[2].before = [&steps] { EXPECT_TRUE(test::press_window(steps[1].result)) << steps[1].result; };
  ASSERT_EQ(test::run_program(steps), 0);
  SCOPED_TRACE(test::transcript(steps));
  EXPECT_EQ(steps[0].result, "true");
  const auto held = parsed(steps[2]);
  ASSERT_TRUE(held.is_object()) << steps[2].result;
  EXPECT_EQ(held.at("pressed").as_string(), seed.group_id);
  EXPECT_FALSE(held.at("early").as_bool()) << "the answer came before the press";
  EXPECT_EQ(held.at("opened").as_string(), seed.answering_chat_id) << "nothing opens before the release";
  EXPECT_EQ(serialize_compact(parsed(steps[3])), R"({"opened":")" + seed.group_id + R"("})");
}

// The chat of 300 messages is read at its newest message in the maximized window, which is then
// restored to its smaller size; the other account writes next: the pane stands at its newest message
// after the restore, shows the new message when it comes, and reads it.
TEST_F(RenderJourney, AChatReadAtItsNewestMessageFollowsItAfterTheWindowIsRestored) {
  const auto& seed = gateway_.seed();
  const std::string next = "Ты ещё здесь?";
  unsigned written = 0;
  const std::string kit = "const chat = " + js(seed.direct_chat_id) + ", me = " + js(seed.demo.id) + R"JS(;
const { gateway } = await import('/messenger/bridge.js');
// Less than two pixels above the end is the rounding of fractional positions.
const atEnd = () => thread().scrollHeight - thread().clientHeight - thread().scrollTop < 2;
const newest = () => Number(bubbles().at(-1).getAttribute('data-message-sequence'));
// Whether the gateway has the chat read up to its newest message shown, within ten seconds.
const read = async () => {
  for (const end = Date.now() + 10000; ; await sleep(200)) {
    const summary = await gateway('receipts_summary', { params: { chat_id: chat } });
    const mine = summary.participants.find((row) => row.user_id === me);
    if (mine?.read_seq >= newest()) return true;
    if (Date.now() > end) return false;
  }
};
)JS";
  std::vector<test::Step> steps = {
      pane_step("sign in", test::sign_in_script(seed.demo.email, seed.demo.password)),
      pane_step("read in the maximized window", kit + R"JS(
await until('the maximized window', () => innerWidth > 1080);
await openChat(chat);
return { atEnd: atEnd(), read: await read() };
)JS",
                [] { gtk_window_maximize(test::main_window()); }),
      pane_step("restore the window", kit + R"JS(
await until('the restored window', () => innerWidth === 1080);
await settle(300);
return { atEnd: atEnd() };
)JS",
                [] { gtk_window_unmaximize(test::main_window()); }),
      pane_step("the next message", kit + "const message = " + js(next) + R"JS(;
const arrived = await patiently('the next message', () => bubbles().find((bubble) => text(bubble) === message), 30);
await drawn();
const box = thread().getBoundingClientRect();
const shown = arrived.getBoundingClientRect().top >= box.top && arrived.getBoundingClientRect().bottom <= box.bottom + 1;
return { atEnd: atEnd(), shown, read: await read() };
)JS",
                [&] { written = second_.writes(next); }),
  };
  ASSERT_EQ(test::run_program(steps), 0);
  SCOPED_TRACE(test::transcript(steps));
  EXPECT_EQ(steps[0].result, "true");
  EXPECT_EQ(written, 201u);
  EXPECT_EQ(steps[1].result, R"({"atEnd":true,"read":true})");
  EXPECT_EQ(steps[2].result, R"({"atEnd":true})") << "the newest message left the view";
  EXPECT_EQ(steps[3].result, R"({"atEnd":true,"shown":true,"read":true})");
}

// The editor is typed into with texts of one, three and twenty lines, then emptied: it grows to show
// all of three lines, stops at its limit with the rest of twenty scrolled, and is one line high again.
TEST_F(RenderJourney, TheEditorGrowsWithItsTextUpToItsLimitThenScrolls) {
  const auto& seed = gateway_.seed();
  std::vector<test::Step> steps = {
      pane_step("sign in", test::sign_in_script(seed.demo.email, seed.demo.password)),
      pane_step("type", "await openChat(" + js(seed.direct_chat_id) + R"JS();
const editor = pane().querySelector('textarea[data-focus="composer"]');
editor.focus();
const oneLine = editor.offsetHeight;
const lines = (count) => Array.from({ length: count }, (_, index) => `строка ${index + 1}`).join('\n');
const stands = [];
for (const text of [lines(1), lines(3), lines(20), '']) {
  type(editor, text);
  await drawn();
  const scrolls = editor.scrollHeight > editor.clientHeight + 1;
  const limit = parseFloat(getComputedStyle(editor).maxHeight);
  if (editor.offsetHeight === oneLine && !scrolls) stands.push('one line');
  else if (editor.offsetHeight === limit && scrolls) stands.push('at its limit');
  else stands.push(scrolls ? `${editor.offsetHeight} px high, scrolled` : 'grown');
}
return stands;
)JS"),
  };
  ASSERT_EQ(test::run_program(steps), 0);
  SCOPED_TRACE(test::transcript(steps));
  EXPECT_EQ(steps[0].result, "true");
  EXPECT_EQ(steps[1].result, R"(["one line","grown","at its limit","one line"])");
}

// Each older page is asked for with the view at the top of the message list; the message at the top
// stays at the same place in the view once the page is drawn.
TEST_F(RenderJourney, PagingBackKeepsTheTopMessageInPlace) {
  const auto& seed = gateway_.seed();
  std::vector<test::Step> steps = {
      pane_step("sign in", test::sign_in_script(seed.demo.email, seed.demo.password)),
      pane_step("page back", "await openChat(" + js(seed.direct_chat_id) + R"JS();
const older = () => {
  const control = button(t('loadOlder'), thread());
  return control && !control.disabled ? control : null;
};
const sequence = (bubble) => bubble?.getAttribute('data-message-sequence');
const oldestHeld = () => sequence(bubbles()[0]);
// The message at the top of the view and how far below the list's top edge it stands.
const top = () => {
  const edge = thread().getBoundingClientRect().top;
  const bubble = bubbles().find((node) => node.getBoundingClientRect().bottom > edge);
  return { bubble, offset: bubble.getBoundingClientRect().top - edge };
};
const pages = [];
while (pages.length < 10) {
  const next = await until('the older-page control or the first message', () => older() ?? (oldestHeld() === '1' ? 'first' : null));
  if (next === 'first') break;
  thread().scrollTop = 0;
  await drawn();
  const before = top();
  const oldest = oldestHeld();
  older().click();
  await until('the older page', () => oldestHeld() !== oldest);
  await drawn();
  const after = document.getElementById(before.bubble.id);
  const moved = after ? Math.round(after.getBoundingClientRect().top - thread().getBoundingClientRect().top - before.offset) : null;
  // Less than two pixels is the rounding of fractional positions, not a move.
  pages.push([sequence(before.bubble), moved !== null && Math.abs(moved) < 2 ? 0 : moved]);
}
return { pages, oldest: oldestHeld(), held: bubbles().length };
)JS"),
  };
  ASSERT_EQ(test::run_program(steps), 0);
  SCOPED_TRACE(test::transcript(steps));
  EXPECT_EQ(steps[0].result, "true");
  EXPECT_EQ(serialize_compact(parsed(steps[1])),
            R"({"pages":[["256",0],["211",0],["166",0],["121",0],["76",0],["31",0]],"oldest":"1","held":240})");
}

}  // namespace
}  // namespace kivra::platform::linux_host
