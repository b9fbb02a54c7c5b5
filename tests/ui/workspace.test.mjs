// The workspace's logic without a page: list order and paging, what a first page forgets, replies that
// arrive after a local change (of the list, the contacts or the consent), revalidation after a new
// realtime epoch, re-reading one chat, the people and avatar caches, the people search with its retry,
// and the request wrapper.
// The native host is scripted per operation; the conversation pane and the realtime client are
// stand-ins that record what the workspace asks of them.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { Workspace } from '../../ui/dist/messenger/workspace.js';
import { coveredByFirstPage, listCursor, sortByActivity } from '../../ui/dist/messenger/chat-paging.js';
import { conversationRecord, personRecord } from '../../ui/dist/messenger/model.js';
import { saveConsent } from '../../ui/dist/messenger/account.js';
import { copy } from '../../ui/dist/messenger/text.js';

const flush = () => new Promise((resolve) => setImmediate(resolve));

// Answers each gateway operation from a handler (args → reply or a promise of one); "hold" parks a call
// until the test releases it. Every call is recorded.
class Host {
  constructor() {
    this.calls = [];
    this.handlers = new Map();
    this.held = [];
    globalThis.__KIVRA_INTERNALS__ = {
      invoke: (command, args) => {
        const operation = args?.request?.operation;
        this.calls.push({ operation, request: args?.request });
        const handler = this.handlers.get(operation);
        if (handler === 'hold') return new Promise((resolve) => this.held.push({ operation, resolve }));
        return Promise.resolve(handler ? handler(args.request) : { status: 200, body: null });
      },
    };
  }

  on(operation, handler) {
    this.handlers.set(operation, handler);
  }

  requests(operation) {
    return this.calls.filter((call) => call.operation === operation).map((call) => call.request);
  }

  async release(operation, reply) {
    const index = this.held.findIndex((call) => call.operation === operation);
    assert.notEqual(index, -1, `no ${operation} is held`);
    this.held.splice(index, 1)[0].resolve(reply);
    await flush();
  }
}

const ok = (body) => ({ status: 200, body });

class StandInThread {
  constructor() {
    Object.assign(this, { chatId: '', drafts: new Map(), jumpTarget: '', prepending: false, log: [], compose: true });
  }
  select(chat) {
    this.chatId = chat.chat_id;
    this.log.push(['select', chat.chat_id]);
  }
  refresh() {
    return Promise.resolve(true);
  }
  forget(id) {
    this.log.push(['forget', id]);
    if (id === this.chatId) this.chatId = '';
  }
  invalidateHistory() {
    this.log.push(['invalidate']);
  }
  cancelRecording() {
    return false;
  }
  checkActiveRecording() {}
  canCompose() {
    return this.compose;
  }
  lastMessage() {
    return null;
  }
  render() {
    return null;
  }
  afterRender() {}
  dispose() {}
}

class StandInRealtime {
  connected = false;
  start() {}
  stop() {}
  context() {}
}

function makeWorkspace(accountId = 'usr_me') {
  const app = {
    t: copy('ru'),
    locale: 'ru',
    theme: 'light',
    offline: false,
    workspace: null,
    renders: 0,
    closed: [],
    render() {
      this.renders += 1;
    },
    closeWorkspace(notice) {
      this.closed.push(notice);
      const workspace = this.workspace;
      this.workspace = null;
      workspace?.dispose();
    },
    applyAppearance() {},
  };
  const workspace = new Workspace(app, { accountId, persistence: 'persistent' }, 'origin-test', { Thread: StandInThread, RealtimeConnection: StandInRealtime });
  app.workspace = workspace;
  return workspace;
}

const chat = (id, fields = {}) => ({ chat_id: id, type: 'group', name: `Группа ${id}`, ...fields });
const record = (id, fields) => conversationRecord(chat(id, fields));
const page = (chats, next = null) => ok({ conversations: chats, ...(next ? { next_before_created_at: next[0], next_before_conversation_id: next[1] } : {}) });
const ids = (workspace) => workspace.sortedChats().map((item) => item.chat_id);

let host;
beforeEach(() => {
  host = new Host();
});
afterEach(() => {
  delete globalThis.__KIVRA_INTERNALS__;
});

describe('list order', () => {
  test('newest activity first, comparing instants across offsets and text where a value does not parse', () => {
    const cases = [
      { name: 'offsets', chats: [record('a', { updated_at: '2030-01-01T10:30:00+02:00' }), record('b', { updated_at: '2030-01-01T09:00:00Z' })], order: ['b', 'a'] },
      { name: 'created when never updated', chats: [record('a', { created_at: '2030-01-02T00:00:00Z' }), record('b', { updated_at: '2030-01-01T00:00:00Z', created_at: '2030-01-03T00:00:00Z' })], order: ['a', 'b'] },
      { name: 'unparsable compared as text', chats: [record('a', { updated_at: 'вчера' }), record('b', { updated_at: 'сегодня' })], order: ['b', 'a'] },
      { name: 'missing times keep their place', chats: [record('a'), record('b')], order: ['a', 'b'] },
    ];
    for (const c of cases) assert.deepEqual(sortByActivity(c.chats).map((item) => item.chat_id), c.order, c.name);
  });

  test('a continuation needs both a time of at most 40 characters and a valid id', () => {
    const cases = [
      [{ next_before_created_at: '2030-01-01T00:00:00Z', next_before_conversation_id: 'grp_1' }, { before_created_at: '2030-01-01T00:00:00Z', before_conversation_id: 'grp_1' }],
      [{ next_before_created_at: '2030-01-01T00:00:00Z', next_before_conversation_id: 'grp 1' }, null],
      [{ next_before_created_at: '', next_before_conversation_id: 'grp_1' }, null],
      [{ next_before_created_at: 'x'.repeat(41), next_before_conversation_id: 'grp_1' }, null],
      [[], null],
    ];
    for (const [reply, expected] of cases) assert.deepEqual(listCursor(reply), expected);
  });

  test('a bounded first page covers only chats created strictly after its continuation', () => {
    const cursor = { before_created_at: '2030-01-02T00:00:00Z', before_conversation_id: 'x' };
    const cases = [
      [{ created_at: '2030-01-03T00:00:00Z' }, cursor, true],
      [{ created_at: '2030-01-02T00:00:00Z' }, cursor, false],
      [{ created_at: 'не дата' }, cursor, false],
      [{ created_at: 'не дата' }, null, true],
    ];
    for (const [fields, bound, covered] of cases) assert.equal(coveredByFirstPage(record('a', fields), bound), covered);
  });
});

describe('loading the list', () => {
  test('a complete first page forgets every chat it does not hold; a bounded one only newer chats', async () => {
    const workspace = makeWorkspace();
    host.on('conversations_list', () => page([chat('a', { created_at: '2030-01-05T00:00:00Z' }), chat('b', { created_at: '2030-01-04T00:00:00Z' }), chat('c', { created_at: '2030-01-01T00:00:00Z' }), chat('d', { created_at: 'когда-то' })]));
    await workspace.loadChats();
    host.on('conversations_list', () => page([chat('a', { created_at: '2030-01-05T00:00:00Z' })], ['2030-01-03T00:00:00Z', 'a']));
    await workspace.loadChats();
    assert.deepEqual([...workspace.chats.keys()].sort(), ['a', 'c', 'd']);
    assert.deepEqual(workspace.thread.log, [['forget', 'b']]);
    host.on('conversations_list', () => page([chat('c')]));
    await workspace.loadChats();
    assert.deepEqual([...workspace.chats.keys()], ['c']);
  });

  test('duplicates and invalid records in a page: the last copy wins, the rest is dropped', async () => {
    const workspace = makeWorkspace();
    host.on('conversations_list', () => page([chat('a', { name: 'первая' }), { chat_id: 'a b', type: 'group' }, { chat_id: 'x', type: 'club' }, null, chat('a', { name: 'вторая' })]));
    assert.equal(await workspace.loadChats(), true);
    assert.deepEqual([...workspace.chats.values()].map((item) => [item.chat_id, item.name]), [['a', 'вторая']]);
  });

  test('after a further page, first-page refreshes keep the deeper continuation', async () => {
    const workspace = makeWorkspace();
    host.on('conversations_list', ({ query }) =>
      query.before_created_at ? page([chat('b', { created_at: '2030-01-02T00:00:00Z' })], ['2030-01-02T00:00:00Z', 'b']) : page([chat('a', { created_at: '2030-01-03T00:00:00Z' })], ['2030-01-03T00:00:00Z', 'a']),
    );
    await workspace.loadChats();
    await workspace.loadChats(true);
    await workspace.loadChats();
    assert.deepEqual(workspace.cursor, { before_created_at: '2030-01-02T00:00:00Z', before_conversation_id: 'b' });
    assert.deepEqual(host.requests('conversations_list')[1].query, { limit: 40, before_created_at: '2030-01-03T00:00:00Z', before_conversation_id: 'a' });
  });

  test('a further page whose continuation repeats the one used ends the paging', async () => {
    const workspace = makeWorkspace();
    host.on('conversations_list', () => page([chat('a', { created_at: '2030-01-03T00:00:00Z' })], ['2030-01-03T00:00:00Z', 'a']));
    await workspace.loadChats();
    await workspace.loadChats(true);
    assert.equal(workspace.cursor, null);
    assert.equal(await workspace.loadChats(true), false);
    assert.equal(host.requests('conversations_list').length, 2);
  });

  const changes = [
    ['a chat added', (workspace) => workspace.addChat(record('new'))],
    ['a chat removed', (workspace) => workspace.removeChat('a')],
    ['a chat closed', (workspace) => workspace.markClosed(record('a'))],
    ['membership revalidated', (workspace) => workspace.revalidateMembership()],
  ];
  for (const [name, change] of changes) {
    test(`a list reply that arrives after ${name} is discarded and the refresh is incomplete`, async () => {
      const workspace = makeWorkspace();
      host.on('conversations_list', () => page([chat('a')]));
      host.on('contacts_list', () => ok({ contacts: [] }));
      assert.equal(await workspace.refresh(), true);
      host.on('conversations_list', 'hold');
      const refreshing = workspace.refresh();
      await flush();
      change(workspace);
      await host.release('conversations_list', page([chat('stale')]));
      assert.equal(await refreshing, false);
      assert.equal(workspace.chats.has('stale'), false);
    });
  }

  test('one refresh at a time: a second caller shares it', async () => {
    const workspace = makeWorkspace();
    host.on('conversations_list', 'hold');
    const first = workspace.refresh();
    const second = workspace.refresh(true);
    assert.equal(first, second);
    await flush();
    assert.equal(host.requests('conversations_list').length, 1);
    await host.release('conversations_list', page([]));
    assert.equal(await first, true);
    assert.ok(workspace.lastRefresh > 0);
  });
});

describe('contacts', () => {
  const changes = [
    { name: 'added', change: (workspace) => workspace.addContact(personRecord({ user_id: 'usr_new' })), kept: ['usr_old', 'usr_new'] },
    { name: 'removed', change: (workspace) => workspace.removeContact('usr_old'), kept: [] },
  ];
  for (const c of changes) {
    test(`a contacts reply started before a contact was ${c.name} leaves that change in place`, async () => {
      const workspace = makeWorkspace();
      host.on('contacts_list', () => ok({ contacts: [{ user_id: 'usr_old' }] }));
      assert.equal(await workspace.loadContacts(), true);
      host.on('contacts_list', 'hold');
      const loading = workspace.loadContacts();
      await flush();
      c.change(workspace);
      await host.release('contacts_list', ok({ contacts: [{ user_id: 'usr_old' }] }));
      assert.equal(await loading, false);
      assert.deepEqual([...workspace.contacts.keys()], c.kept);
    });
  }
});

describe('discovery consent', () => {
  test('entering the settings again while the consent loads sends no second request', async () => {
    const workspace = makeWorkspace();
    host.on('discovery_consent_get', 'hold');
    workspace.changeTab('settings');
    workspace.changeTab('chats');
    workspace.changeTab('settings');
    await flush();
    assert.equal(host.requests('discovery_consent_get').length, 1);
    await host.release('discovery_consent_get', ok({ email: true, phone: 'true' }));
    assert.deepEqual(workspace.settings.consent, { email: true, phone: false });
  });

  test('a consent load answered after a save does not undo what the save stored', async () => {
    // The page's form stands in as the names of its ticked boxes.
    const PageFormData = globalThis.FormData;
    globalThis.FormData = class {
      constructor(node) {
        this.ticked = node.ticked;
      }
      has(name) {
        return this.ticked.includes(name);
      }
    };
    try {
      const workspace = makeWorkspace();
      host.on('discovery_consent_get', 'hold');
      const loading = workspace.loadConsent();
      await flush();
      host.on('discovery_consent_update', () => ok({ email: false, phone: true }));
      await saveConsent(workspace, { ticked: ['phone'] });
      assert.deepEqual(workspace.settings.consent, { email: false, phone: true });
      await host.release('discovery_consent_get', ok({ email: true, phone: false }));
      await loading;
      assert.deepEqual(workspace.settings.consent, { email: false, phone: true });
      assert.equal(workspace.settings.consentFeedback, 'saved');
    } finally {
      globalThis.FormData = PageFormData;
    }
  });
});

describe('revalidation after a new epoch', () => {
  async function shown(workspace, fields) {
    host.on('conversations_list', () => page([chat('sel', fields)]));
    await workspace.loadChats();
    workspace.selectChat(workspace.chats.get('sel'));
    workspace.revalidateMembership();
    assert.equal(workspace.chats.size, 0);
    assert.deepEqual(workspace.thread.log.at(-1), ['invalidate']);
  }

  test('the shown chat missing from the next page is re-read before the refresh counts as complete', async () => {
    const workspace = makeWorkspace();
    await shown(workspace, { created_at: '2030-01-01T00:00:00Z', name: 'старое' });
    host.on('contacts_list', () => ok([]));
    host.on('conversations_list', ({ query }) => (query.before_conversation_id === 'se' ? page([chat('sel', { created_at: '2030-01-01T00:00:00Z', name: 'новое' })]) : page([chat('other')], ['2030-01-02T00:00:00Z', 'other'])));
    assert.equal(await workspace.refresh(), true);
    assert.equal(workspace.revalidating, false);
    assert.equal(workspace.chats.get('sel').name, 'новое');
    assert.deepEqual(host.requests('conversations_list').slice(-2).map((request) => request.query.before_conversation_id), [undefined, 'se']);
  });

  for (const status of [403, 404]) {
    test(`a shown chat the gateway refuses with ${status} is forgotten`, async () => {
      const workspace = makeWorkspace();
      await shown(workspace, {});
      host.on('conversations_list', () => page([]));
      host.on('message_list', () => ({ status, body: { error: 'membership_required' } }));
      assert.equal(await workspace.loadChats(), true);
      assert.equal(workspace.chats.has('sel'), false);
      assert.equal(workspace.thread.chatId, '');
    });
  }

  test('any other failure ends the load as a failure and keeps the revalidation pending', async () => {
    const workspace = makeWorkspace();
    await shown(workspace, {});
    host.on('conversations_list', () => page([]));
    host.on('message_list', () => ({ status: 503, body: { error: 'service_unavailable' } }));
    host.on('contacts_list', () => ok([]));
    assert.equal(await workspace.refresh(), false);
    assert.equal(workspace.revalidating, true);
    assert.equal(workspace.listError, 'offline');
  });
});

describe('re-reading one chat', () => {
  test('a one-character id goes straight to the access probe and yields an unverified copy', async () => {
    const workspace = makeWorkspace();
    const result = await workspace.verifyExisting(record('g', { created_at: '2030-01-01T00:00:00Z', owner_user_id: 'usr_me', memberships: [{ user_id: 'usr_me' }] }));
    assert.deepEqual(host.calls.map((call) => call.operation), ['message_list']);
    assert.deepEqual(host.requests('message_list')[0], { operation: 'message_list', params: { chat_id: 'g' }, query: { limit: 1 } });
    assert.deepEqual([result.lifecycle_state, result.owner_user_id, result.memberships], ['unverified', '', []]);
  });

  test('the exact cursor starts the page at the chat', async () => {
    const workspace = makeWorkspace();
    host.on('conversations_list', () => page([chat('grp_1', { created_at: '2030-01-01T00:00:00Z', memberships: [{ user_id: 'usr_me', role: 'admin' }] })]));
    const result = await workspace.verifyExisting(record('grp_1', { created_at: '2030-01-01T00:00:00Z' }));
    assert.deepEqual(host.requests('conversations_list')[0].query, { limit: 40, before_created_at: '2030-01-01T00:00:00Z', before_conversation_id: 'grp_' });
    assert.deepEqual(result.memberships, [{ user_id: 'usr_me', role: 'admin' }]);
  });

  const failures = [
    { name: 'the list moved past the chat', next: ['2029-12-01T00:00:00Z', 'z'], roster: false, code: 'forbidden', status: 403 },
    { name: 'the list ended', next: null, roster: false, code: 'forbidden', status: 403 },
    { name: 'a roster walk whose cursor repeats', next: ['2030-06-01T00:00:00Z', 'z'], roster: true, code: 'invalid_gateway_response', status: 0 },
  ];
  for (const c of failures) {
    test(`fails when ${c.name}`, async () => {
      const workspace = makeWorkspace();
      host.on('conversations_list', () => page([chat('other')], c.next));
      await assert.rejects(workspace.verifyExisting(record('grp_1', c.roster ? {} : { created_at: '2030-01-01T00:00:00Z' }), { requireRoster: c.roster }), { code: c.code, status: c.status });
    });
  }
});

describe('people and avatars', () => {
  test('the people cache keeps the 180 most recently remembered', () => {
    const workspace = makeWorkspace();
    for (let index = 0; index <= 180; index += 1) {
      workspace.rememberPerson(personRecord({ user_id: `usr_${index}` }));
      if (index === 179) workspace.rememberPerson(personRecord({ user_id: 'usr_0' }));
    }
    assert.equal(workspace.people.size, 180);
    assert.ok(workspace.people.has('usr_0'));
    assert.ok(!workspace.people.has('usr_1'));
  });

  test('avatar URLs: the oldest is dropped and revoked past 55, a replaced one is revoked, and all are revoked on dispose', async () => {
    const revoked = [];
    const revoke = URL.revokeObjectURL;
    URL.revokeObjectURL = (url) => {
      revoked.push(url);
      revoke(url);
    };
    try {
      const workspace = makeWorkspace();
      host.on('profile_avatar', () => ok({ bytes_base64: 'iVBORw0KGgo=', content_type: 'image/png' }));
      const people = Array.from({ length: 56 }, (_, index) => personRecord({ user_id: `usr_${index}`, avatar_url: 'x' }));
      for (const person of people) await workspace.loadAvatar(person);
      assert.equal(workspace.avatars.size, 55);
      assert.equal(revoked.length, 1);
      assert.ok(!workspace.avatars.has('usr_0'));
      const before = workspace.avatars.get('usr_5');
      await workspace.loadAvatar(people[5], true);
      assert.ok(revoked.includes(before));
      workspace.dispose();
      assert.equal(revoked.length, 57);
    } finally {
      URL.revokeObjectURL = revoke;
    }
  });

  test('an avatar that is not a JPEG, PNG or WebP picture, or is too large, is ignored', async () => {
    const workspace = makeWorkspace();
    const replies = [
      { bytes_base64: 'R0lGODlh', content_type: 'image/gif' },
      { bytes_base64: 'JVBERi0=', content_type: 'application/pdf' },
      { bytes_base64: 'A'.repeat(34952540), content_type: 'image/png' },
    ];
    for (const [index, body] of replies.entries()) {
      host.on('profile_avatar', () => ok(body));
      await workspace.loadAvatar(personRecord({ user_id: `usr_${index}`, avatar_url: 'x' }));
    }
    assert.equal(workspace.avatars.size, 0);
  });

  test('the people list fetches the avatars of the contacts while no people query is typed, else of the results', async () => {
    const cases = [
      { name: 'contacts tab, nothing typed', tab: 'contacts', query: '', fetched: ['usr_c1', 'usr_c2'] },
      { name: 'contacts tab, spaces typed', tab: 'contacts', query: '  ', fetched: ['usr_c1', 'usr_c2'] },
      { name: 'a people query on the chats tab', tab: 'chats', query: 'анна', fetched: ['usr_r1'] },
    ];
    for (const c of cases) {
      host = new Host();
      host.on('profile_avatar', 'hold');
      const workspace = makeWorkspace();
      for (const id of ['usr_c1', 'usr_c2']) workspace.contacts.set(id, personRecord({ user_id: id, avatar_url: 'x' }));
      workspace.tab = c.tab;
      workspace.search = { mode: 'people', query: c.query, results: [personRecord({ user_id: 'usr_r1', avatar_url: 'x' })], loading: false, error: '', cursor: '' };
      workspace.loadVisiblePeople();
      await flush();
      assert.deepEqual(host.requests('profile_avatar').map((request) => request.params.user_id), c.fetched, c.name);
    }
  });

  test('at most 3 profile loads run at once; further asks are skipped, not queued', async () => {
    const workspace = makeWorkspace();
    host.on('profile_public', 'hold');
    for (const id of ['usr_1', 'usr_2', 'usr_3', 'usr_4', 'usr_1']) workspace.loadPerson(id);
    await flush();
    assert.deepEqual(host.requests('profile_public').map((request) => request.params.user_id), ['usr_1', 'usr_2', 'usr_3']);
    await host.release('profile_public', ok({ user_id: 'usr_other', display_name: 'Чужой' }));
    assert.equal(workspace.person('usr_1')?.display_name, 'Чужой', 'a public profile is filed under the id asked for');
  });
});

describe('people search', () => {
  const queries = [
    { query: 'анна', exact: false },
    { query: 'usr_anna', exact: true },
    { query: 'anna@example.org', exact: true },
    { query: '+7 (999) 123-45-67', exact: true },
  ];
  for (const c of queries) {
    test(`"${c.query}" is ${c.exact ? 'exact: one request without mode' : 'retried once without mode when its first page is empty'}`, async () => {
      const workspace = makeWorkspace();
      host.on('people_search', () => ok({ results: [] }));
      const found = await workspace.findPeople(c.query, '', () => true);
      assert.deepEqual(found, { people: [], cursor: '' });
      const bodies = host.requests('people_search').map((request) => request.body);
      const expected = c.exact ? [{ q: c.query, limit: 30 }] : [{ q: c.query, limit: 30, mode: 'display_name' }, { q: c.query, limit: 30 }];
      assert.deepEqual(bodies, expected);
    });
  }

  test('a further page is not retried; an inactive asker gets nothing', async () => {
    const workspace = makeWorkspace();
    host.on('people_search', () => ok({ results: [], next_cursor: ` ${'c'.repeat(1100)} ` }));
    await workspace.findPeople('анна', 'cur', () => true);
    assert.equal(host.requests('people_search').length, 1);
    assert.equal(await workspace.findPeople('анна', 'cur', () => false), null);
  });

  test('a one-character query or the local mode sends nothing; further pages drop repeated people', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const workspace = makeWorkspace();
    workspace.updateSearch('people', 'а');
    workspace.updateSearch('local', 'анна');
    t.mock.timers.tick(1000);
    assert.equal(host.calls.length, 0);
    host.on('people_search', ({ body }) => ok({ results: body.cursor ? [{ user_id: 'usr_b' }, { user_id: 'usr_c' }] : [{ user_id: 'usr_a' }, { user_id: 'usr_b' }], next_cursor: body.cursor ? '' : 'next' }));
    workspace.updateSearch('people', 'анна');
    t.mock.timers.tick(274);
    assert.equal(host.calls.length, 0);
    t.mock.timers.tick(1);
    await flush();
    workspace.morePeople();
    await flush();
    assert.deepEqual(workspace.search.results.map((person) => person.user_id), ['usr_a', 'usr_b', 'usr_c']);
    assert.equal(workspace.search.cursor, '');
  });

  test('a reply for a search that was replaced meanwhile is dropped', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const workspace = makeWorkspace();
    host.on('conversations_search', 'hold');
    workspace.updateSearch('group', 'клуб');
    t.mock.timers.tick(275);
    workspace.updateSearch('channel', 'новости');
    await host.release('conversations_search', ok({ results: [chat('grp_1')] }));
    assert.deepEqual([workspace.search.mode, workspace.search.results], ['channel', []]);
  });
});

describe('the request wrapper', () => {
  test('a 401 closes the workspace once with sessionEnded; later requests fail with workspace_closed', async () => {
    const workspace = makeWorkspace();
    host.on('contacts_list', () => ({ status: 401, body: { error: 'unauthorized' } }));
    host.on('conversations_list', () => ({ status: 403, body: { error: 'session_expired' } }));
    const results = await Promise.allSettled([workspace.request('contacts_list'), workspace.request('conversations_list')]);
    assert.deepEqual(results.map((result) => result.reason.code), ['unauthorized', 'session_expired']);
    assert.deepEqual(workspace.app.closed, ['sessionEnded']);
    await assert.rejects(workspace.request('contacts_list'), { code: 'workspace_closed' });
    assert.equal(host.requests('contacts_list').length, 1);
  });

  test('a reply that arrives after the workspace closed fails with workspace_closed and changes nothing', async () => {
    const workspace = makeWorkspace();
    host.on('conversations_list', 'hold');
    const loading = workspace.loadChats();
    await flush();
    workspace.app.closeWorkspace();
    await host.release('conversations_list', page([chat('late')]));
    assert.equal(await loading, false);
    assert.equal(workspace.chats.size, 0);
    assert.equal(workspace.listError, '');
  });
});
