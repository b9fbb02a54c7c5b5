// The shell's render around the real signed-in screen in Chromium, on the page's real clock, so that
// animation frames and paints happen as they do for the user: what the first frame painted after a
// render shows of the chat list and the open conversation, however the render was reached.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openApp, startBrowser } from './support/browser.mjs';
import { ok, profile, signedIn } from './support/scenes.mjs';
import { rawMessages } from './support/thread-page.mjs';

let harness;
before(async () => {
  harness = await startBrowser();
});
after(() => harness.close());

// Enough chats for the list to draw only the rows near the view, and a conversation long enough to scroll.
const chats = Array.from({ length: 300 }, (_, n) => ({
  chat_id: `grp_${n}`,
  type: 'group',
  name: `Беседа ${n}`,
  updated_at: new Date(Date.parse('2030-03-04T10:00:00Z') - n * 60000).toISOString(),
}));

async function open() {
  const opened = await openApp(harness, {
    clock: false,
    rules: {
      desktop_status: [{ reply: signedIn }],
      'gateway:profile_get': [profile],
      'gateway:conversations_list': [ok({ conversations: chats })],
      'gateway:contacts_list': [ok({ contacts: [] })],
      'gateway:message_list': [ok({ messages: rawMessages('grp_40', 56, 100) })],
      'gateway:receipts_summary': [ok({ participants: [] })],
    },
  });
  const { page } = opened;
  await page.waitForSelector('.conversation-row');
  await page.evaluate(() => {
    const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const list = () => document.querySelector('.navigator-scroll[data-scroll]');
    const thread = () => document.querySelector('.thread[data-scroll]');
    const offsets = () => ({ list: list().scrollTop, thread: thread().scrollTop });
    // The offsets as painted in the first frame after the next render: read by a resize observation of
    // the root, which the browser delivers after every animation-frame callback of that frame and just
    // before it paints.
    const painted = () =>
      new Promise((resolve) => {
        const root = document.getElementById('app');
        const mutations = new MutationObserver(() => {
          mutations.disconnect();
          const sizes = new ResizeObserver(() => {
            sizes.disconnect();
            resolve(offsets());
          });
          sizes.observe(root);
        });
        // Every render sets the root's aria-busy, whether it replaced the page or updated it in place.
        mutations.observe(root, { attributes: true, attributeFilter: ['aria-busy'] });
      });
    window.shellProbe = { frames, list, thread, offsets, painted };
  });
  return opened;
}

test('the first frame painted after a render shows the chat list and the conversation at their offsets', async () => {
  const opened = await open();
  const { page, problems } = opened;
  // The chat list scrolled into its middle and a chat there opened, its conversation scrolled up.
  await page.evaluate(async () => {
    const { list, frames } = window.shellProbe;
    list().scrollTop = 2800;
    await frames();
    await frames();
  });
  await page.click('[data-chat-row="grp_40"]');
  await page.waitForSelector('#desktop-message-msg_100');
  await page.evaluate(async () => {
    const { thread, frames } = window.shellProbe;
    await frames();
    thread().scrollTop = 400;
    await frames();
  });

  const cases = [
    { name: 'a render from an animation-frame callback', trigger: 'frame' },
    { name: 'a render from a task', trigger: 'task' },
    { name: 'the chat list scrolled past its drawn rows, drawn again by its scroll handler', trigger: 'list-scroll' },
    { name: 'the shell drawing the list again after its rows changed height', trigger: 'row-height' },
  ];
  for (const scene of cases) {
    const seen = await page.evaluate(
      async (trigger) => {
        const { list, offsets, painted, frames } = window.shellProbe;
        // The rail's theme toggle: a render that changes nothing about either scrolling area.
        const click = () => document.querySelector('.rail-bottom button').click();
        await frames();
        const shown = painted();
        if (trigger === 'list-scroll') list().scrollTop += 2100;
        // Taller rows: the step after the render measures them and draws the list again. Only the rows
        // change: a change of the conversation's size would move its offset to keep its top message.
        if (trigger === 'row-height') {
          const taller = new CSSStyleSheet();
          taller.replaceSync('.conversation-row { min-height: 120px; }');
          document.adoptedStyleSheets = [...document.adoptedStyleSheets, taller];
        }
        const expected = offsets();
        if (trigger === 'frame') requestAnimationFrame(click);
        if (trigger === 'task' || trigger === 'row-height') setTimeout(click, 0);
        const actual = await shown;
        await frames();
        return { expected, actual, settled: offsets() };
      },
      scene.trigger,
    );
    assert.ok(seen.expected.list > 0 && seen.expected.thread > 0, `${scene.name}: both areas are scrolled (${JSON.stringify(seen.expected)})`);
    assert.deepEqual(seen.actual, seen.expected, `${scene.name}: painted`);
    assert.deepEqual(seen.settled, seen.expected, `${scene.name}: settled`);
  }
  assert.deepEqual(problems, []);
});
