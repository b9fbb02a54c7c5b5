// The reading half of the conversation thread against a scripted workspace and bridge: paging and the
// 240-message window, gaps between held and loaded messages, realtime changes, jumps, in-chat search
// and receipts.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import { pageSize, searchDelay } from '../../ui/dist/messenger/thread.js';
import { NodeHost, flush } from './support/node-host.mjs';
import { accountId, chatRecord, historyGateway, rawMessages, scriptedWorkspace } from './support/thread-fixture.mjs';

let host;
beforeEach(() => {
  host = new NodeHost();
});
afterEach(() => {
  mock.timers.reset();
  host.uninstall();
  delete globalThis.document;
});

const direct = chatRecord({ chat_id: 'dch_1' });

function open(chat = direct, chats = [chat]) {
  const workspace = scriptedWorkspace(chats);
  const thread = workspace.thread;
  thread.chatId = chat.chat_id;
  return { workspace, thread, state: thread.state(chat.chat_id) };
}

const sequences = (state) => state.messages.map((message) => message.sequence);
const messageEvent = (type, sequence, fields = {}) => ({ type, chat_id: 'dch_1', message_id: `msg_${sequence}`, sequence, ...fields });

describe('paging', () => {
  const cases = [
    { name: '44 messages are the last page whatever their sequences', from: 57, to: 100, end: true, before: 57 },
    { name: '45 messages reaching sequence 1 are the last page', from: 1, to: 45, end: true, before: 1 },
    { name: '45 messages above sequence 1 are not', from: 56, to: 100, end: false, before: 56 },
    { name: 'an empty chat', from: 1, to: 0, end: true, before: 0 },
    { name: '45 messages above sequence 1 with one malformed are not either', from: 56, to: 100, end: false, before: 56, malformed: 70 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const messages = c.to >= c.from ? rawMessages('dch_1', c.from, c.to) : [];
      if (c.malformed) messages[c.malformed - c.from].message_id = 'msg bad';
      host.gateway('message_list', { messages });
      host.gateway('receipts_summary', { participants: [] });
      const { thread, state } = open();
      assert.equal(await thread.refresh(direct), true);
      assert.deepEqual([state.end, state.before, state.loaded, state.current], [c.end, c.before, true, true]);
      assert.deepEqual(host.callsOf('gateway:message_list')[0].args.request.query, { limit: pageSize });
    });
  }

  test('records of another chat or without a sequence are dropped, the rest kept in order', async () => {
    host.gateway('message_list', {
      messages: [
        ...rawMessages('dch_1', 5, 6),
        { message_id: 'msg_other', chat_id: 'dch_2', sequence: 7 },
        { message_id: 'msg_noseq', chat_id: 'dch_1' },
        { message_id: 'msg_bad id', chat_id: 'dch_1', sequence: 8 },
        null,
        ...rawMessages('dch_1', 3, 4),
      ],
    });
    host.gateway('receipts_summary', { participants: [] });
    const { thread, state } = open();
    await thread.refresh(direct);
    assert.deepEqual(sequences(state), [3, 4, 5, 6]);
  });

  test('paging back through 300 messages keeps the oldest 240, leaves the newest behind and returns to them', async () => {
    historyGateway(host, { dch_1: 300 });
    const { thread, state, workspace } = open();
    await thread.refresh(direct);
    assert.deepEqual([state.messages.length, state.before], [45, 256]);
    for (let page = 0; page < 4; page += 1) await thread.load(direct, state, true);
    assert.deepEqual([state.messages.length, state.before, state.current], [225, 76, true]);
    assert.equal(thread.prepending, true);
    await thread.load(direct, state, true);
    assert.deepEqual([state.messages.length, sequences(state)[0], sequences(state).at(-1), state.current], [240, 31, 270, false]);
    assert.deepEqual(host.callsOf('gateway:message_list').at(-1).args.request.query, { limit: pageSize, before_sequence: 76 });
    assert.equal(thread.lastMessage('dch_1'), null, 'a window showing history gives no list preview');

    thread.applyRealtime(direct, messageEvent('message.created', 301));
    assert.equal(sequences(state).at(-1), 270, 'new messages are not added to history');
    assert.equal(await thread.refresh(direct, true), true, 'a periodic refresh leaves history alone');
    assert.equal(host.callsOf('gateway:message_list').length, 6);

    await thread.load(direct, state, true);
    await thread.load(direct, state, true);
    assert.deepEqual([sequences(state)[0], state.end], [1, true]);
    assert.equal(await thread.load(direct, state, true), false, 'nothing older than the first page');

    await thread.refresh(direct);
    assert.deepEqual([state.messages.length, sequences(state)[0], state.current, state.before, state.end], [45, 256, true, 256, false]);
    assert.equal(thread.lastMessage('dch_1').sequence, 300);
    assert.ok(workspace.renders > 0);
  });

  test('a newest page beyond the held messages replaces them instead of leaving a gap', async () => {
    const { thread, state } = open();
    host.gateway('receipts_summary', { participants: [] });
    host.gateway('message_list', { messages: rawMessages('dch_1', 100, 144) });
    await thread.refresh(direct);
    // Meanwhile 60 messages arrived that this page never heard of.
    host.gateway('message_list', { messages: rawMessages('dch_1', 160, 204) });
    await thread.refresh(direct);
    assert.deepEqual([sequences(state)[0], sequences(state).at(-1), state.messages.length], [160, 204, 45]);
    assert.deepEqual([state.before, state.end, state.current], [160, false, true]);
    // A newest page that overlaps what is held merges as usual.
    host.gateway('message_list', { messages: rawMessages('dch_1', 161, 205) });
    await thread.refresh(direct);
    assert.deepEqual([sequences(state)[0], sequences(state).at(-1), state.before], [160, 205, 160]);
  });

  test('messages pushed out of a full window at its old end are paged back in', async () => {
    historyGateway(host, { dch_1: 240 });
    const { thread, state } = open();
    await thread.refresh(direct);
    while (!state.end) await thread.load(direct, state, true);
    assert.deepEqual([state.messages.length, state.before, state.current], [240, 1, true]);
    thread.applyRealtime(direct, rawMessages('dch_1', 241, 241)[0]);
    assert.deepEqual([sequences(state)[0], state.before, state.end], [2, 2, false]);
    historyGateway(host, { dch_1: 241 });
    await thread.load(direct, state, true);
    assert.equal(sequences(state)[0], 1);
  });

  test('an older page answered after new messages pushed held ones out is asked again from the new oldest', async () => {
    historyGateway(host, { dch_1: 300 });
    const { thread, state } = open();
    await thread.refresh(direct);
    for (let page = 0; page < 4; page += 1) await thread.load(direct, state, true);
    for (let sequence = 301; sequence <= 315; sequence += 1) thread.applyRealtime(direct, messageEvent('message.created', sequence));
    assert.deepEqual([state.messages.length, state.before, state.current], [240, 76, true]);

    host.handlers.delete('gateway:message_list');
    const loading = thread.load(direct, state, true);
    await flush();
    for (let sequence = 316; sequence <= 320; sequence += 1) thread.applyRealtime(direct, messageEvent('message.created', sequence));
    await host.answer('gateway:message_list', { reply: { status: 200, body: { messages: rawMessages('dch_1', 31, 75) } } });
    await host.answer('gateway:message_list', { reply: { status: 200, body: { messages: rawMessages('dch_1', 36, 80) } } });
    assert.equal(await loading, true);
    assert.deepEqual(
      host.callsOf('gateway:message_list').slice(-2).map((call) => call.args.request.query.before_sequence),
      [76, 81],
    );
    const held = sequences(state);
    assert.deepEqual([held[0], held.at(-1), held.length, state.before, state.current], [36, 275, 240, 36, false]);
    assert.ok(held.every((sequence, index) => index === 0 || sequence === held[index - 1] + 1), 'no hole');
  });

  test('failures: 403 and 404 remove the chat, others show their key; a reply for a dropped window changes nothing', async () => {
    for (const [status, body, removed, error] of [
      [403, { error: 'forbidden' }, true, ''],
      [404, { error: 'not_found' }, true, ''],
      [500, { error: 'service_unavailable' }, false, 'offline'],
      [429, {}, false, 'limited'],
    ]) {
      host.gateway('message_list', body, status);
      host.gateway('receipts_summary', { participants: [] });
      const { thread, state, workspace } = open();
      assert.equal(await thread.refresh(direct), false);
      assert.equal(workspace.chats.has('dch_1'), !removed, `status ${status}`);
      assert.equal(workspace.feedback, removed ? 'denied' : '');
      assert.equal(state.error, error);
      assert.equal(state.loading, false);
    }

    host.handlers.delete('gateway:message_list');
    const { thread, state } = open();
    const loading = thread.refresh(direct);
    assert.equal(await thread.refresh(direct), false, 'one load per window at a time');
    thread.invalidateHistory();
    await host.answer('gateway:message_list', { reply: { status: 200, body: { messages: rawMessages('dch_1', 1, 3) } } });
    assert.equal(await loading, false);
    assert.equal(state.messages.length, 0);
  });

  test('while a newest page loads, the pane is drawn loading, and drawn again when it is done', async () => {
    // Renders are logged with the window's loading mark: "load older" is disabled in the first one.
    for (const [count, drawn] of [
      [100, [true, false]],
      [40, []],
    ]) {
      historyGateway(host, { dch_1: count });
      const { thread, state, workspace } = open();
      await thread.refresh(direct);
      const loading = [];
      workspace.renderApp = () => loading.push(state.loading);
      assert.equal(await thread.refresh(direct, true), true);
      assert.deepEqual(loading, drawn, `${count} messages`);
    }
  });

  test('"load older" pressed while the newest page loads pages back once that page is in, once however often pressed', async () => {
    historyGateway(host, { dch_1: 300 });
    const { thread, state } = open();
    await thread.refresh(direct);
    host.handlers.delete('gateway:message_list');
    const page = (from, to) => ({ reply: { status: 200, body: { messages: rawMessages('dch_1', from, to) } } });
    const asked = () => host.callsOf('gateway:message_list').map((call) => call.args.request.query.before_sequence ?? 'newest');

    // The control is still drawn enabled when the periodic newest page starts: pressed twice in that moment.
    const newest = thread.refresh(direct, true);
    await flush();
    assert.equal(await thread.load(direct, state, true), false);
    assert.equal(await thread.load(direct, state, true), false);
    await host.answer('gateway:message_list', page(256, 300));
    assert.equal(await newest, true);
    await host.answer('gateway:message_list', page(211, 255));
    assert.deepEqual([sequences(state)[0], state.before, state.loading], [211, 211, false]);

    // Pressed again while that older page loads: the press is the running load, nothing more is asked.
    const older = thread.load(direct, state, true);
    await flush();
    assert.equal(await thread.load(direct, state, true), false);
    await host.answer('gateway:message_list', page(166, 210));
    assert.equal(await older, true);
    await flush();
    assert.deepEqual(asked(), ['newest', 'newest', 256, 211]);
    assert.equal(sequences(state)[0], 166);
  });

  test('the eleventh window drops the least recently used one', async () => {
    historyGateway(host, {});
    const chats = Array.from({ length: 11 }, (_, index) => chatRecord({ chat_id: `dch_${index}` }));
    const workspace = scriptedWorkspace(chats);
    for (const chat of chats.slice(0, 10)) workspace.thread.state(chat.chat_id);
    workspace.thread.state('dch_0');
    workspace.thread.state(chats.at(-1).chat_id);
    assert.deepEqual([...workspace.thread.windows.keys()].slice(0, 2), ['dch_2', 'dch_3']);
    assert.equal(workspace.thread.windows.has('dch_1'), false);
  });
});

describe('realtime changes', () => {
  async function loaded() {
    const held = rawMessages('dch_1', 1, 3);
    held[1] = { ...held[1], reply_to: { message_id: 'msg_1', sequence: 1 }, attachments: [{ media_id: 'med_1', kind: 'photo' }], root_post_id: 'msg_root' };
    host.gateway('message_list', { messages: held });
    host.gateway('receipts_summary', { participants: [] });
    const context = open();
    await context.thread.refresh(direct);
    return context;
  }

  test('an update keeps the held quotes, attachments, creation time and root post; deletion empties the message', async () => {
    const { thread, state } = await loaded();
    const createdAt = state.messages[1].created_at;
    thread.applyRealtime(direct, messageEvent('message.updated', 2, { body: 'edited', edit_version: 1, created_at: '2031-01-01T00:00:00Z', attachments: [], reply_to: null }));
    const updated = state.messages[1];
    assert.deepEqual(
      [updated.body, updated.edit_version, updated.created_at, updated.attachments.length, updated.reply_to?.message_id, updated.root_post_id],
      ['edited', 1, createdAt, 1, 'msg_1', 'msg_root'],
    );
    thread.applyRealtime(direct, { type: 'message.deleted', chat_id: 'dch_1', message_id: 'msg_2' });
    const deleted = state.messages[1];
    assert.deepEqual(
      [deleted.deleted, deleted.body, deleted.attachments, deleted.reply_to, deleted.sequence, deleted.sender_user_id, deleted.created_at],
      [true, '', [], null, 2, 'usr_peer', createdAt],
      'an event naming only the message keeps its place, sender and time',
    );
  });

  test('new messages keep the window sorted, unbroken and capped, whatever order they arrive in', async () => {
    historyGateway(host, { dch_1: 238 });
    const { thread, state } = open();
    await thread.refresh(direct);
    while (!state.end) await thread.load(direct, state, true);
    // 241, 243 and 242 come before the messages that join them to the window: they stay out, for the
    // newest page that the refresh after events brings.
    for (const sequence of [241, 239, 243, 242, 240, 241]) thread.applyRealtime(direct, messageEvent('message.created', sequence));
    assert.equal(state.messages.length, 240);
    assert.deepEqual(sequences(state).slice(-6), [236, 237, 238, 239, 240, 241]);
    assert.deepEqual([sequences(state)[0], state.before, state.end], [2, 2, false]);
    thread.applyRealtime(direct, messageEvent('message.created', 236));
    thread.applyRealtime(direct, messageEvent('message.created', 1));
    assert.deepEqual([sequences(state)[0], sequences(state).at(-1), state.messages.length], [2, 241, 240], 'a message below the window stays out');
  });

  test('what changes nothing', async () => {
    const { thread, state, workspace } = await loaded();
    const before = JSON.stringify(state.messages);
    const cases = [
      messageEvent('message.updated', 9, { body: 'x', edit_version: 3 }),
      messageEvent('message.deleted', 9),
      { ...messageEvent('message.created', 4), chat_id: 'dch_2' },
      { type: 'message.created', chat_id: 'dch_1', message_id: 'bad id', sequence: 4 },
      { type: 'message.created', chat_id: 'dch_1', message_id: 'msg_x' },
      messageEvent('receipt.updated', 3),
    ];
    for (const event of cases) thread.applyRealtime(direct, event);
    assert.equal(JSON.stringify(state.messages), before);
    const secret = chatRecord({ chat_id: 'sec_1', type: 'secret' });
    workspace.chats.set('sec_1', secret);
    thread.state('sec_1');
    thread.applyRealtime(secret, { ...messageEvent('message.created', 1), chat_id: 'sec_1' });
    assert.equal(thread.windows.get('sec_1').messages.length, 0);
  });

  test('a body with markup or of any size is kept as text, whole', async () => {
    const { thread, state } = await loaded();
    const huge = `<img src=x onerror=alert(1)>${'x'.repeat(200000)}`;
    thread.applyRealtime(direct, messageEvent('message.created', 4, { body: huge }));
    assert.equal(state.messages.at(-1).body, huge);
  });
});

describe('jumps', () => {
  async function shown(count = 100) {
    historyGateway(host, { dch_1: count });
    const context = open();
    await context.thread.refresh(direct);
    host.handlers.delete('gateway:message_context');
    return context;
  }

  const contextReply = (around) => ({ reply: { status: 200, body: { messages: rawMessages('dch_1', Math.max(1, around - 20), around + 20) } } });

  test('a quote to a held message only highlights it', async () => {
    const { thread, state } = await shown();
    await thread.jumpTo(direct, { message_id: 'msg_80', chat_id: 'dch_1', sequence: 80 });
    assert.deepEqual([state.highlight, thread.jumpTarget], ['msg_80', 'msg_80']);
    assert.equal(host.callsOf('gateway:message_context').length, 0);
  });

  test('a reauthorized jump asks for the context even when held, and shows exactly it', async () => {
    const { thread, state } = await shown();
    const jumping = thread.jumpTo(direct, { message_id: 'msg_80', chat_id: 'dch_1', sequence: 80, reauthorize: true });
    await flush();
    assert.deepEqual(host.callsOf('gateway:message_context')[0].args.request, {
      operation: 'message_context',
      params: { chat_id: 'dch_1' },
      query: { around_sequence: 80, before: 20, after: 20 },
    });
    await host.answer('gateway:message_context', contextReply(80));
    await jumping;
    assert.deepEqual([sequences(state)[0], sequences(state).at(-1), state.current, state.before, state.end, state.highlight], [60, 100, false, 60, false, 'msg_80']);
  });

  test('a jump near the start marks the window at its end', async () => {
    const { thread, state } = await shown();
    const jumping = thread.jumpTo(direct, { message_id: 'msg_5', sequence: 5 });
    await flush();
    await host.answer('gateway:message_context', contextReply(5));
    await jumping;
    assert.deepEqual([state.before, state.end], [1, true]);
  });

  test('a reference to another chat selects it when listed, else shows linkUnavailable and changes no window', async () => {
    const other = chatRecord({ chat_id: 'dch_2' });
    const { thread, workspace } = open(direct, [direct, other]);
    historyGateway(host, { dch_1: 10, dch_2: 10 });
    host.gateway('message_context', { messages: rawMessages('dch_2', 1, 10) });
    await thread.jumpTo(direct, { chat_id: 'dch_2', message_id: 'msg_4', sequence: 4, reauthorize: true });
    await flush();
    assert.deepEqual(workspace.log, [['select', 'dch_2']]);
    assert.equal(thread.windows.get('dch_2').highlight, 'msg_4');

    const windows = JSON.stringify([...thread.windows]);
    await thread.jumpTo(other, { chat_id: 'dch_gone', message_id: 'msg_x', sequence: 4, reauthorize: true });
    assert.equal(workspace.feedback, 'linkUnavailable');
    assert.equal(host.callsOf('gateway:message_context').length, 1);
    assert.equal(JSON.stringify([...thread.windows].map(([id, state]) => [id, { ...state, jump: 0 }])), JSON.stringify(JSON.parse(windows).map(([id, state]) => [id, { ...state, jump: 0 }])));
  });

  test('failures show linkUnavailable', async () => {
    const cases = [
      { name: 'no sequence', reference: { message_id: 'msg_x' }, reply: null },
      { name: 'target not in the context', reference: { message_id: 'msg_x', sequence: 500, reauthorize: true }, reply: { reply: { status: 200, body: { messages: [] } } } },
      { name: 'the gateway refuses', reference: { message_id: 'msg_x', sequence: 5, reauthorize: true }, reply: { reply: { status: 404, body: { error: 'message_not_found' } } } },
    ];
    for (const c of cases) {
      const { thread, state } = await shown();
      const jumping = thread.jumpTo(direct, c.reference);
      await flush();
      if (c.reply) await host.answer('gateway:message_context', c.reply);
      await jumping;
      assert.equal(state.error, 'linkUnavailable', c.name);
      assert.equal(state.current, true, c.name);
    }
  });

  test('a change of the held messages meanwhile fails the jump; a new message after them does not', async () => {
    const { thread, state } = await shown();
    let jumping = thread.jumpTo(direct, { message_id: 'msg_50', sequence: 50, reauthorize: true });
    await flush();
    thread.applyRealtime(direct, messageEvent('message.created', 101));
    thread.applyRealtime(direct, messageEvent('message.created', 102));
    await host.answer('gateway:message_context', contextReply(50));
    await jumping;
    assert.deepEqual([state.error, state.highlight, state.current], ['', 'msg_50', false]);

    await thread.refresh(direct);
    jumping = thread.jumpTo(direct, { message_id: 'msg_50', sequence: 50, reauthorize: true });
    await flush();
    thread.applyRealtime(direct, messageEvent('message.updated', 99, { body: 'changed', edit_version: 1 }));
    await host.answer('gateway:message_context', contextReply(50));
    await jumping;
    assert.deepEqual([state.error, state.current], ['linkUnavailable', true]);
  });

  test('a page that was loading when a jump landed leaves the jump in place', async () => {
    const { thread, state } = await shown();
    host.handlers.delete('gateway:message_list');
    const loading = thread.refresh(direct);
    const jumping = thread.jumpTo(direct, { message_id: 'msg_30', sequence: 30, reauthorize: true });
    await flush();
    await host.answer('gateway:message_context', contextReply(30));
    await jumping;
    await host.answer('gateway:message_list', { reply: { status: 200, body: { messages: rawMessages('dch_1', 56, 100) } } });
    assert.equal(await loading, false);
    assert.deepEqual([sequences(state)[0], sequences(state).at(-1), state.current, state.highlight], [10, 50, false, 'msg_30']);
  });

  test('only the latest of two jumps applies', async () => {
    const { thread, state } = await shown();
    const first = thread.jumpTo(direct, { message_id: 'msg_30', sequence: 30, reauthorize: true });
    await flush();
    const second = thread.jumpTo(direct, { message_id: 'msg_70', sequence: 70, reauthorize: true });
    await flush();
    await host.answer('gateway:message_context', contextReply(30));
    await host.answer('gateway:message_context', contextReply(70));
    await Promise.all([first, second]);
    assert.equal(state.highlight, 'msg_70');
    assert.equal(sequences(state)[0], 50);
  });
});

describe('in-chat search', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));

  const hit = (sequence, fields = {}) => ({ chat_id: 'dch_1', message_id: `msg_${sequence}`, sequence, snippet: `  hit ${sequence}  `, ...fields });

  async function searching(value) {
    historyGateway(host, { dch_1: 100 });
    const context = open();
    await context.thread.refresh(direct);
    context.thread.setSearch(direct, value);
    return context;
  }

  test('waits 275 ms after the last change, filters the hits and pages on by the number returned', async () => {
    const first = [hit(1), hit(2), hit(3, { chat_id: 'dch_2' }), hit(4, { message_id: 'bad id' }), hit(5, { sequence: 0 }), 'junk'];
    while (first.length < 20) first.push(hit(10 + first.length));
    host.gateway('message_search', (request) =>
      request.query.offset === 0 ? { hits: first, estimated_total_hits: 45 } : { hits: [hit(2, { snippet: 'again' }), hit(60)], estimated_total_hits: 45 },
    );
    const { thread, state } = await searching('hi');
    thread.setSearch(direct, ' hit ');
    mock.timers.tick(274);
    await flush();
    assert.equal(host.callsOf('gateway:message_search').length, 0);
    mock.timers.tick(1);
    await flush();
    assert.deepEqual(host.callsOf('gateway:message_search')[0].args.request.query, { q: 'hit', chat_id: 'dch_1', limit: 20, offset: 0 });
    assert.deepEqual(state.searchHits.slice(0, 2), [
      { chat_id: 'dch_1', message_id: 'msg_1', sequence: 1, snippet: 'hit 1' },
      { chat_id: 'dch_1', message_id: 'msg_2', sequence: 2, snippet: 'hit 2' },
    ]);
    assert.equal(state.searchHits.length, 16);
    assert.deepEqual([state.searchOffset, state.searchMore, state.searchBusy], [20, true, false]);

    await thread.searchMessages(direct, state, true);
    assert.equal(host.callsOf('gateway:message_search')[1].args.request.query.offset, 20);
    assert.deepEqual(state.searchHits.slice(0, 3).map((found) => found.snippet), ['hit 1', 'again', 'hit 16']);
    assert.equal(state.searchHits.at(-1).message_id, 'msg_60');
    assert.deepEqual([state.searchOffset, state.searchMore], [22, false]);
  });

  test('a blank text, a closed bar or a secret chat sends nothing', async () => {
    const { thread } = await searching('   ');
    thread.setSearch(direct, 'x', false);
    const secret = chatRecord({ chat_id: 'sec_1', type: 'secret' });
    thread.workspace.chats.set('sec_1', secret);
    thread.setSearch(secret, 'x');
    mock.timers.tick(searchDelay * 2);
    await flush();
    assert.equal(host.callsOf('gateway:message_search').length, 0);
  });

  test('a reply for a changed search or changed messages is dropped; one after a new message applies', async () => {
    host.handlers.delete('gateway:message_search');
    const { thread, state } = await searching('hit');
    mock.timers.tick(searchDelay);
    await flush();
    thread.setSearch(direct, 'hits');
    await host.answer('gateway:message_search', { reply: { status: 200, body: { hits: [hit(1)] } } });
    assert.deepEqual(state.searchHits, []);

    mock.timers.tick(searchDelay);
    await flush();
    thread.applyRealtime(direct, messageEvent('message.created', 101));
    await host.answer('gateway:message_search', { reply: { status: 200, body: { hits: [hit(2)] } } });
    assert.equal(state.searchHits.length, 1);

    thread.setSearch(direct, 'hit');
    mock.timers.tick(searchDelay);
    await flush();
    thread.applyRealtime(direct, messageEvent('message.deleted', 2));
    await host.answer('gateway:message_search', { reply: { status: 200, body: { hits: [hit(2), hit(3)] } } });
    assert.deepEqual([state.searchHits, state.searchBusy], [[], true], 'the search is asked again, still busy');
    thread.applyRealtime(direct, messageEvent('message.updated', 3, { body: 'hit 3', edit_version: 1 }));
    await host.answer('gateway:message_search', { reply: { status: 200, body: { hits: [hit(2), hit(3)] } } });
    await host.answer('gateway:message_search', { reply: { status: 200, body: { hits: [hit(3)] } } });
    assert.deepEqual([state.searchHits.map((found) => found.message_id), state.searchBusy], [['msg_3'], false]);
    assert.deepEqual(
      host.callsOf('gateway:message_search').slice(-3).map((call) => call.args.request.query),
      Array(3).fill({ q: 'hit', chat_id: 'dch_1', limit: 20, offset: 0 }),
    );
  });

  test('a 403 removes the chat; other failures end the search quietly', async () => {
    host.gateway('message_search', { error: 'internal' }, 500);
    const { thread, state, workspace } = await searching('hit');
    mock.timers.tick(searchDelay);
    await flush();
    assert.deepEqual([state.searchBusy, workspace.chats.has('dch_1')], [false, true]);
    host.gateway('message_search', { error: 'forbidden' }, 403);
    thread.setSearch(direct, 'hit!');
    mock.timers.tick(searchDelay);
    await flush();
    assert.deepEqual(workspace.log, [['remove', 'dch_1']]);
  });
});

describe('receipts', () => {
  // A document and a message list element as syncReceipts sees them.
  function page({ hidden = false, focused = true, distance = 0 } = {}) {
    globalThis.document = { hidden, hasFocus: () => focused, querySelectorAll: () => [] };
    return { isConnected: true, getClientRects: () => [{}], scrollHeight: 1000 + distance, clientHeight: 1000, scrollTop: 0 };
  }

  async function shownChat(chat, messages, participants = []) {
    host.gateway('message_list', { messages });
    host.gateway('receipts_summary', { participants });
    host.gateway('receipt_receive', null);
    host.gateway('receipt_read', null);
    const context = open(chat);
    await context.thread.refresh(chat);
    return context;
  }

  const unread = chatRecord({ chat_id: 'dch_1', read_sequence: 3, unread_count: 2, latest_sequence: 5 });
  const cases = [
    { name: 'seen at the bottom', view: {}, sent: ['receive', 'read'] },
    { name: '35 px from the end', view: { distance: 35 }, sent: ['receive', 'read'] },
    { name: '36 px from the end', view: { distance: 36 }, sent: ['receive'] },
    { name: '37 px from the end', view: { distance: 37 }, sent: ['receive'] },
    { name: 'document hidden', view: { hidden: true }, sent: ['receive'] },
    { name: 'window unfocused', view: { focused: false }, sent: ['receive'] },
    { name: 'a secret chat', view: {}, chat: chatRecord({ chat_id: 'dch_1', type: 'secret', read_sequence: 3 }), sent: [] },
    { name: 'newest messages all own', view: {}, messages: [...rawMessages('dch_1', 1, 3), ...rawMessages('dch_1', 4, 5, { sender_user_id: accountId })], sent: ['receive'] },
    { name: 'the gateway already knows them', view: {}, participants: [{ user_id: accountId, delivered_seq: 5, read_seq: 5 }], sent: [] },
    { name: 'already delivered, not yet read', view: {}, participants: [{ user_id: accountId, delivered_seq: 5, read_seq: 4 }], sent: ['read'] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const chat = c.chat ?? unread;
      const { thread, state } = await shownChat(chat, c.messages ?? rawMessages('dch_1', 1, 5), c.participants);
      await thread.syncReceipts(chat, state, page(c.view));
      const sent = host.keys().filter((key) => key.startsWith('gateway:receipt_')).map((key) => key.slice('gateway:receipt_'.length));
      assert.deepEqual(sent, c.sent);
      for (const call of host.calls.filter((entry) => entry.key.startsWith('gateway:receipt_'))) {
        assert.deepEqual(call.args.request.body, { sequence: c.messages ? 3 : 5 });
      }
    });
  }

  test('failed reports change nothing and are made again; a success lowers the unread count once', async () => {
    const { thread, state, workspace } = await shownChat(unread, rawMessages('dch_1', 1, 5));
    host.gateway('receipt_receive', { error: 'unavailable' }, 503);
    await thread.syncReceipts(unread, state, page());
    assert.deepEqual([state.receiptDelivered, state.receiptRead, workspace.chats.get('dch_1').unread_count], [0, 0, 2]);
    host.gateway('receipt_receive', null);
    host.gateway('receipt_read', { error: 'unavailable' }, 503);
    await thread.syncReceipts(unread, state, page());
    assert.deepEqual([state.receiptDelivered, state.receiptRead, workspace.chats.get('dch_1').unread_count], [5, 0, 2]);
    host.gateway('receipt_read', null);
    await thread.syncReceipts(unread, state, page());
    assert.deepEqual([state.receiptRead, workspace.chats.get('dch_1').unread_count, workspace.chats.get('dch_1').read_sequence], [5, 0, 5]);
    const before = host.calls.length;
    await thread.syncReceipts(unread, state, page());
    assert.equal(host.calls.length, before, 'nothing more is due');
    assert.deepEqual(host.keys().filter((key) => key.startsWith('gateway:receipt_')), [
      'gateway:receipt_receive',
      'gateway:receipt_receive',
      'gateway:receipt_read',
      'gateway:receipt_read',
    ]);
  });

  test('receipts that go backwards in a later summary keep what was seen', async () => {
    const { thread, state } = await shownChat(unread, rawMessages('dch_1', 1, 5), [{ user_id: 'usr_peer', delivered_seq: 5, read_seq: 4 }]);
    host.gateway('receipts_summary', { participants: [{ user_id: 'usr_peer', delivered_seq: 2, read_seq: 1 }] });
    await thread.refresh(unread);
    assert.deepEqual(state.participants, [{ user_id: 'usr_peer', delivered_seq: 5, read_seq: 4 }]);
  });

  test('one report at a time per window', async () => {
    const { thread, state } = await shownChat(unread, rawMessages('dch_1', 1, 5));
    host.handlers.delete('gateway:receipt_receive');
    const first = thread.syncReceipts(unread, state, page());
    await thread.syncReceipts(unread, state, page());
    assert.equal(host.callsOf('gateway:receipt_receive').length, 1);
    await host.answer('gateway:receipt_receive');
    await first;
  });
});
