// Pasting into the composer in Chromium, through the system clipboard and the paste key, as a person
// pastes: the editor keeps at most 12 000 characters, and when a paste did not fit, the composer says
// that its text was cut; what is sent is what the editor holds.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openApp, startBrowser } from './support/browser.mjs';
import { ok } from './support/scenes.mjs';
import { installThreadPage, rawMessages } from './support/thread-page.mjs';

let harness;
before(async () => {
  harness = await startBrowser();
});
after(() => harness.close());

const direct = { chat_id: 'dch_1', type: 'direct', name: 'Bob', participant_a_user_id: 'usr_me', participant_b_user_id: 'usr_peer' };
const notice = 'A message holds at most 12,000 characters: the pasted text was cut, and the rest is not in it.';

async function pane() {
  const opened = await openApp(harness, {
    clock: false,
    rules: {
      'gateway:receipts_summary': [ok({ participants: [] })],
      'gateway:message_list': [ok({ messages: rawMessages('dch_1', 1, 3) })],
      'gateway:message_send': [ok({ message_id: 'msg_4', chat_id: 'dch_1', sender_user_id: 'usr_me', sequence: 4, body: 'sent' })],
    },
  });
  const { page, context } = opened;
  await page.waitForFunction(() => window.__renders > 0, null, { polling: 20 });
  await page.evaluate(installThreadPage);
  await page.evaluate((chat) => window.threadProbe.open([chat], 0), direct);
  await page.waitForSelector('#pane .thread .bubble');
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.server.origin });
  return opened;
}

// Puts `text` on the clipboard and pastes it into the focused editor with the paste key, then lets the
// page take the paste and draw what follows from it.
async function paste(page, text) {
  await page.evaluate((value) => navigator.clipboard.writeText(value), text);
  await page.keyboard.press('Control+V');
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  await page.evaluate(() => window.threadProbe.frames());
}

const footerLines = (page) => page.$$eval('#pane .thread-footer .status', (nodes) => nodes.map((node) => node.textContent));
const editorLength = (page) => page.$eval('#pane textarea', (node) => node.value.length);

const cases = [
  { name: 'a paste longer than the limit into an empty editor', typed: '', pasted: 'x'.repeat(12500), length: 12000, cut: true },
  {
    name: 'a paste that fills the limit exactly once its line breaks count as one character each',
    typed: '',
    pasted: 'a\r\nb'.repeat(3000) + 'x'.repeat(3000),
    length: 12000,
    cut: false,
  },
  { name: 'a paste that overflows only with the text already typed', typed: 'hello ', pasted: 'y'.repeat(11995), length: 12000, cut: true },
  { name: 'a paste of the whole limit over a selection it replaces', typed: 'hello', select: true, pasted: 'z'.repeat(12000), length: 12000, cut: false },
];

for (const c of cases) {
  test(`composer paste: ${c.name}`, async () => {
    const opened = await pane();
    const { page, problems } = opened;
    await page.click('#pane textarea');
    if (c.typed) await page.keyboard.type(c.typed);
    if (c.select) await page.keyboard.press('Control+A');
    await paste(page, c.pasted);
    assert.equal(await editorLength(page), c.length);
    assert.deepEqual(await footerLines(page), c.cut ? [notice] : []);
    if (c.cut) {
      // A new message in the chat draws the pane again: the notice is the line shown before, which a
      // screen reader has read already.
      const line = await page.$('#pane .thread-footer .status');
      await page.evaluate(async () => {
        const { workspace, frames } = window.threadProbe;
        const chat = workspace.chats.get('dch_1');
        workspace.thread.applyRealtime(chat, { type: 'message.created', chat_id: 'dch_1', message_id: 'msg_4', sequence: 4, sender_user_id: 'usr_peer', body: 'new', created_at: '2030-01-01T09:00:00Z' });
        workspace.renderApp();
        await frames();
      });
      await page.waitForSelector('#desktop-message-msg_4');
      assert.deepEqual([await footerLines(page), await line.evaluate((node) => node.isConnected)], [[notice], true]);
    }
    await page.evaluate(() => window.threadProbe.app.closeWorkspace());
    assert.deepEqual(problems, []);
  });
}

test('composer paste: the notice stays while typing, goes with a paste that fits, and a cut text is sent as shown', async () => {
  const opened = await pane();
  const { page, host, problems } = opened;
  await page.click('#pane textarea');
  await paste(page, 'x'.repeat(12001));
  assert.deepEqual(await footerLines(page), [notice]);
  await page.keyboard.press('Backspace');
  await page.keyboard.type('!');
  await page.evaluate(() => window.threadProbe.frames());
  assert.deepEqual(await footerLines(page), [notice], 'typing keeps the notice');

  await page.keyboard.press('Control+A');
  await paste(page, 'short');
  assert.deepEqual(await footerLines(page), [], 'a paste that fits clears it');
  await page.keyboard.press('Control+A');
  await paste(page, 'w'.repeat(13000));
  assert.deepEqual(await footerLines(page), [notice]);
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.evaluate(() => window.threadProbe.frames());
  assert.deepEqual(await footerLines(page), [], 'an emptied editor clears it');

  await paste(page, 'v'.repeat(12345));
  await page.keyboard.press('Enter');
  await page.waitForSelector('#desktop-message-msg_4');
  const [call] = await host.calls('gateway:message_send');
  assert.equal(call.args.request.body.body, 'v'.repeat(12000));
  assert.deepEqual(await footerLines(page), [], 'the sent draft takes its notice with it');
  await page.evaluate(() => window.threadProbe.app.closeWorkspace());
  assert.deepEqual(problems, []);
});
