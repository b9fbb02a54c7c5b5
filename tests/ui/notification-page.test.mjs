// A click on a desktop notification in the signed-in page, in Chromium against the scripted host: the
// realtime link is opened and reconciled through the page's event channel, the click's "notification_open"
// selects the chat and jumps to the message, and a new message of the other account then arrives on the
// same channel. Whether it shows depends on where the jump landed: at the newest message the pane is live,
// further back it is history, which new messages do not enter until the way back to the newest is taken.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openApp, settle, startBrowser } from './support/browser.mjs';
import { ok, realm, session, signedIn } from './support/scenes.mjs';
import { rawMessages } from './support/thread-page.mjs';

let harness;
before(async () => {
  harness = await startBrowser();
});
after(() => harness.close());

const chatId = 'dch_boris';
const direct = { chat_id: chatId, type: 'direct', participant_a_user_id: session.account_id, participant_b_user_id: 'usr_peer', created_at: '2030-03-01T08:00:00Z', updated_at: '2030-03-04T08:00:00Z' };
const group = { chat_id: 'grp_club', type: 'group', name: 'Клуб', created_at: '2030-03-01T10:00:00Z', updated_at: '2030-03-04T09:00:00Z' };
const message = (kind, fields) => ({ realm, account_id: session.account_id, kind, ...fields });

// Moves the page's clock in small steps for up to `span` ms, and answers whether `selector` is then on
// the page: as soon as it is when `present`, else after the whole span. Renders and the refresh that
// events bring run on timers and animation frames, which only this clock moves.
async function waitOnClock(page, selector, { present = true, span = 2000 } = {}) {
  for (let waited = 0; waited < span; waited += 20) {
    if (present && (await page.$(selector))) return true;
    await page.clock.runFor(20);
    await settle(page);
  }
  return Boolean(await page.$(selector));
}

const cases = [
  {
    name: 'a jump whose page ends at the newest message is the live view',
    chat: { ...direct, latest_sequence: 50 },
    // The context of message 50: 20 before it and none after, the chat's newest.
    context: rawMessages(chatId, 30, 50),
    target: 50,
    shown: true,
  },
  {
    name: 'a jump whose full page ends exactly at the newest message is the live view',
    chat: { ...direct, latest_sequence: 50 },
    // The context of message 30: 20 before it and 20 after it, the last of them the chat's newest.
    context: rawMessages(chatId, 10, 50),
    target: 30,
    shown: true,
  },
  {
    name: 'a jump whose page ends before the newest message stays history',
    chat: { ...direct, latest_sequence: 50 },
    // The context of message 20: the chat's first 19 before it, 20 after it, and 10 newer ones not sent.
    context: rawMessages(chatId, 1, 40),
    target: 20,
    shown: false,
  },
];

for (const scene of cases) {
  test(`notification click, then the other account writes: ${scene.name}`, async () => {
    const { page, host, problems } = await openApp(harness, {
      rules: {
        desktop_status: [{ reply: signedIn }],
        'gateway:profile_get': [ok({ user_id: session.account_id, display_name: 'Анна Петрова' })],
        'gateway:conversations_list': [ok({ conversations: [group, scene.chat] })],
        'gateway:contacts_list': [ok({ contacts: [] })],
        'gateway:message_list': [ok({ messages: rawMessages(chatId, 6, 50) })],
        'gateway:receipts_summary': [ok({ participants: [] })],
        'gateway:message_context': [ok({ messages: scene.context })],
      },
    });
    await page.waitForSelector('[data-chat-row="grp_club"]');
    await host.waitForCalls('realtime_start');
    assert.equal(await host.deliver({ index: 0, message: message('reconcile', { epoch: 1 }) }), true);
    await host.waitForCalls('realtime_ready');
    await host.deliver({ index: 1, message: message('status', { state: 'connected' }) });

    await host.deliver({ index: 2, message: message('notification_open', { epoch: 1, chat_id: chatId, message_id: `msg_${scene.target}`, around_sequence: scene.target }) });
    assert.ok(await waitOnClock(page, `#desktop-message-msg_${scene.target}.highlighted`), 'the click opened the message');
    assert.deepEqual((await host.calls('gateway:message_context')).map((call) => call.args.request.query), [{ around_sequence: scene.target, before: 20, after: 20 }]);

    // The other account writes; its message is the chat's next one. The newest page the gateway answers
    // from now on holds it too.
    const [created] = rawMessages(chatId, 51, 51, { body: 'Вы здесь?' });
    await host.set('gateway:message_list', ok({ messages: [...rawMessages(chatId, 7, 50), created] }));
    await host.deliver({ index: 3, message: message('event', { epoch: 1, order: 1, event: { type: 'message.created', ...created } }) });
    const arrived = await waitOnClock(page, '#desktop-message-msg_51', { present: scene.shown });
    assert.equal(arrived, scene.shown, scene.shown ? 'the new message never showed' : 'history took in a message after a gap');
    const latest = '.thread .list-more:text-is("К последним сообщениям")';
    assert.equal(Boolean(await page.$(latest)), !scene.shown, 'the way back to the newest messages is offered for history only');
    if (!scene.shown) {
      // The way back loads the newest page, which holds the new message.
      await page.click(latest);
      assert.ok(await waitOnClock(page, '#desktop-message-msg_51'), 'the newest page never showed');
      assert.equal(Boolean(await page.$(latest)), false);
    }
    assert.deepEqual(problems, []);
  });
}
