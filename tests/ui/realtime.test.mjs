// The page's realtime client against a scripted host and a scripted workspace: frame order on the
// channel, which messages are accepted, the reconcile loop, the refresh that a burst of events causes,
// the page-wide order of the realtime commands, the desktop context and notification clicks.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import { RealtimeConnection, channel, desktopContext } from '../../ui/dist/integrations/realtime.js';
import { NodeHost, flush } from './support/node-host.mjs';

const realm = 'origin-a';
const accountId = 'usr_me';

// The workspace as the realtime client sees it; every call it receives is logged.
function scriptedWorkspace(overrides = {}) {
  const log = [];
  const chats = new Map([
    ['dch_1', { chat_id: 'dch_1', type: 'direct' }],
    ['sec_1', { chat_id: 'sec_1', type: 'secret' }],
  ]);
  const workspace = {
    current: true,
    realm,
    accountId,
    chats,
    log,
    refreshAnswers: [],
    selected: undefined,
    tab: 'chats',
    mobileDetail: false,
    settings: { notifications: false },
    dialogs: new Set(),
    app: { closeWorkspace: (notice) => log.push(['close', notice]) },
    revalidateMembership: () => log.push(['revalidate']),
    refresh(periodic = false) {
      log.push(['refresh', periodic]);
      return Promise.resolve(workspace.refreshAnswers.length > 0 ? workspace.refreshAnswers.shift() : true);
    },
    removeChat: (id) => log.push(['remove', id]),
    markClosed: (chat) => log.push(['closed', chat.chat_id]),
    renderApp: () => log.push(['render']),
    selectChat: (chat) => log.push(['select', chat.chat_id]),
    thread: {
      drafts: new Map(),
      canCompose: () => true,
      applyRealtime: (chat, event) => log.push(['apply', chat.chat_id, event.type]),
      jumpTo: (chat, reference) => log.push(['jump', chat.chat_id, reference]),
    },
    ...overrides,
  };
  return workspace;
}

const message = (kind, fields = {}) => ({ realm, account_id: accountId, kind, ...fields });
const event = (epoch, order, type = 'message.created', chatId = 'dch_1') => message('event', { epoch, order, event: { type, chat_id: chatId } });

let host;
beforeEach(() => {
  host = new NodeHost();
  host.on('realtime_ready', () => null);
  host.on('realtime_stop', () => null);
  host.on('realtime_start', () => null);
  host.on('native_set_context', () => null);
});
afterEach(() => {
  mock.timers.reset();
  host.uninstall();
});

// A small deterministic generator, so a failing permutation can be reproduced.
function shuffled(values, seed) {
  const list = [...values];
  let state = seed;
  for (let index = list.length - 1; index > 0; index -= 1) {
    state = (state * 1103515245 + 12345) % 2147483648;
    const other = state % (index + 1);
    [list[index], list[other]] = [list[other], list[index]];
  }
  return list;
}

describe('the channel', () => {
  function open() {
    const delivered = [];
    const ipc = channel((value) => delivered.push(value));
    const id = Number(ipc.argument.slice('__CHANNEL__:'.length));
    return { ipc, id, delivered };
  }

  test('names its callback in the argument and answers null when the host offers no channels', () => {
    const { ipc, id } = open();
    assert.match(ipc.argument, /^__CHANNEL__:\d+$/);
    assert.ok(host.callbacks.has(id));
    delete globalThis.__KIVRA_INTERNALS__.transformCallback;
    assert.equal(channel(() => {}), null);
  });

  test('delivers any permutation of frames in index order and closes after the last one', () => {
    for (let seed = 1; seed <= 40; seed += 1) {
      const { id, delivered } = open();
      const frames = Array.from({ length: 30 }, (_, index) => ({ index, message: `m${index}` }));
      frames.push({ index: 30, end: true });
      for (const frame of shuffled(frames, seed)) {
        assert.equal(host.unregistered.includes(id), false, `closed early with seed ${seed}`);
        host.deliver(id, frame);
      }
      assert.deepEqual(delivered, frames.slice(0, 30).map((frame) => frame.message), `seed ${seed}`);
      assert.ok(host.unregistered.includes(id));
    }
  });

  test('the reorder window holds a frame 255 ahead of the next one and drops one 256 ahead', () => {
    const { id, delivered } = open();
    host.deliver(id, { index: 255, message: 'held' }, { index: 256, message: 'dropped' });
    for (let index = 0; index < 255; index += 1) host.deliver(id, { index, message: index });
    assert.equal(delivered.length, 256);
    assert.equal(delivered.at(-1), 'held');
    host.deliver(id, { index: 257, message: 'next' });
    assert.equal(delivered.length, 256, 'the dropped frame left a gap');
  });

  test('drops what does not fit the order', () => {
    const cases = [
      { name: 'below the next index', frames: [{ index: 0, message: 'a' }, { index: 0, message: 'again' }, { index: 1, message: 'b' }], want: ['a', 'b'] },
      { name: 'a repeated index waiting in the window replaces the first copy', frames: [{ index: 1, message: 'b' }, { index: 1, message: 'b2' }, { index: 0, message: 'a' }], want: ['a', 'b2'] },
      { name: 'indexes that are not safe integers', frames: [{ index: '0', message: 'x' }, { index: 0.5, message: 'y' }, { index: -1, message: 'z' }, { index: 2 ** 53, message: 'w' }, { index: 0, message: 'a' }], want: ['a'] },
      { name: 'frames that are not objects', frames: [null, 'frame', 7, { index: 0, message: 'a' }], want: ['a'] },
      { name: 'frames numbered at or after the end', frames: [{ index: 2, end: true }, { index: 2, message: 'x' }, { index: 3, message: 'y' }, { index: 1, message: 'b' }, { index: 0, message: 'a' }], want: ['a', 'b'] },
      { name: 'an end flag that is not exactly true is a message', frames: [{ index: 0, end: 'true', message: 'a' }, { index: 1, message: 'b' }], want: ['a', 'b'] },
    ];
    for (const c of cases) {
      const { id, delivered } = open();
      host.deliver(id, ...c.frames);
      assert.deepEqual(delivered, c.want, c.name);
    }
  });

  test('nothing reaches the reader after close, and close unregisters once', () => {
    const { ipc, id, delivered } = open();
    host.deliver(id, { index: 1, message: 'b' });
    ipc.close();
    ipc.close();
    host.deliver(id, { index: 0, message: 'a' });
    assert.deepEqual(delivered, []);
    assert.deepEqual(host.unregistered, [id]);
  });

  test('a reader that throws does not stop the frames behind it', () => {
    const seen = [];
    const ipc = channel((value) => {
      seen.push(value);
      if (value === 'bad') throw new Error('reader fault');
    });
    const id = Number(ipc.argument.split(':')[1]);
    host.deliver(id, { index: 1, message: 'after' }, { index: 0, message: 'bad' });
    assert.deepEqual(seen, ['bad', 'after']);
  });
});

describe('reading messages', () => {
  // Each case feeds messages to a connection at epoch 5, order 3 and checks what was applied.
  const cases = [
    { name: 'an event of the current epoch with a higher order', feed: [event(5, 4)], applied: 1 },
    { name: 'an order that skips ahead', feed: [event(5, 9)], applied: 1 },
    { name: 'an order not above the last one', feed: [event(5, 3), event(5, 2)], applied: 0 },
    { name: 'an older epoch', feed: [event(4, 10)], applied: 0 },
    { name: 'a newer epoch without its reconcile', feed: [event(6, 1)], applied: 0 },
    { name: 'epoch 0 or missing', feed: [event(0, 4), message('event', { order: 4, event: { type: 'message.created', chat_id: 'dch_1' } })], applied: 0 },
    { name: 'order as a string, a fraction or 0', feed: [event(5, '4'), event(5, 4.5), event(5, 0)], applied: 0 },
    { name: 'another realm', feed: [{ ...event(5, 4), realm: 'origin-b' }], applied: 0 },
    { name: 'another account', feed: [{ ...event(5, 4), account_id: 'usr_other' }], applied: 0 },
    { name: 'not an object', feed: [null, 'text', 42, [event(5, 4)]], applied: 0 },
    { name: 'an event that is not an object', feed: [message('event', { epoch: 5, order: 4, event: 'x' }), event(5, 5)], applied: 1 },
    { name: 'a duplicate is applied once', feed: [event(5, 4), event(5, 4)], applied: 1 },
    { name: 'an unknown kind', feed: [message('gossip', { epoch: 5, order: 4 })], applied: 0 },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const workspace = scriptedWorkspace();
      const connection = new RealtimeConnection(workspace);
      connection.epoch = 5;
      connection.order = 3;
      for (const item of c.feed) connection.receive(item);
      assert.equal(workspace.log.filter((entry) => entry[0] === 'apply').length, c.applied);
    });
  }

  test('nothing is read once the workspace is no longer current', () => {
    const workspace = scriptedWorkspace();
    const connection = new RealtimeConnection(workspace);
    workspace.current = false;
    connection.receive(message('reconcile', { epoch: 1 }));
    connection.receive(message('status', { state: 'signed_out' }));
    assert.deepEqual(workspace.log, []);
  });

  test('statuses apply at any point, whatever the epoch; signed_out ends the workspace', () => {
    const workspace = scriptedWorkspace();
    const connection = new RealtimeConnection(workspace);
    connection.epoch = 9;
    connection.receive(message('status', { state: 'connected', epoch: 1 }));
    assert.equal(connection.connected, true);
    connection.receive(message('status', { state: 'reconnecting' }));
    assert.equal(connection.connected, false);
    connection.receive(message('status', { state: 'connected' }));
    connection.receive(message('status', { state: 'signed_out' }));
    assert.equal(connection.connected, false);
    assert.deepEqual(workspace.log, [['close', 'sessionEnded']]);
  });

  test('a higher reconcile resets the order and revalidates; the same or a lower one is ignored', async () => {
    const workspace = scriptedWorkspace();
    const connection = new RealtimeConnection(workspace);
    connection.epoch = 5;
    connection.order = 7;
    connection.connected = true;
    connection.receive(message('reconcile', { epoch: 5 }));
    connection.receive(message('reconcile', { epoch: 4 }));
    assert.deepEqual(workspace.log, []);
    connection.receive(message('reconcile', { epoch: 6 }));
    assert.deepEqual([connection.epoch, connection.order, connection.connected], [6, 0, false]);
    assert.deepEqual(workspace.log.slice(0, 2), [['revalidate'], ['refresh', false]]);
    connection.receive(event(6, 1));
    assert.ok(workspace.log.some((entry) => entry[0] === 'apply'));
    await flush();
  });
});

describe('reconciling', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));

  async function tick(milliseconds) {
    mock.timers.tick(milliseconds);
    await flush();
  }

  test('an incomplete refresh and a failed confirmation are retried every 1400 ms until confirmed', async () => {
    const workspace = scriptedWorkspace();
    workspace.refreshAnswers = [false, true, true];
    const ready = [];
    host.on('realtime_ready', (args) => {
      ready.push(args.epoch);
      if (ready.length === 1) throw { code: 'gateway_unavailable' };
      return null;
    });
    const connection = new RealtimeConnection(workspace);
    connection.receive(message('reconcile', { epoch: 3 }));
    await flush();
    assert.deepEqual(ready, []);
    await tick(1399);
    assert.equal(workspace.log.filter((entry) => entry[0] === 'refresh').length, 1);
    await tick(1);
    assert.deepEqual(ready, [3]);
    await tick(1400);
    assert.deepEqual(ready, [3, 3]);
    await tick(7000);
    assert.deepEqual(ready, [3, 3], 'no retry after a confirmation');
    assert.deepEqual(workspace.log.filter((entry) => entry[0] === 'refresh'), [['refresh', false], ['refresh', false], ['refresh', false]]);
  });

  test('a stale epoch refused by the host ends the retries', async () => {
    const workspace = scriptedWorkspace();
    host.on('realtime_ready', () => {
      throw { code: 'realtime_scope_changed' };
    });
    const connection = new RealtimeConnection(workspace);
    connection.receive(message('reconcile', { epoch: 3 }));
    await flush();
    await tick(4200);
    assert.equal(host.callsOf('realtime_ready').length, 1);
  });

  test('a newer epoch or a closed workspace stops the loop of the old one', async () => {
    const workspace = scriptedWorkspace();
    workspace.refreshAnswers = [false];
    const connection = new RealtimeConnection(workspace);
    connection.receive(message('reconcile', { epoch: 3 }));
    await flush();
    connection.receive(message('reconcile', { epoch: 4 }));
    await flush();
    await tick(4200);
    assert.deepEqual(host.callsOf('realtime_ready').map((call) => call.args.epoch), [4]);

    workspace.refreshAnswers = [false];
    connection.receive(message('reconcile', { epoch: 5 }));
    await flush();
    workspace.current = false;
    await tick(4200);
    assert.deepEqual(host.callsOf('realtime_ready').map((call) => call.args.epoch), [4]);
  });
});

describe('events', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));

  test('ten events within 260 ms cause one periodic refresh; another type causes none', async () => {
    const workspace = scriptedWorkspace();
    const connection = new RealtimeConnection(workspace);
    connection.epoch = 1;
    for (let order = 1; order <= 10; order += 1) {
      connection.receive(event(1, order));
      mock.timers.tick(25);
    }
    // 250 ms after the first event: the refresh is due 260 ms after it.
    mock.timers.tick(9);
    assert.deepEqual(workspace.log.filter((entry) => entry[0] === 'refresh'), []);
    mock.timers.tick(1);
    assert.deepEqual(workspace.log.filter((entry) => entry[0] === 'refresh'), [['refresh', true]]);

    workspace.log.length = 0;
    connection.receive(event(1, 11, 'typing.started'));
    connection.receive(message('event', { epoch: 1, order: 12, event: { type: 'message.created', chat_id: 'bad id' } }));
    mock.timers.tick(520);
    assert.deepEqual(workspace.log, []);
  });

  test('each type reaches its place; message events of unknown chats still refresh', () => {
    const workspace = scriptedWorkspace();
    const connection = new RealtimeConnection(workspace);
    connection.epoch = 1;
    const feed = [
      ['conversation.removed', 'dch_1'],
      ['conversation.closed', 'dch_1'],
      ['conversation.closed', 'dch_unknown'],
      ['message.updated', 'dch_1'],
      ['message.deleted', 'dch_unknown'],
      ['receipt.updated', 'dch_1'],
    ];
    feed.forEach(([type, chatId], index) => connection.receive(event(1, index + 1, type, chatId)));
    assert.deepEqual(workspace.log, [
      ['remove', 'dch_1'],
      ['render'],
      ['closed', 'dch_1'],
      ['render'],
      ['render'],
      ['apply', 'dch_1', 'message.updated'],
      ['apply', 'dch_1', 'receipt.updated'],
    ]);
    mock.timers.tick(260);
    assert.deepEqual(workspace.log.at(-1), ['refresh', true]);
  });
});

describe('the command queue', () => {
  test('a replaced workspace stops before its successor starts, even while its start is held', async () => {
    host.handlers.delete('realtime_start');
    const first = scriptedWorkspace();
    const firstConnection = new RealtimeConnection(first);
    firstConnection.start();
    await flush();
    assert.deepEqual(host.keys(), ['realtime_start']);

    // The shell disposes the old workspace before it makes the new one.
    first.current = false;
    firstConnection.stop();
    const second = scriptedWorkspace();
    const secondConnection = new RealtimeConnection(second);
    secondConnection.start();
    await flush();
    assert.deepEqual(host.keys(), ['realtime_start'], 'nothing overtakes the held start');

    await host.answer('realtime_start');
    await flush();
    assert.deepEqual(host.keys(), ['realtime_start', 'realtime_stop', 'realtime_start']);
    assert.notEqual(host.calls[0].args.onEvent, host.calls[2].args.onEvent);
    await host.answer('realtime_start');
    await flush();
    assert.deepEqual(host.keys(), ['realtime_start', 'realtime_stop', 'realtime_start', 'native_set_context']);
  });

  test('the context follows its own start; a failed start leaves the workspace without realtime', async () => {
    const workspace = scriptedWorkspace();
    const connection = new RealtimeConnection(workspace);
    host.on('realtime_start', () => {
      throw { code: 'session_expired' };
    });
    await connection.start();
    await flush();
    assert.equal(connection.ipc, null);
    assert.equal(host.unregistered.length, 1);
    connection.context();
    await flush();
    assert.deepEqual(host.keys(), ['realtime_start']);
  });

  test('without channel support nothing is started', async () => {
    delete globalThis.__KIVRA_INTERNALS__.transformCallback;
    const connection = new RealtimeConnection(scriptedWorkspace());
    await connection.start();
    assert.deepEqual(host.keys(), []);
  });
});

describe('the desktop context', () => {
  const chat = { chat_id: 'dch_1', type: 'direct' };
  const cases = [
    { name: 'nothing selected', change: {}, width: 1080, want: { active_chat_id: null, voice_allowed: false } },
    { name: 'a chat shown in the two-pane layout', change: { selected: chat }, width: 1080, want: { active_chat_id: 'dch_1', voice_allowed: false } },
    { name: 'with its draft', change: { selected: chat, draft: true }, width: 1080, want: { active_chat_id: 'dch_1', voice_allowed: true } },
    { name: 'on the settings tab', change: { selected: chat, draft: true, tab: 'settings' }, width: 1080, want: { active_chat_id: null, voice_allowed: false } },
    { name: 'the list column shown in the one-pane layout', change: { selected: chat, draft: true }, width: 690, want: { active_chat_id: null, voice_allowed: false } },
    { name: 'the pane shown in the one-pane layout', change: { selected: chat, draft: true, mobileDetail: true }, width: 690, want: { active_chat_id: 'dch_1', voice_allowed: true } },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const { draft, ...fields } = c.change;
      const workspace = scriptedWorkspace(fields);
      if (draft) workspace.thread.drafts.set('dch_1', {});
      const context = desktopContext(workspace, c.width);
      assert.deepEqual(Object.keys(context), ['active_chat_id', 'voice_allowed', 'notifications_enabled', 'dialog_open']);
      assert.deepEqual({ active_chat_id: context.active_chat_id, voice_allowed: context.voice_allowed }, c.want);
    });
  }

  test('is sent once while unchanged, and again after a failed send', async () => {
    const workspace = scriptedWorkspace();
    const connection = new RealtimeConnection(workspace);
    await connection.start();
    await flush();
    connection.context();
    connection.context();
    await flush();
    assert.equal(host.callsOf('native_set_context').length, 1);
    workspace.dialogs.add({});
    host.on('native_set_context', () => {
      throw { code: 'local_window_required' };
    });
    connection.context();
    await flush();
    assert.deepEqual(host.callsOf('native_set_context')[1].args.context.dialog_open, true);
    host.on('native_set_context', () => null);
    connection.context();
    await flush();
    assert.equal(host.callsOf('native_set_context').length, 3);
  });
});

describe('notification clicks', () => {
  const click = (fields) => message('notification_open', { epoch: 2, chat_id: 'dch_1', message_id: 'msg_9', around_sequence: 40, ...fields });

  test('refresh, then select the chat and ask the gateway for the message context', async () => {
    const workspace = scriptedWorkspace();
    const connection = new RealtimeConnection(workspace);
    connection.epoch = 2;
    connection.receive(click());
    await flush();
    assert.deepEqual(workspace.log, [
      ['refresh', false],
      ['select', 'dch_1'],
      ['jump', 'dch_1', { chat_id: 'dch_1', message_id: 'msg_9', sequence: 40, reauthorize: true }],
    ]);
  });

  const nothing = [
    { name: 'a chat not in the list after the refresh', fields: { chat_id: 'dch_gone' } },
    { name: 'a secret chat', fields: { chat_id: 'sec_1' } },
    { name: 'an invalid message id', fields: { message_id: 'msg 9' } },
    { name: 'no sequence', fields: { around_sequence: 0 } },
    { name: 'another epoch', fields: { epoch: 1 } },
  ];
  for (const c of nothing) {
    test(`open nothing for ${c.name}`, async () => {
      const workspace = scriptedWorkspace();
      const connection = new RealtimeConnection(workspace);
      connection.epoch = 2;
      connection.receive(click(c.fields));
      await flush();
      assert.equal(workspace.log.filter((entry) => entry[0] === 'select' || entry[0] === 'jump').length, 0);
    });
  }

  test('open nothing when a new epoch began during the refresh', async () => {
    const workspace = scriptedWorkspace();
    const connection = new RealtimeConnection(workspace);
    connection.epoch = 2;
    connection.receive(click());
    connection.epoch = 3;
    await flush();
    assert.equal(workspace.log.filter((entry) => entry[0] === 'select').length, 0);
  });
});
