// The conversation pane in Chromium under the page's real content security policy: bubbles, day labels
// and the unread boundary, the search filter, composer states and the editor's growth, the list's
// place while older pages are prepended, new messages and deletions come live and the window is
// resized, message actions, and attachment dialogs with their object URLs.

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

const me = 'usr_me';
const direct = { chat_id: 'dch_1', type: 'direct', name: 'Bob', participant_a_user_id: me, participant_b_user_id: 'usr_peer' };

// Loads a fresh page with the pane, opens the chats and waits until the selected one has drawn.
async function pane(chats, { rules = {}, selected = 0 } = {}) {
  const opened = await openApp(harness, { clock: false, rules: { 'gateway:receipts_summary': [ok({ participants: [] })], ...rules } });
  const { page } = opened;
  await page.waitForFunction(() => window.__renders > 0, null, { polling: 20 });
  await page.evaluate(installThreadPage);
  await page.evaluate(([list, index]) => window.threadProbe.open(list, index), [chats, selected]);
  if (selected !== null) await page.waitForSelector('#pane .thread .bubble, #pane .thread .list-message');
  await page.evaluate(() => window.threadProbe.frames());
  return opened;
}

async function finish({ page, problems }) {
  await page.evaluate(() => window.threadProbe.app.closeWorkspace());
  assert.deepEqual(problems, []);
}

const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));

// Closes the open dialog and waits until it has left the page: by then its close event has run and
// given back the object URLs it made.
async function closeDialog(page) {
  await page.click('dialog[open] button[aria-label="Close"]');
  await page.waitForFunction(() => !document.querySelector('dialog'), null, { polling: 20 });
}

test('bubbles: own and others, authors, quotes, deleted, edited, receipts, and bodies as text', async () => {
  const group = { chat_id: 'grp_1', type: 'group', name: 'Team', unread_count: 0, read_sequence: 9 };
  const messages = [
    { message_id: 'msg_1', chat_id: 'grp_1', sender_user_id: 'usr_peer', sequence: 1, body: '<b>bold</b><img src=x onerror="window.pwned=1">', created_at: '2030-01-01T08:01:00Z' },
    { message_id: 'msg_2', chat_id: 'grp_1', sender_user_id: me, sequence: 2, body: 'mine', edit_version: 2, created_at: '2030-01-01T08:02:00Z', reply_to: { message_id: 'msg_1', sequence: 1, body_preview: 'bold' } },
    { message_id: 'msg_3', chat_id: 'grp_1', sender_user_id: me, sequence: 3, body: 'read one', created_at: '2030-01-01T08:03:00Z' },
    { message_id: 'msg_4', chat_id: 'grp_1', sender_user_id: 'usr_peer', sequence: 4, deleted: true, body: 'gone', edit_version: 1, created_at: '2030-01-01T08:04:00Z' },
    { message_id: 'msg_5', chat_id: 'grp_1', sender_user_id: 'usr_peer', sequence: 5, body: '', attachments: [{ media_id: 'med_1', kind: 'voice' }, { media_id: 'med_2', kind: 'sticker' }], created_at: 'not a date' },
  ];
  const opened = await pane([group], {
    rules: {
      'gateway:message_list': [ok({ messages })],
      'gateway:receipts_summary': [ok({ participants: [{ user_id: 'usr_peer', delivered_seq: 3, read_seq: 2 }, { user_id: me, delivered_seq: 5, read_seq: 5 }] })],
    },
  });
  const { page } = opened;
  await page.waitForSelector('#desktop-message-msg_5');
  const bubbles = await page.$$eval('#pane article.bubble', (nodes) =>
    nodes.map((node) => ({
      id: node.id,
      mine: node.classList.contains('mine'),
      author: node.querySelector('.bubble-author')?.textContent ?? null,
      body: node.querySelector('.bubble-body')?.textContent ?? null,
      muted: node.querySelector('.bubble-body')?.classList.contains('muted') ?? null,
      quote: node.querySelector('.quote')?.textContent ?? null,
      readFull: Boolean(node.querySelector('[data-overflow-button]')),
      meta: node.querySelector('.bubble-meta').textContent,
      receipt: node.querySelector('.receipt')?.getAttribute('aria-label') ?? null,
      actions: Boolean(node.querySelector('.bubble-meta button[aria-label="More"]')),
      attachments: [...node.querySelectorAll('.attachment button')].map((button) => button.getAttribute('aria-label')),
      sequence: node.getAttribute('data-message-sequence'),
    })),
  );
  assert.deepEqual(
    bubbles.map((bubble) => [bubble.id, bubble.mine, bubble.author, bubble.body, bubble.muted, bubble.readFull, bubble.receipt, bubble.actions]),
    [
      ['desktop-message-msg_1', false, 'Participant', '<b>bold</b><img src=x onerror="window.pwned=1">', false, true, null, true],
      ['desktop-message-msg_2', true, null, 'mine', false, true, 'Read', true],
      ['desktop-message-msg_3', true, null, 'read one', false, true, 'Delivered', true],
      ['desktop-message-msg_4', false, 'Participant', 'Message deleted', true, false, null, false],
      ['desktop-message-msg_5', false, 'Participant', null, null, false, null, true],
    ],
  );
  assert.equal(bubbles[1].quote, 'Replying tobold');
  assert.match(bubbles[1].meta, /^edited08:02✓✓/);
  assert.match(bubbles[2].meta, /✓✓/);
  assert.equal(bubbles[3].meta, '08:04');
  assert.deepEqual(bubbles[4].attachments, ['Voice message', 'Open']);
  assert.equal(bubbles[4].sequence, '5');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.$$eval('#pane .bubble-body img, #pane .bubble-body b', (nodes) => nodes.length), 0);
  // The quote jumps to the held message it answers.
  await page.click('#desktop-message-msg_2 .quote');
  await page.waitForSelector('#desktop-message-msg_1.highlighted');
  await finish(opened);
});

// A render measures every body but changes only the read-full buttons whose state changed: a button
// set again to what it already was still costs the page a style pass for its bubble.
test('read-full buttons: shown for clamped bodies, and left alone by a render that changes nothing', async () => {
  const messages = [...rawMessages('dch_1', 1, 3), ...rawMessages('dch_1', 4, 4, { body: 'line\n'.repeat(30) })];
  const opened = await pane([direct], { rules: { 'gateway:message_list': [ok({ messages })] } });
  const { page } = opened;
  const seen = await page.evaluate(async () => {
    const probe = window.threadProbe;
    const hidden = () => [...probe.root.querySelectorAll('article.bubble [data-overflow-button]')].map((button) => button.hidden);
    const first = hidden();
    const touched = [];
    const observer = new MutationObserver((records) => touched.push(...records.map((record) => record.target.closest('article')?.id)));
    observer.observe(probe.root, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
    probe.workspace.renderApp();
    await probe.frames();
    observer.disconnect();
    return { first, again: hidden(), touched };
  });
  assert.deepEqual(seen.first, [true, true, true, false]);
  assert.deepEqual(seen.again, [true, true, true, false]);
  assert.deepEqual(seen.touched, []);
  await finish(opened);
});

// Long words break inside the bubble: no bubble grows past its share of the list, and no body runs out
// of its bubble sideways, whatever the text.
test('long words wrap inside bubbles that keep within their width', async () => {
  const bodies = ['https://example.com/' + 'segment'.repeat(60), 'x'.repeat(400), 'short', 'слово '.repeat(200), 'a b ' + 'W'.repeat(90)];
  const messages = bodies.map((body, index) => ({ ...rawMessages('dch_1', index + 1, index + 1)[0], body }));
  const opened = await pane([direct], { rules: { 'gateway:message_list': [ok({ messages })] } });
  const { page } = opened;
  const shapes = await page.evaluate(() => {
    const list = window.threadProbe.list().querySelector('.thread-inner');
    return [...list.querySelectorAll('article.bubble')].map((bubble) => {
      const body = bubble.querySelector('.bubble-body');
      return { within: bubble.offsetWidth <= Math.ceil(list.clientWidth * 0.82), wraps: body.scrollWidth <= body.clientWidth };
    });
  });
  assert.deepEqual(shapes, bodies.map(() => ({ within: true, wraps: true })));
  await finish(opened);
});

test('day labels and the unread boundary', async () => {
  const chat = { ...direct, unread_count: 2, read_sequence: 3 };
  const messages = [
    ...rawMessages('dch_1', 1, 2, { created_at: '2030-01-01T22:00:00Z' }),
    ...rawMessages('dch_1', 3, 3, { created_at: '2030-01-02T09:00:00Z', sender_user_id: me }),
    ...rawMessages('dch_1', 4, 4, { created_at: '2030-01-02T10:00:00Z', sender_user_id: me }),
    ...rawMessages('dch_1', 5, 6, { created_at: '2030-01-03T10:00:00Z' }),
  ];
  // The read receipt is refused, so the chat keeps its unread count and the boundary stays.
  const refused = { reply: { status: 503, body: { error: 'service_unavailable' } } };
  const opened = await pane([chat], { rules: { 'gateway:message_list': [ok({ messages })], 'gateway:receipt_read': [refused] } });
  const { page } = opened;
  const order = await page.$$eval('#pane .thread-inner > *', (nodes) =>
    nodes.map((node) => (node.classList.contains('bubble') ? node.getAttribute('data-message-sequence') : `${node.className}:${node.textContent}`)),
  );
  const day = (date) => new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'long', year: 'numeric' }).format(new Date(date));
  assert.deepEqual(order, [
    `thread-day:${day('2030-01-01T22:00:00Z')}`,
    '1',
    '2',
    `thread-day:${day('2030-01-02T09:00:00Z')}`,
    '3',
    '4',
    `thread-day:${day('2030-01-03T10:00:00Z')}`,
    'unread-boundary:Unread messages',
    '5',
    '6',
  ]);

  // No boundary without unread messages, nor while searching.
  await page.evaluate(() => {
    const workspace = window.threadProbe.workspace;
    workspace.chats.set('dch_1', { ...workspace.chats.get('dch_1'), unread_count: 0 });
    workspace.renderApp();
    return window.threadProbe.frames();
  });
  assert.equal(await page.$$eval('#pane .unread-boundary', (nodes) => nodes.length), 0);
  await finish(opened);
});

test('a button of a bubble focused from the keyboard keeps the focus when the unread boundary moves past its bubble', async () => {
  const chat = { ...direct, unread_count: 2, read_sequence: 4 };
  // The read receipt is refused, so only the test moves the read position.
  const refused = { reply: { status: 503, body: { error: 'service_unavailable' } } };
  const opened = await pane([chat], { rules: { 'gateway:message_list': [ok({ messages: rawMessages('dch_1', 1, 6) })], 'gateway:receipt_read': [refused] } });
  const { page } = opened;
  const order = () => page.$$eval('#pane .thread-inner > :is(.bubble, .unread-boundary)', (nodes) => nodes.map((node) => node.getAttribute('data-message-sequence') ?? 'unread').join(' '));
  const before = await order();
  await page.focus('#desktop-message-msg_5 .bubble-meta button[aria-label="More"]');
  await page.evaluate(() => {
    window.__button = document.activeElement;
  });
  // Message 5 is read elsewhere: the boundary goes from before its bubble to after it.
  await page.evaluate(async () => {
    const { workspace, frames } = window.threadProbe;
    workspace.chats.set('dch_1', { ...workspace.chats.get('dch_1'), unread_count: 1, read_sequence: 5 });
    workspace.renderApp();
    await frames();
  });
  const after = await order();
  const focused = await page.evaluate(() => document.activeElement === window.__button);
  await page.keyboard.press('Enter');
  const actions = await page.waitForSelector('dialog[open]', { timeout: 5000 }).then(() => true, () => false);
  assert.deepEqual({ before, after, focused, actions }, { before: '1 2 3 4 unread 5 6', after: '1 2 3 4 5 unread 6', focused: true, actions: true });
  await closeDialog(page);
  await finish(opened);
});

test('the search bar filters held messages, adds hits for others and jumps to them', async () => {
  const messages = rawMessages('dch_1', 56, 100);
  messages[10] = { ...messages[10], body: 'Apple pie' };
  messages[20] = { ...messages[20], body: 'an APPLE' };
  messages[30] = { ...messages[30], body: 'apple', deleted: true };
  const opened = await pane([direct], {
    rules: {
      'gateway:message_list': [ok({ messages })],
      'gateway:message_search': [ok({ hits: [{ chat_id: 'dch_1', message_id: 'msg_66', sequence: 66, snippet: 'Apple pie' }, { chat_id: 'dch_1', message_id: 'msg_86', sequence: 86, snippet: 'stale' }, { chat_id: 'dch_1', message_id: 'msg_7', sequence: 7, snippet: 'apple tart' }], estimated_total_hits: 3 })],
      'gateway:message_context': [ok({ messages: rawMessages('dch_1', 1, 27) })],
    },
  });
  const { page, host } = opened;
  await page.click('#pane button[aria-label="Find in the chat"]');
  await page.waitForSelector('#pane .thread-search input');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-focus')), 'thread-search');
  await page.fill('#pane .thread-search input', 'apple');
  await page.waitForSelector('#pane .search-hit');
  assert.deepEqual(await page.$$eval('#pane article.bubble', (nodes) => nodes.map((node) => node.id)), ['desktop-message-msg_66', 'desktop-message-msg_76']);
  assert.deepEqual(await texts(page, '#pane .search-hit'), ['apple tart'], 'held, listed and deleted messages get no hit button');
  assert.deepEqual(await texts(page, '#pane .list-more'), ['Search earlier messages']);
  assert.equal(await page.getAttribute('#pane .thread', 'data-searching'), 'true');
  assert.equal((await host.calls('gateway:message_search')).length, 1);

  await page.click('#pane .search-hit');
  await page.waitForSelector('#desktop-message-msg_7.highlighted');
  assert.equal(await page.$$eval('#pane .thread-search', (nodes) => nodes.length), 0, 'the jump closes the search');
  assert.deepEqual((await host.calls('gateway:message_context'))[0].args.request.query, { around_sequence: 7, before: 20, after: 20 });
  assert.deepEqual(await texts(page, '#pane .list-more'), ['Latest messages']);
  await finish(opened);
});

test('a secret chat: no search, no composer, no actions', async () => {
  const secret = { chat_id: 'sec_1', type: 'secret', participant_a_user_id: me, participant_b_user_id: 'usr_peer' };
  const opened = await pane([secret], { rules: { 'gateway:message_list': [ok({ messages: rawMessages('sec_1', 1, 2) })] } });
  const { page, host } = opened;
  assert.equal(await page.$$eval('#pane button[aria-label="Find in the chat"]', (nodes) => nodes.length), 0);
  assert.deepEqual(await texts(page, '#pane .thread-footer'), ['Open the secret conversation on the device that has its keys.']);
  assert.deepEqual(await texts(page, '#pane .bubble-body'), ['Encrypted message', 'Encrypted message']);
  assert.equal(await page.$$eval('#pane .bubble-meta button', (nodes) => nodes.length), 0);
  assert.equal((await host.calls('gateway:receipts_summary')).length, 0);
  await finish(opened);
});

test('composer states by chat and draft', async () => {
  const chats = [
    direct,
    { chat_id: 'chn_1', type: 'channel', name: 'News', owner_user_id: me },
    { chat_id: 'chn_2', type: 'channel', name: 'Read', owner_user_id: 'usr_owner', memberships: [{ user_id: me, role: 'subscriber' }] },
    { chat_id: 'grp_1', type: 'group', name: 'Closed', lifecycle_state: 'closed' },
    { chat_id: 'grp_2', type: 'group', name: 'Unverified', lifecycle_state: 'unverified' },
  ];
  const opened = await pane(chats, { rules: { 'gateway:message_list': [ok({ messages: [] })] } });
  const { page } = opened;
  const footer = (chatId, draft) =>
    page.evaluate(
      async ([id, changes]) => {
        const { workspace, frames } = window.threadProbe;
        const draftOf = workspace.thread.draft(id);
        Object.assign(draftOf, changes);
        workspace.selectChat(workspace.chats.get(id));
        await frames();
        const node = document.querySelector('#pane .thread-footer');
        const state = (label) => {
          const button = node.querySelector(`button[aria-label="${label}"]`);
          return button ? (button.disabled ? 'off' : 'on') : null;
        };
        return {
          text: node.querySelector('.composer') ? null : node.textContent,
          send: node.querySelector('.send-button')?.textContent ?? null,
          sendState: node.querySelector('.send-button') ? (node.querySelector('.send-button').disabled ? 'off' : 'on') : null,
          mic: state('Record a voice message') ?? state('Stop recording'),
          attach: state('Choose a file'),
          editor: node.querySelector('textarea') ? (node.querySelector('textarea').disabled ? 'off' : 'on') : null,
          contexts: [...node.querySelectorAll('.composer-context')].map((line) => line.textContent),
        };
      },
      [chatId, draft],
    );
  assert.deepEqual(await footer('dch_1', {}), { text: null, send: '➤Send', sendState: 'on', mic: 'on', attach: 'on', editor: 'on', contexts: [] });
  assert.deepEqual(await footer('dch_1', { recording: 'rec_1' }), {
    text: null,
    send: '➤Send',
    sendState: 'off',
    mic: 'on',
    attach: 'off',
    editor: 'off',
    contexts: ['RecordingCancel'],
  });
  const reply = { message_id: 'msg_1', chat_id: 'dch_1', body: 'earlier', sequence: 1 };
  const editing = await footer('dch_1', { recording: '', editing: reply, reply, body: 'earlier' });
  assert.deepEqual([editing.send, editing.mic, editing.attach, editing.contexts], ['➤Save', 'off', 'off', ['Replying to · earlier×', 'Editing a message · earlier×']]);
  assert.equal((await footer('chn_1', {})).send, '➤Publish');
  assert.equal((await footer('chn_1', { reply })).send, '➤Reply to the post');
  assert.equal((await footer('chn_2', {})).text, 'Channel posts are available to read.');
  assert.equal((await footer('chn_2', { reply })).send, '➤Reply to the post', 'a reader may comment on a post');
  assert.equal((await footer('grp_1', {})).text, 'This conversation is closed to new messages.');
  assert.equal((await footer('grp_2', {})).text, 'History is available. Refresh the conversation list to check whether sending is allowed.');
  await finish(opened);
});

test('typing and sending from the editor', async () => {
  const opened = await pane([direct], {
    rules: {
      'gateway:message_list': [ok({ messages: rawMessages('dch_1', 1, 3) })],
      'gateway:message_send': [ok({ message_id: 'msg_4', chat_id: 'dch_1', sender_user_id: me, sequence: 4, body: 'line one\nline two' })],
    },
  });
  const { page, host } = opened;
  await page.click('#pane textarea');
  await page.keyboard.type('line one');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('line two');
  assert.equal((await host.calls('gateway:message_send')).length, 0);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#desktop-message-msg_4');
  const [call] = await host.calls('gateway:message_send');
  assert.equal(call.args.request.body.body, 'line one\nline two');
  assert.equal(await page.inputValue('#pane textarea'), '');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-focus')), 'composer');
  await finish(opened);
});

test('the editor grows with its text up to its limit and then scrolls, and the list above it stays at its newest message', async () => {
  const lines = (count) => Array.from({ length: count }, (_, index) => `line ${index + 1}`).join('\n');
  // Each step types a text (or has the pane drawn again, or resizes the window to a share of its width)
  // and names how the editor stands then: one line high, grown to show all its lines, or at its limit
  // with the rest scrolled.
  const steps = [
    { name: 'one line', text: 'one line', stands: 'one line' },
    { name: 'three lines', text: lines(3), stands: 'grown' },
    { name: 'drawn again', text: null, stands: 'grown' },
    { name: 'a long line', text: 'word '.repeat(24).trim(), stands: 'grown' },
    { name: 'a narrower window', width: 0.6, stands: 'grown' },
    { name: 'the window as before', width: 1, stands: 'grown' },
    { name: 'twenty lines', text: lines(20), stands: 'at its limit' },
    { name: 'emptied', text: '', stands: 'one line' },
  ];
  // The editor sized by the browser (field-sizing), and by its measured text in a browser that neither
  // applies nor accepts field-sizing, as WebKitGTK 2.50.
  for (const sizing of ['by the browser', 'measured']) {
    const opened = await pane([direct], { rules: { 'gateway:message_list': [ok({ messages: rawMessages('dch_1', 56, 100) })] } });
    const { page } = opened;
    if (sizing === 'measured') {
      await page.evaluate(() => {
        const supports = CSS.supports.bind(CSS);
        CSS.supports = (...args) => !String(args[0]).includes('field-sizing') && supports(...args);
        const sheet = new CSSStyleSheet();
        sheet.replaceSync('.composer textarea { field-sizing: fixed !important; }');
        document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
      });
    }
    const oneLine = await page.$eval('#pane textarea', (node) => node.offsetHeight);
    const viewport = page.viewportSize() ?? { width: 1280, height: 800 };
    for (const step of steps) {
      if (step.width !== undefined) await page.setViewportSize({ width: Math.round(viewport.width * step.width), height: viewport.height });
      else if (step.text === null) await page.evaluate(() => window.threadProbe.workspace.renderApp());
      else await page.fill('#pane textarea', step.text);
      const seen = await page.evaluate(async () => {
        const { list, frames } = window.threadProbe;
        await frames();
        const editor = document.querySelector('#pane textarea');
        return {
          height: editor.offsetHeight,
          limit: parseFloat(getComputedStyle(editor).maxHeight),
          scrolls: editor.scrollHeight > editor.clientHeight + 1,
          gap: list().scrollHeight - list().clientHeight - list().scrollTop,
        };
      });
      const name = `${sizing}, ${step.name}`;
      let stands = 'grown';
      if (seen.height === oneLine && !seen.scrolls) stands = 'one line';
      else if (seen.height === seen.limit && seen.scrolls) stands = 'at its limit';
      else if (seen.scrolls) stands = `${seen.height} px high, scrolled`;
      assert.equal(stands, step.stands, name);
      assert.ok(seen.gap < 2, `${name}: the list is ${seen.gap} px above its end`);
    }
    await finish(opened);
  }
});

test('scroll: a chat opens at its newest message; older pages keep the visible messages in place', async () => {
  const opened = await pane([direct], {
    rules: {
      'gateway:message_list': [ok({ messages: rawMessages('dch_1', 56, 100) }), ok({ messages: rawMessages('dch_1', 11, 55) })],
    },
  });
  const { page } = opened;
  const at = () =>
    page.evaluate(() => {
      const list = window.threadProbe.list();
      const anchor = document.getElementById('desktop-message-msg_60');
      return { gap: list.scrollHeight - list.clientHeight - list.scrollTop, anchor: anchor.getBoundingClientRect().top };
    });
  const opening = await at();
  assert.ok(opening.gap < 2, `opened ${opening.gap} px above the end`);
  await page.evaluate(async () => {
    const { list, frames } = window.threadProbe;
    list().scrollTop = 400;
    await frames();
  });
  const before = await at();
  // Clicked from the page: a pointer click would first scroll the button into view.
  await page.$eval('#pane .list-more', (node) => node.click());
  await page.waitForSelector('#desktop-message-msg_11');
  await page.evaluate(() => window.threadProbe.frames());
  const afterLoad = await at();
  assert.ok(Math.abs(afterLoad.anchor - before.anchor) < 2, `moved from ${before.anchor} to ${afterLoad.anchor}`);

  // Two renders before a frame keep the place too (a burst of realtime events renders many times).
  await page.evaluate(async () => {
    const { list, frames, workspace } = window.threadProbe;
    list().scrollTop = 600;
    await frames();
    window.kept = list().scrollTop;
    workspace.renderApp();
    workspace.renderApp();
    await frames();
  });
  assert.equal(await page.evaluate(() => window.threadProbe.list().scrollTop), await page.evaluate(() => window.kept));
  await finish(opened);
});

test('scroll: paging back to the first of 300 messages keeps the top message in place, also when the newest leave the window', async () => {
  // The gateway's pages of 45 below each oldest held message; past 240 held, each older page pushes as
  // many of the newest out of the window in the same update.
  const held = (from, to) => ok({ messages: rawMessages('dch_1', from, to) });
  const answers = { '': held(256, 300), 256: held(211, 255), 211: held(166, 210), 166: held(121, 165), 121: held(76, 120), 76: held(31, 75), 31: held(1, 30) };
  const opened = await pane([direct], { rules: { 'gateway:message_list': [{ byQuery: 'before_sequence', answers }] } });
  const pages = await opened.page.evaluate(async () => {
    const { list, frames } = window.threadProbe;
    const oldest = () => list().querySelector('article.bubble')?.id;
    // The message at the top of the view and how far below the list's top edge it is.
    const top = () => {
      const edge = list().getBoundingClientRect().top;
      const bubble = [...list().querySelectorAll('article.bubble')].find((node) => node.getBoundingClientRect().bottom > edge);
      return { id: bubble.id, offset: bubble.getBoundingClientRect().top - edge };
    };
    const older = () => list().querySelector('.list-more[aria-label="Show earlier messages"]:not([disabled])');
    const seen = [];
    while (older() && seen.length < 10) {
      list().scrollTop = 0;
      await frames();
      const before = top();
      const first = oldest();
      older().click();
      for (let waited = 0; oldest() === first && waited < 500; waited += 1) await frames();
      await frames();
      const after = document.getElementById(before.id);
      const offset = after ? after.getBoundingClientRect().top - list().getBoundingClientRect().top : null;
      // Less than two pixels is the rounding of fractional layout positions, not a move.
      const moved = offset === null ? null : Math.round(offset - before.offset);
      seen.push({ id: before.id, moved: moved !== null && Math.abs(moved) < 2 ? 0 : moved });
    }
    return { seen, oldest: oldest(), held: list().querySelectorAll('article.bubble').length };
  });
  assert.deepEqual(pages, {
    seen: ['msg_256', 'msg_211', 'msg_166', 'msg_121', 'msg_76', 'msg_31'].map((id) => ({ id: `desktop-message-${id}`, moved: 0 })),
    oldest: 'desktop-message-msg_1',
    held: 240,
  });
  await finish(opened);
});

test('scroll: new messages pushing the oldest out of a full window, and a long message above the view deleted, keep the top message in place', async () => {
  // The newest 240 messages, a full window, with a long one at 150.
  const long = 'a long message of many lines, '.repeat(60);
  const messages = rawMessages('dch_1', 61, 300).map((message) => (message.sequence === 150 ? { ...message, body: long } : message));
  const opened = await pane([direct], { rules: { 'gateway:message_list': [ok({ messages })] } });
  const { page } = opened;
  // Each change comes live while the view stands at message 170.
  const cases = [
    { name: 'three new messages', events: rawMessages('dch_1', 301, 303).map((message) => ({ type: 'message.created', ...message })) },
    { name: 'the long message deleted', events: [{ type: 'message.deleted', ...messages.find((message) => message.sequence === 150), deleted: true }] },
  ];
  for (const { name, events } of cases) {
    const moved = await page.evaluate(async (changes) => {
      const { list, frames, workspace } = window.threadProbe;
      const top = document.getElementById('desktop-message-msg_170');
      list().scrollTop += top.getBoundingClientRect().top - list().getBoundingClientRect().top;
      await frames();
      const before = top.getBoundingClientRect().top;
      for (const event of changes) workspace.thread.applyRealtime(workspace.chats.get('dch_1'), event);
      await frames();
      return Math.round(document.getElementById('desktop-message-msg_170').getBoundingClientRect().top - before);
    }, events);
    assert.ok(Math.abs(moved) < 2, `${name}: the top message moved ${moved} px`);
  }
  const held = await page.$$eval('#pane article.bubble', (nodes) => [nodes.length, nodes[0].id, nodes.at(-1).id, nodes.find((node) => node.id === 'desktop-message-msg_150')?.querySelector('.bubble-body')?.textContent]);
  assert.deepEqual(held, [240, 'desktop-message-msg_64', 'desktop-message-msg_303', 'Message deleted']);
  await finish(opened);
});

test('scroll: a scroll between a render and its frame is kept, not undone by the frame step', async () => {
  const opened = await pane([direct], { rules: { 'gateway:message_list': [ok({ messages: rawMessages('dch_1', 56, 100) })] } });
  const { page } = opened;
  // Each case starts at `from` (a number, or the end of the list), renders, and scrolls the new list to
  // 300 before the frame: straight after the render, after a second render, or with the list's own
  // scroll handler rendering again inside the scroll event.
  const cases = [
    { name: 'scrolled after a render', from: 600, renders: 1, renderOnScroll: false },
    { name: 'scrolled after two renders', from: 600, renders: 2, renderOnScroll: false },
    { name: 'a render inside the scroll event', from: 600, renders: 1, renderOnScroll: true },
    { name: 'scrolled up from the end while new messages render', from: 'end', renders: 1, renderOnScroll: false },
  ];
  for (const scene of cases) {
    const top = await page.evaluate(async ({ from, renders, renderOnScroll }) => {
      const { list, frames, workspace } = window.threadProbe;
      list().scrollTop = from === 'end' ? list().scrollHeight : from;
      await frames();
      for (let count = 0; count < renders; count += 1) workspace.renderApp();
      const node = list();
      if (renderOnScroll) node.addEventListener('scroll', () => workspace.renderApp(), { once: true });
      node.scrollTop = 300;
      await frames();
      return list().scrollTop;
    }, scene);
    assert.equal(top, 300, scene.name);
  }
  await finish(opened);
});

test('scroll: a resized window keeps a chat read at its newest message following it, and one read further back at its top message', async () => {
  // Bodies of a few lines, which a narrower pane wraps into more.
  const body = 'words enough to fill a few lines of a bubble and wrap into more in a narrower pane, '.repeat(3);
  const opened = await pane([direct], { rules: { 'gateway:message_list': [ok({ messages: rawMessages('dch_1', 56, 100, { body }) })] } });
  const { page } = opened;
  const wide = page.viewportSize();
  const small = { width: 760, height: 520 };
  // Each step puts the list at its newest message or further back, resizes the window, and then the
  // other account writes the chat's next message.
  const steps = [
    { name: 'smaller at the newest message', size: small, newest: true },
    { name: 'larger at the newest message', size: wide, newest: true },
    { name: 'smaller further back', size: small, newest: false },
    { name: 'larger further back', size: wide, newest: false },
  ];
  // How far the list is above its end, and where the message at the top of its view is.
  const at = (id) =>
    page.evaluate((topId) => {
      const list = window.threadProbe.list();
      const edge = list.getBoundingClientRect().top;
      const bubbles = [...list.querySelectorAll('article.bubble')];
      const top = topId ? document.getElementById(topId) : bubbles.find((node) => node.getBoundingClientRect().bottom > edge);
      return { gap: list.scrollHeight - list.clientHeight - list.scrollTop, id: top.id, offset: top.getBoundingClientRect().top - edge };
    }, id);
  try {
    let sequence = 100;
    for (const step of steps) {
      await page.evaluate(async (newest) => {
        const { list, frames } = window.threadProbe;
        list().scrollTop = newest ? list().scrollHeight : 400;
        await frames();
      }, step.newest);
      const before = await at(null);
      await page.setViewportSize(step.size);
      await page.evaluate(() => window.threadProbe.frames());
      const resized = await at(before.id);
      sequence += 1;
      await page.evaluate((message) => {
        const { workspace } = window.threadProbe;
        workspace.thread.applyRealtime(workspace.chats.get('dch_1'), { type: 'message.created', ...message });
      }, rawMessages('dch_1', sequence, sequence, { body })[0]);
      await page.waitForSelector(`#desktop-message-msg_${sequence}`);
      await page.evaluate(() => window.threadProbe.frames());
      const arrived = await at(before.id);
      if (step.newest) {
        assert.ok(resized.gap < 2, `${step.name}: ${resized.gap} px above the end after the resize`);
        assert.ok(arrived.gap < 2, `${step.name}: ${arrived.gap} px above the end after the next message`);
      } else {
        assert.ok(Math.abs(resized.offset - before.offset) < 2, `${step.name}: the top message moved from ${before.offset} to ${resized.offset}`);
        assert.ok(Math.abs(arrived.offset - before.offset) < 2, `${step.name}: the top message moved from ${before.offset} to ${arrived.offset} with the next message`);
      }
    }
  } finally {
    await page.setViewportSize(wide);
  }
  await finish(opened);
});

test('message actions: reply, forward to a writable chat, edit refused over a draft, delete', async () => {
  const chats = [
    direct,
    { chat_id: 'dch_2', type: 'direct', name: 'Carol', participant_a_user_id: me, participant_b_user_id: 'usr_carol' },
    { chat_id: 'chn_1', type: 'channel', name: 'News', owner_user_id: me },
    { chat_id: 'grp_1', type: 'group', name: 'Closed', lifecycle_state: 'closed' },
  ];
  const messages = [...rawMessages('dch_1', 1, 1), ...rawMessages('dch_1', 2, 2, { sender_user_id: me, body: 'mine' })];
  const opened = await pane(chats, {
    rules: {
      'gateway:message_list': [ok({ messages })],
      'gateway:message_delete': [ok({ message_id: 'msg_2', chat_id: 'dch_1', sequence: 2, deleted: true, edit_version: 1 })],
    },
  });
  const { page, host } = opened;
  const actions = async (id) => {
    await page.click(`#desktop-message-${id} .bubble-meta button[aria-label="More"]`);
    await page.waitForSelector('dialog[open]');
    return texts(page, 'dialog[open] .dialog-body button');
  };
  assert.deepEqual(await actions('msg_1'), ['Reply', 'Forward']);
  await page.click('dialog[open] button:text-is("Reply")');
  assert.deepEqual(await texts(page, '#pane .composer-context .ellipsize'), ['Replying to · message 1']);

  assert.deepEqual(await actions('msg_2'), ['Reply', 'Forward', 'Edit', 'Delete']);
  await page.click('dialog[open] button:text-is("Edit")');
  assert.deepEqual(await texts(page, 'dialog[open] .status'), ['Send or clear the draft before editing a message.']);
  await page.click('dialog[open] button[aria-label="Close"]');

  await actions('msg_2');
  await page.click('dialog[open] button:text-is("Forward")');
  assert.deepEqual(await texts(page, 'dialog[open] .dialog-body button'), ['Bob', 'Carol']);
  await page.click('dialog[open] button:text-is("Carol")');
  await page.waitForSelector('#pane section[aria-label="Carol"]');
  assert.deepEqual(await texts(page, '#pane .composer-context .ellipsize'), ['Forwarding a message · mine']);

  await page.evaluate(() => {
    const { workspace } = window.threadProbe;
    workspace.selectChat(workspace.chats.get('dch_1'));
  });
  await page.waitForSelector('#desktop-message-msg_2');
  await actions('msg_2');
  await page.click('dialog[open] button:text-is("Delete")');
  await page.click('dialog[open] button.danger');
  await page.waitForSelector('#desktop-message-msg_2 .bubble-body.muted');
  assert.deepEqual((await host.calls('gateway:message_delete'))[0].args.request.params, { chat_id: 'dch_1', message_id: 'msg_2' });
  await finish(opened);
});

test('a deletion answered after a jump moved the window leaves the messages of the jump as they are', async () => {
  const messages = [...rawMessages('dch_1', 1, 1), ...rawMessages('dch_1', 2, 2, { sender_user_id: me, body: 'mine' })];
  const opened = await pane([direct], {
    rules: {
      'gateway:message_list': [ok({ messages })],
      'gateway:message_delete': [{ hold: 'delete' }],
      'gateway:message_context': [ok({ messages: rawMessages('dch_1', 40, 80) })],
    },
  });
  const { page, host } = opened;
  await page.click('#desktop-message-msg_2 .bubble-meta button[aria-label="More"]');
  await page.click('dialog[open] button:text-is("Delete")');
  await page.click('dialog[open] button.danger');
  await host.waitForHeld('delete');
  await page.evaluate(() => {
    const { workspace } = window.threadProbe;
    return workspace.thread.jumpTo(workspace.chats.get('dch_1'), { message_id: 'msg_60', sequence: 60, reauthorize: true });
  });
  await host.release('delete', ok({ message_id: 'msg_2', chat_id: 'dch_1', sequence: 2, deleted: true, edit_version: 1 }));
  await page.waitForSelector('dialog[open]', { state: 'detached' });
  const held = await page.evaluate(() => window.threadProbe.workspace.thread.windows.get('dch_1').messages.map((message) => message.sequence));
  assert.deepEqual([held[0], held.at(-1), held.length], [40, 80, 41]);
  await finish(opened);
});

test('attachment dialogs: media under the policy, saving, opening, and the object URL given back on close', async () => {
  const pixel = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  const messages = [
    { message_id: 'msg_1', chat_id: 'dch_1', sender_user_id: 'usr_peer', sequence: 1, body: '', attachments: [{ media_id: 'med_photo', kind: 'photo' }, { media_id: 'med_file', kind: 'file' }], created_at: '2030-01-01T08:00:00Z' },
  ];
  const opened = await pane([direct], {
    rules: {
      'gateway:message_list': [ok({ messages })],
      'gateway:media_metadata': [ok({ status: 'ready' }), ok({ filename: 'report<1>.pdf' })],
      'gateway:media_preview': [ok({ bytes_base64: pixel, content_type: 'image/png' })],
      save_attachment: [{ reply: { save_id: 'save_1_0', filename: 'photo (1).png' } }, { reply: { save_id: 'not valid!', filename: 'x' } }],
      open_saved_attachment: [{ fail: { code: 'attachment_changed' } }, { fail: { code: 'attachment_changed' } }, { reply: null }],
    },
  });
  const { page, host } = opened;
  const [photo, file] = await page.$$('#desktop-message-msg_1 .attachment button');
  await photo.click();
  await page.waitForSelector('dialog[open] img.dialog-media');
  const shown = await page.$eval('dialog[open]', (node) => ({
    title: node.querySelector('h2').textContent,
    name: node.querySelector('b').textContent,
    src: node.querySelector('img').getAttribute('src'),
    alt: node.querySelector('img').getAttribute('alt'),
    loaded: node.querySelector('img').complete && node.querySelector('img').naturalWidth,
    first: node.querySelector('.dialog-body').firstElementChild.tagName,
  }));
  assert.deepEqual([shown.title, shown.name, shown.alt, shown.first], ['Attachment', 'photo.png', 'photo.png', 'IMG']);
  assert.match(shown.src, /^blob:/);
  assert.deepEqual((await host.calls('gateway:media_preview'))[0].args.request, {
    operation: 'media_preview',
    params: { asset_id: 'med_photo' },
    query: { conversation_id: 'dch_1', purpose: 'message_attachment' },
  });

  await page.click('dialog[open] button:text-is("Save to downloads")');
  await page.waitForSelector('dialog[open] .inline-actions');
  assert.deepEqual((await host.calls('save_attachment'))[0].args, { attachment: { asset_id: 'med_photo', conversation_id: 'dch_1', filename: 'photo.png' } });
  assert.deepEqual(await texts(page, 'dialog[open] .inline-actions'), ['photo (1).pngOpen']);
  // Opening fails twice, then works: the dialog shows the latest attempt's outcome only.
  const failures = [];
  for (let attempt = 1; attempt <= 3; attempt += 1) {
    await page.click('dialog[open] .inline-actions button');
    await host.waitForCalls('open_saved_attachment', attempt);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    failures.push(await texts(page, 'dialog[open] .status.error'));
  }
  assert.deepEqual((await host.calls('open_saved_attachment'))[0].args, { saveId: 'save_1_0' });
  assert.deepEqual(failures, [['The file is unavailable.'], ['The file is unavailable.'], []]);

  await closeDialog(page);
  const urls = await page.evaluate(() => ({ made: window.threadProbe.made, revoked: window.threadProbe.revoked }));
  assert.deepEqual(urls.revoked, urls.made);
  assert.equal(urls.made.length, 1);

  await file.click();
  await page.waitForSelector('dialog[open] b');
  assert.equal(await page.textContent('dialog[open] b'), 'report_1_.pdf');
  assert.equal((await host.calls('gateway:media_fetch')).length, 0, 'a file is not fetched for viewing');
  await page.click('dialog[open] button:text-is("Save to downloads")');
  await page.waitForSelector('dialog[open] .status.error');
  assert.deepEqual(await texts(page, 'dialog[open] .status.error'), ['The file is unavailable.'], 'a save reply without a usable id');
  await page.click('dialog[open] button[aria-label="Close"]');
  await finish(opened);
});

test('a voice note plays from an audio element and a refused content type shows the failure', async () => {
  const wav = 'UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=';
  const messages = [
    { message_id: 'msg_1', chat_id: 'dch_1', sender_user_id: 'usr_peer', sequence: 1, body: '', attachments: [{ media_id: 'med_voice', kind: 'voice' }, { media_id: 'med_video', kind: 'video' }], created_at: '2030-01-01T08:00:00Z' },
  ];
  const opened = await pane([direct], {
    rules: {
      'gateway:message_list': [ok({ messages })],
      'gateway:media_metadata': [ok({})],
      'gateway:media_fetch': [ok({ bytes_base64: wav, content_type: 'audio/wav' }), ok({ bytes_base64: wav, content_type: 'audio/wav' })],
    },
  });
  const { page } = opened;
  const [voice, video] = await page.$$('#desktop-message-msg_1 .attachment button');
  await voice.click();
  await page.waitForSelector('dialog[open] audio.dialog-media');
  const audio = await page.$eval('dialog[open] audio', (node) => ({ controls: node.controls, preload: node.preload, name: node.closest('dialog').querySelector('b').textContent, title: node.closest('dialog').querySelector('h2').textContent }));
  assert.deepEqual(audio, { controls: true, preload: 'metadata', name: 'voice.wav', title: 'Voice message' });
  await page.click('dialog[open] button[aria-label="Close"]');
  await video.click();
  await page.waitForSelector('dialog[open] .status.error');
  assert.equal(await page.$$eval('dialog[open] video', (nodes) => nodes.length), 0, 'audio content is refused for a video');
  await closeDialog(page);
  const urls = await page.evaluate(() => ({ made: window.threadProbe.made, revoked: window.threadProbe.revoked }));
  assert.deepEqual(urls.revoked, urls.made);
  await finish(opened);
});

test('a new render keeps the element of every bubble and draws again in it those whose receipt, author or record changed', async () => {
  const group = { chat_id: 'grp_1', type: 'group', name: 'Team' };
  const messages = [
    { message_id: 'msg_1', chat_id: 'grp_1', sender_user_id: 'usr_peer', sequence: 1, body: 'theirs', created_at: '2030-01-01T08:01:00Z' },
    { message_id: 'msg_2', chat_id: 'grp_1', sender_user_id: me, sequence: 2, body: 'mine', created_at: '2030-01-01T08:02:00Z' },
    { message_id: 'msg_3', chat_id: 'grp_1', sender_user_id: me, sequence: 3, body: 'also mine', created_at: '2030-01-01T08:03:00Z' },
    { message_id: 'msg_4', chat_id: 'grp_1', sender_user_id: me, sequence: 4, body: 'unread', created_at: '2030-01-01T08:04:00Z' },
  ];
  const opened = await pane([group], { rules: { 'gateway:message_list': [ok({ messages })] } });
  const { page } = opened;
  const changes = await page.evaluate(async () => {
    const { workspace, frames } = window.threadProbe;
    const nodes = () => [...document.querySelectorAll('#pane article.bubble')];
    const before = nodes();
    workspace.renderApp();
    await frames();
    const same = nodes().every((node, index) => node === before[index]);
    // Part of the first message is selected, backwards: its drawing rewrites only its author's name.
    const body = before[0].querySelector('.bubble-body').firstChild;
    getSelection().setBaseAndExtent(body, 4, body, 1);
    const state = workspace.thread.windows.get('grp_1');
    state.participants = [{ user_id: 'usr_peer', delivered_seq: 2, read_seq: 2 }];
    workspace.people.set('usr_peer', 'Peter');
    state.messages = state.messages.map((message) => (message.sequence === 3 ? { ...message, body: 'edited', edit_version: 1 } : message));
    workspace.renderApp();
    await frames();
    const after = nodes();
    const selection = getSelection();
    const selected = [selection.toString(), selection.anchorNode === body && selection.anchorOffset, selection.focusNode === body && selection.focusOffset];
    selection.removeAllRanges();
    return {
      same,
      selected,
      kept: after.map((node, index) => node === before[index]),
      author: after[0].querySelector('.bubble-author').textContent,
      receipts: after.slice(1).map((node) => node.querySelector('.receipt').getAttribute('aria-label')),
      body: after[2].querySelector('.bubble-body').textContent,
    };
  });
  assert.deepEqual(changes, { same: true, selected: ['hei', 4, 1], kept: [true, true, true, true], author: 'Peter', receipts: ['Read', 'Sent', 'Sent'], body: 'edited' });
  await finish(opened);
});

test('a render of the same chat keeps the list and its bubbles attached and changes only what changed', async () => {
  const messages = rawMessages('dch_1', 1, 4);
  const opened = await pane([direct], { rules: { 'gateway:message_list': [ok({ messages })] } });
  const { page } = opened;
  // Each case changes something, renders, and names the bubbles (by sequence) that the page may change:
  // a new one put in, or one whose drawing changed.
  const cases = [
    { name: 'a new message arrives', change: 'append', changed: [5], bodies: { 5: 'fresh' } },
    { name: 'the theme changes', change: 'theme', changed: [], bodies: {} },
    { name: 'one message is edited', change: 'edit', changed: [2], bodies: { 2: 'edited' } },
    { name: 'the theme changes after the edit', change: 'theme', changed: [], bodies: { 2: 'edited' } },
  ];
  for (const { name, change, changed, bodies } of cases) {
    const result = await page.evaluate(async (kind) => {
      const { app, workspace, frames, list, root } = window.threadProbe;
      // Opening the chat leaves its record newer than the drawn bubbles; one render settles them.
      workspace.renderApp();
      await frames();
      const bubbles = () => new Map([...root.querySelectorAll('.thread article.bubble')].map((node) => [node.getAttribute('data-message-sequence'), node]));
      const before = bubbles();
      const listBefore = list();
      const left = new Set();
      const touched = new Set();
      const observer = new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.removedNodes) left.add(node);
          const target = record.target instanceof Element ? record.target : record.target.parentElement;
          const bubble = target?.closest('article.bubble');
          if (bubble) touched.add(Number(bubble.getAttribute('data-message-sequence')));
          for (const node of record.addedNodes) if (node instanceof Element && node.matches('article.bubble')) touched.add(Number(node.getAttribute('data-message-sequence')));
        }
      });
      observer.observe(root, { childList: true, subtree: true, attributes: true, characterData: true });
      const state = workspace.thread.windows.get('dch_1');
      if (kind === 'append') {
        const last = state.messages.at(-1);
        state.messages = [...state.messages, { ...last, message_id: 'msg_5', sequence: 5, body: 'fresh' }];
        workspace.renderApp();
      } else if (kind === 'theme') {
        app.setTheme(app.theme === 'dark' ? 'light' : 'dark');
      } else {
        state.messages = state.messages.map((message) => (message.sequence === 2 ? { ...message, body: 'edited', edit_version: 1 } : message));
        workspace.renderApp();
      }
      await frames();
      observer.disconnect();
      const after = bubbles();
      return {
        sameList: list() === listBefore,
        kept: [...after].filter(([sequence, node]) => before.get(sequence) === node && node.isConnected && !left.has(node)).map(([sequence]) => Number(sequence)),
        touched: [...touched].sort(),
        timed: [...after].filter(([, node]) => node.querySelector('.bubble-meta time')).map(([sequence]) => Number(sequence)),
        bodies: Object.fromEntries([...after].map(([sequence, node]) => [sequence, node.querySelector('.bubble-body')?.textContent])),
      };
    }, change);
    const all = [...Object.keys(result.bodies)].map(Number);
    assert.equal(result.sameList, true, name);
    assert.deepEqual(result.kept, all.filter((sequence) => sequence !== 5 || change !== 'append'), name);
    assert.deepEqual(result.touched, changed, name);
    assert.deepEqual(result.timed, all, name);
    for (const [sequence, body] of Object.entries(bodies)) assert.equal(result.bodies[sequence], body, name);
  }
  await finish(opened);
});

test('a press held on a button of a bubble while that bubble is drawn again lands on the button', async () => {
  const group = { chat_id: 'grp_1', type: 'group', name: 'Team' };
  const messages = [
    { message_id: 'msg_1', chat_id: 'grp_1', sender_user_id: 'usr_peer', sequence: 1, body: 'theirs', created_at: '2030-01-01T08:01:00Z' },
    {
      message_id: 'msg_2',
      chat_id: 'grp_1',
      sender_user_id: me,
      sequence: 2,
      body: 'mine',
      created_at: '2030-01-01T08:02:00Z',
      reply_to: { message_id: 'msg_1', sequence: 1, body_preview: 'theirs' },
      attachments: [{ media_id: 'med_file', kind: 'file' }],
    },
  ];
  // Each case: the button pressed, what redraws its bubble while the button is held, and what the
  // click opens.
  const cases = [
    { name: 'actions of my message, its receipt changes', button: '#desktop-message-msg_2 .bubble-meta button[aria-label="More"]', change: 'receipt', opens: 'dialog[open]' },
    { name: 'actions of their message, its author is named', button: '#desktop-message-msg_1 .bubble-meta button[aria-label="More"]', change: 'author', opens: 'dialog[open]' },
    { name: 'an attachment of my message, its receipt changes', button: '#desktop-message-msg_2 .attachment button', change: 'receipt', opens: 'dialog[open]' },
  ];
  const landed = {};
  for (const { name, button, change, opens } of cases) {
    const opened = await pane([group], { rules: { 'gateway:message_list': [ok({ messages })] } });
    const { page } = opened;
    await page.evaluate(() => {
      window.__bubbles = [...document.querySelectorAll('#pane article.bubble')];
    });
    const box = await page.locator(button).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const redrawn = await page.evaluate(async (kind) => {
      const { workspace, frames } = window.threadProbe;
      if (kind === 'receipt') workspace.thread.windows.get('grp_1').participants = [{ user_id: 'usr_peer', delivered_seq: 2, read_seq: 2 }];
      else workspace.people.set('usr_peer', 'Peter');
      workspace.renderApp();
      await frames();
      return [...document.querySelectorAll('#pane article.bubble')].map((node) => [node.querySelector('.receipt')?.getAttribute('aria-label') ?? node.querySelector('.bubble-author')?.textContent]);
    }, change);
    await page.mouse.up();
    await page.evaluate(() => window.threadProbe.frames());
    landed[name] = {
      redrawn: redrawn.flat(),
      kept: await page.evaluate(() => [...document.querySelectorAll('#pane article.bubble')].every((node, index) => node === window.__bubbles[index])),
      opened: Boolean(await page.$(opens)),
    };
    if (landed[name].opened) await closeDialog(page);
    await finish(opened);
  }
  assert.deepEqual(landed, {
    'actions of my message, its receipt changes': { redrawn: ['Participant', 'Read'], kept: true, opened: true },
    'actions of their message, its author is named': { redrawn: ['Peter', 'Sent'], kept: true, opened: true },
    'an attachment of my message, its receipt changes': { redrawn: ['Participant', 'Read'], kept: true, opened: true },
  });
});
