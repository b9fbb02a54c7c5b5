// Steps of whole-program journeys through the conversation pane: the journey kit's helpers
// (desktop_journey.h) and the pane's own: the sign-in, the chat list, the conversation pane and its
// composer, and a wait longer than the kit's.
#pragma once

#include <functional>
#include <string>

#include "support/desktop_journey.h"

namespace kivra::test {

// Script appended after kPageKit, whose helpers it uses: until, sleep, view, idle, card, fill,
// submit and alertText. patiently polls every 25 ms for a number of seconds and returns the first
// truthy result, throwing with the description otherwise. type sets the value and dispatches a
// bubbling input event so input listeners run. signIn waits until the submit button is enabled,
// and on failure it adds the card's alert text to the error. openChat waits for bubbles and for no
// disabled list-more button. send waits for a "mine" bubble with exactly that text.
inline constexpr const char* kPaneKit = R"JS(
const patiently = async (what, test, seconds) => {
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
const openChat = async (id) => {
  document.querySelector(`[data-chat-row="${id}"]`).click();
  await until('the chat ' + id, () => pane() && bubbles().length > 0 && !thread().querySelector('.list-more[disabled]'));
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
  // The kits are concatenated ahead of the step's own body, so the body can call any of their
  // helpers. The third field is left empty, and the optional callback is passed on as given.
  return Step{std::move(name), std::string(kPageKit) + kPaneKit + body, "", std::move(before)};
}

}  // namespace kivra::test
