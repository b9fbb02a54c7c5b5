// Steps of whole-program journeys through the conversation pane: the journey kit's helpers
// (desktop_journey.h) and the pane's own: the sign-in, the chat list, the conversation pane and its
// composer, and a wait longer than the kit's.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>

#include "base/json_parse.h"
#include "support/program/desktop_journey.h"

namespace kivra::test {

inline constexpr const char* kPaneKit = R"JS(
const patiently = async (what, test, seconds) => {
  await drawn();
  for (const end = Date.now() + seconds * 1000; Date.now() < end; await sleep(25)) {
    const value = test();
    if (value) return value;
  }
  throw new Error('the page never reached: ' + what);
};
const type = (input, value) => {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const signIn = async (email, password) => {
  await until('the sign-in form', () => view() === 'login' && idle() && !card().querySelector('form button[type="submit"]').disabled);
  fill('identifier', email);
  fill('password', password);
  submit();
  try {
    await until('the chat list', () => document.querySelector('[data-chat-row]'));
  } catch (failure) {
    throw new Error(failure.message + ' (the card says: ' + alertText() + ')');
  }
};
const pane = () => document.querySelector('[data-testid="desktop-conversation"]');
const thread = () => pane()?.querySelector('.thread');
const bubbles = () => [...(thread()?.querySelectorAll('article.bubble') ?? [])];
const text = (bubble) => bubble?.querySelector('.bubble-body')?.textContent ?? '';
const button = (label, root = document) => [...root.querySelectorAll('button')].find((node) => node.getAttribute('aria-label') === label);
// The list draws its rows as its pages arrive: the chat's own row is waited for before it is clicked.
const openChat = async (id) => {
  const row = await until('the row of the chat ' + id, () => document.querySelector(`[data-chat-row="${id}"]`));
  row.click();
  await until('the chat ' + id, () => pane() && bubbles().length > 0 && !thread().querySelector('.list-more[disabled]'));
};
// Waits until the page has not been drawn again for `ms`. A drawing keeps the page's controls but may
// move them (a line appears above the composer, a list grows): a pointer click goes to a point answered
// beforehand, so it is aimed on a page that holds still. Every drawing sets the root's aria-busy, which
// makes a mutation record even when the value stays, however little else it changes in place.
const settle = async (ms) => {
  let last = Date.now();
  const observer = new MutationObserver(() => { last = Date.now(); });
  observer.observe(document.getElementById('app') ?? document.body, { attributes: true, attributeFilter: ['aria-busy'] });
  try {
    await until('a quiet page', () => Date.now() - last >= ms);
  } finally {
    observer.disconnect();
  }
};
// The centre of `node` in the page's coordinates, brought into view first, for a pointer click.
const centre = (node) => {
  node.scrollIntoView({ block: 'center' });
  const box = node.getBoundingClientRect();
  return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
};
const send = async (message) => {
  const editor = pane().querySelector('textarea[data-focus="composer"]');
  editor.focus();
  type(editor, message);
  pane().querySelector('.send-button').click();
  await until('the sent message', () => bubbles().some((bubble) => bubble.classList.contains('mine') && text(bubble) === message));
};
)JS";

inline Step pane_step(std::string name, std::string body, std::function<void()> before = {}) {
  return Step{std::move(name), std::string(kPageKit) + kPaneKit + body, "", std::move(before)};
}

// A step's script that signs in through the form and answers true once the chat list is drawn.
inline std::string sign_in_script(const std::string& email, const std::string& password) {
  return "await signIn(" + js(email) + ", " + js(password) + "); return true;";
}

// Runs xdotool in the background against the program's visible window: moves the pointer to `at`
// ({"x":..,"y":..} of the page, as `centre` answers it) and then does `then` ("click 1",
// "mousedown 1"), or with an empty `at` does `then` where the pointer is. The page sees trusted pointer
// events, as from a user's hand. The program's main loop must go on running meanwhile for the window to
// take them (the next step waits for their effect). Each xdotool run is ended after a minute at most, so
// that a pointer move the server never confirms leaves no process behind. False when the point is not
// such a record or the command could not be started.
inline bool pointer_in_window(const std::string& at, const std::string& then) {
  std::string move;
  if (!at.empty()) {
    const auto point = parse_json(at);
    if (!point || !point->is_object() || !point->as_object().contains("x") || !point->as_object().contains("y")) return false;
    const auto coordinate = [&](const char* key) { return std::to_string(point->as_object().at(key).to_number<int>()); };
    move = "mousemove --sync --window \"$window\" " + coordinate("x") + " " + coordinate("y") + " ";
  }
  const std::string command = "(window=$(timeout -k 5 60 xdotool search --onlyvisible --name '^Вирк$' | head -n 1) && "
                              "[ -n \"$window\" ] && timeout -k 5 60 xdotool " + move + then + ") >/dev/null 2>&1 &";
  return std::system(command.c_str()) == 0;
}

// A click of the program's window at the point `at`.
inline bool click_window(const std::string& at) { return pointer_in_window(at, "click 1"); }

// The button pressed at `at` and held there, until release_window.
inline bool press_window(const std::string& at) { return pointer_in_window(at, "mousedown 1"); }

inline bool release_window() { return pointer_in_window("", "mouseup 1"); }

}  // namespace kivra::test
