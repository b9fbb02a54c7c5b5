// A randomized test of the conversation thread's message window. A scripted service holds a chat of a
// few hundred messages; random steps page back, load the newest page (periodic or not), jump, search,
// drop every window, send, create, edit and delete messages, deliver the resulting realtime events in
// order, and take the service's copy for a waiting request or answer one, in any order and at any
// time. After every step what the window holds must be ordered without duplicates, contiguous, within
// the 240-message cap, each message as the service has it (or with its change still on the way), and
// the window's paging position must reach the messages below what it holds. When everything is
// delivered, a load of the newest page must bring the window to the service's newest messages.
//
// The run is bounded for CI: a fixed seed and number of runs. THREAD_WINDOW_SEED and THREAD_WINDOW_RUNS
// explore further locally; a failure prints the seed and the shrunk steps to replay.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, mock, test } from 'node:test';
import fc from 'fast-check';
import { NodeHost, flush } from './support/node-host.mjs';
import { accountId, chatRecord, scriptedWorkspace } from './support/thread-fixture.mjs';

const cap = 240;
const chatId = 'dch_1';
const words = ['alpha', 'beta', 'gamma'];

let host;
beforeEach(() => {
  host = new NodeHost();
  mock.timers.enable({ apis: ['setTimeout'] });
});
afterEach(() => {
  mock.timers.reset();
  host.uninstall();
});

const copy = (value) => structuredClone(value);

// The service's side of one chat: messages with sequences 1..n in order, and the realtime events of
// every change, delivered to the page in the order they were made.
class Service {
  constructor(count) {
    this.messages = [];
    this.events = [];
    this.clock = 0;
    for (let index = 0; index < count; index += 1) this.messages.push(this.make(words[index % words.length]));
  }

  time() {
    this.clock += 1;
    return new Date(Date.UTC(2030, 0, 1) + this.clock * 1000).toISOString();
  }

  make(word, sender = 'usr_peer') {
    const sequence = this.messages.length + 1;
    const at = this.time();
    return { message_id: `msg_${sequence}`, chat_id: chatId, sender_user_id: sender, sequence, body: `m${sequence} ${word}`, created_at: at, updated_at: at, edit_version: 0, deleted: false };
  }

  create(word, sender) {
    const message = this.make(word, sender);
    this.messages.push(message);
    this.events.push({ type: 'message.created', ...copy(message) });
    return copy(message);
  }

  edit(at, word) {
    const message = this.messages[at % this.messages.length];
    if (!message || message.deleted) return;
    message.edit_version += 1;
    message.body = `m${message.sequence} ${word} v${message.edit_version}`;
    message.updated_at = this.time();
    this.events.push({ type: 'message.updated', ...copy(message) });
  }

  remove(at) {
    const message = this.messages[at % this.messages.length];
    if (!message || message.deleted) return;
    message.deleted = true;
    message.body = '';
    message.updated_at = this.time();
    this.events.push({ type: 'message.deleted', chat_id: chatId, message_id: message.message_id, sequence: message.sequence });
  }

  pending(messageId) {
    return this.events.some((event) => event.message_id === messageId);
  }

  // The body of a reply to a request, as the service would answer it now.
  reply(request) {
    const query = request.query ?? {};
    switch (request.operation) {
      case 'message_list': {
        const below = query.before_sequence ?? Infinity;
        return { messages: copy(this.messages.filter((message) => message.sequence < below).slice(-query.limit)) };
      }
      case 'message_context': {
        const index = this.messages.findIndex((message) => message.sequence === query.around_sequence);
        if (index < 0) return { messages: [] };
        return { messages: copy(this.messages.slice(Math.max(0, index - query.before), index + query.after + 1)) };
      }
      case 'message_search': {
        const found = this.messages.filter((message) => !message.deleted && message.body.includes(query.q)).reverse();
        const hits = found.slice(query.offset, query.offset + query.limit).map((message) => ({
          chat_id: chatId,
          message_id: message.message_id,
          sequence: message.sequence,
          snippet: message.body,
        }));
        return { hits, estimated_total_hits: found.length };
      }
      case 'receipts_summary':
        return { participants: [] };
      case 'message_send':
        return this.create(request.body.body.split(' ').at(-1), accountId);
      default:
        throw new Error(`unexpected ${request.operation}`);
    }
  }
}

// Takes the service's copy for a waiting request now (it is answered later, maybe after more changes).
function snap(service, call) {
  if (!('reply' in call)) call.reply = { status: 200, body: service.reply(call.args.request) };
}

function settle(call, failed) {
  host.waiting.splice(host.waiting.indexOf(call), 1);
  call.resolve(failed ? { status: 500, body: { error: 'service_unavailable' } } : call.reply);
}

function checkWindow(service, state, label) {
  if (!state) return;
  const held = state.messages;
  assert.ok(held.length <= cap, `${label}: ${held.length} held`);
  for (let index = 0; index < held.length; index += 1) {
    const message = held[index];
    if (index > 0) assert.equal(message.sequence, held[index - 1].sequence + 1, `${label}: ${held[index - 1].sequence} then ${message.sequence}`);
    const truth = service.messages[message.sequence - 1];
    assert.equal(message.message_id, truth?.message_id, `${label}: sequence ${message.sequence}`);
    if (!service.pending(message.message_id)) {
      assert.deepEqual(
        [message.deleted, message.deleted ? '' : message.body, message.deleted ? 0 : message.edit_version],
        [truth.deleted, truth.deleted ? '' : truth.body, truth.deleted ? 0 : truth.edit_version],
        `${label}: ${message.message_id} differs from the service`,
      );
    }
  }
  if (state.loaded && held.length > 0) {
    // Older pages continue right below what is held, until the first message is held.
    assert.equal(state.before, held[0].sequence, `${label}: paging position`);
    if (held[0].sequence > 1) assert.equal(state.end, false, `${label}: ended above the first message`);
  }
}

const step = fc.oneof(
  { weight: 3, arbitrary: fc.record({ kind: fc.constant('newest'), periodic: fc.boolean() }) },
  { weight: 4, arbitrary: fc.record({ kind: fc.constant('older') }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant('jump'), at: fc.nat(), reauthorize: fc.boolean() }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant('invalidate') }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant('search'), word: fc.constantFrom(...words, ''), open: fc.boolean() }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant('searchWait') }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant('moreHits') }) },
  { weight: 5, arbitrary: fc.record({ kind: fc.constant('create'), word: fc.constantFrom(...words), count: fc.integer({ min: 1, max: 30 }) }) },
  { weight: 2, arbitrary: fc.record({ kind: fc.constant('send'), word: fc.constantFrom(...words) }) },
  { weight: 2, arbitrary: fc.record({ kind: fc.constant('edit'), at: fc.nat(), word: fc.constantFrom(...words) }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant('delete'), at: fc.nat() }) },
  { weight: 6, arbitrary: fc.record({ kind: fc.constant('event'), count: fc.integer({ min: 1, max: 40 }) }) },
  { weight: 4, arbitrary: fc.record({ kind: fc.constant('snap'), pick: fc.nat() }) },
  { weight: 8, arbitrary: fc.record({ kind: fc.constant('answer'), pick: fc.nat(), failed: fc.integer({ min: 0, max: 9 }).map((value) => value === 0) }) },
);

async function run(count, steps) {
  const service = new Service(count);
  const workspace = scriptedWorkspace([chatRecord({ chat_id: chatId })]);
  const thread = workspace.thread;
  thread.chatId = chatId;
  // The pane of the shown chat makes its window when it is drawn.
  thread.state(chatId);
  const chat = () => workspace.chats.get(chatId);
  const window = () => thread.windows.get(chatId);
  const deliver = (limit) => {
    for (let index = 0; index < limit && service.events.length > 0; index += 1) thread.applyRealtime(chat(), service.events.shift());
  };

  for (const [index, action] of steps.entries()) {
    switch (action.kind) {
      case 'newest':
        thread.refresh(chat(), action.periodic);
        break;
      case 'older':
        if (window()) thread.load(chat(), window(), true);
        break;
      case 'jump': {
        const sequence = 1 + (action.at % service.messages.length || 0);
        if (service.messages.length > 0) thread.jumpTo(chat(), { message_id: `msg_${sequence}`, sequence, reauthorize: action.reauthorize });
        break;
      }
      case 'invalidate':
        // A new realtime epoch drops every window; the render that follows makes the shown chat's again.
        thread.invalidateHistory();
        thread.state(chatId);
        break;
      case 'search':
        thread.setSearch(chat(), action.word, action.open);
        break;
      case 'searchWait':
        mock.timers.tick(275);
        break;
      case 'moreHits':
        if (window()?.searchMore) thread.searchMessages(chat(), window(), true);
        break;
      case 'create':
        for (let made = 0; made < action.count; made += 1) service.create(action.word);
        break;
      case 'send': {
        const draft = thread.draft(chatId);
        if (!draft.sending) {
          draft.body = `sent ${action.word}`;
          thread.send(chat(), draft);
        }
        break;
      }
      case 'edit':
        service.edit(action.at, action.word);
        break;
      case 'delete':
        service.remove(action.at);
        break;
      case 'event':
        deliver(action.count);
        break;
      case 'snap':
      case 'answer': {
        if (host.waiting.length === 0) break;
        const call = host.waiting[action.pick % host.waiting.length];
        snap(service, call);
        if (action.kind === 'answer') settle(call, action.failed);
        break;
      }
    }
    await flush();
    checkWindow(service, window(), `step ${index} (${action.kind})`);
  }

  // Everything delivered and answered, a load of the newest page shows the service's newest messages.
  const drain = async () => {
    for (let rounds = 0; rounds < 100 && (service.events.length > 0 || host.waiting.length > 0); rounds += 1) {
      deliver(Infinity);
      mock.timers.tick(275);
      for (const call of [...host.waiting]) {
        snap(service, call);
        settle(call, false);
      }
      await flush();
      checkWindow(service, window(), 'draining');
    }
    assert.equal(host.waiting.length + service.events.length, 0, 'nothing left waiting');
  };
  await drain();
  const loaded = thread.refresh(chat());
  await drain();
  assert.equal(await loaded, true, 'the newest page loads');
  const state = window();
  checkWindow(service, state, 'at the end');
  assert.equal(state.loading, false);
  assert.equal(state.current, true);
  assert.equal(state.messages.at(-1)?.sequence ?? 0, service.messages.length, 'the newest message is held');
  if (state.finding) assert.equal(state.searchBusy, false, 'the search has ended');
  for (const hit of state.searchHits) {
    assert.ok(service.messages[hit.sequence - 1].body.includes(state.search.trim()), `hit ${hit.message_id} still matches`);
  }
}

test('the message window stays contiguous, ordered, capped and true to the service in every interleaving', async () => {
  const seed = Number(process.env.THREAD_WINDOW_SEED ?? 20261214);
  const numRuns = Number(process.env.THREAD_WINDOW_RUNS ?? 150);
  await fc.assert(
    fc.asyncProperty(fc.integer({ min: 150, max: 320 }), fc.array(step, { minLength: 1, maxLength: 200, size: 'max' }), (count, steps) => {
      // Each run starts from a fresh host and clock.
      host.uninstall();
      host = new NodeHost();
      mock.timers.reset();
      mock.timers.enable({ apis: ['setTimeout'] });
      return run(count, steps);
    }),
    { seed, numRuns, includeErrorInReport: true },
  );
});
