// The application shell's state guards, without a page: when a health check re-reads the workspace,
// that checks and restores never overlap, and that a reply arriving after its state was replaced
// changes nothing. Rendering is counted, not performed.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { DesktopApp, needsRefresh } from '../../ui/dist/messenger/app.js';

// A scripted host: every command waits until the test answers it.
class Host {
  constructor() {
    this.pending = [];
    globalThis.__KIVRA_INTERNALS__ = {
      invoke: (command, args) =>
        new Promise((resolve, reject) => {
          this.pending.push({ command, operation: args?.request?.operation, args, resolve, reject });
        }),
    };
  }

  names() {
    return this.pending.map((call) => call.operation ?? call.command);
  }

  // Answers the oldest waiting call of that name.
  answer(name, outcome) {
    const index = this.pending.findIndex((call) => (call.operation ?? call.command) === name);
    assert.notEqual(index, -1, `no ${name} is waiting (waiting: ${this.names()})`);
    const [call] = this.pending.splice(index, 1);
    if ('fail' in outcome) call.reject(outcome.fail);
    else call.resolve(outcome.reply);
    return flush();
  }
}

const flush = () => new Promise((resolve) => setImmediate(resolve));
const ok = { reply: { status: 200, body: { status: 'ok' } } };

class FakeWorkspace {
  static made = [];

  constructor(app, session, realm) {
    Object.assign(this, { app, session, realm, refreshes: [], disposed: false, initialized: false });
    this.lastRefresh = Date.now();
    this.realtime = { connected: true, context() {} };
    FakeWorkspace.made.push(this);
  }

  initialize() {
    this.initialized = true;
  }

  dispose() {
    this.disposed = true;
    this.wasCurrentWhileDisposing = this.app.workspace === this;
  }

  refresh(periodic) {
    this.refreshes.push(periodic);
    return Promise.resolve(true);
  }
}

function makeApp({ configured = true, realm = 'origin-a' } = {}) {
  const attributes = { 'data-theme': 'light', lang: 'ru' };
  const root = { ownerDocument: { documentElement: { getAttribute: (name) => attributes[name] ?? null, setAttribute: (name, value) => (attributes[name] = value) } } };
  const app = new DesktopApp(root, { Workspace: FakeWorkspace });
  app.renders = 0;
  app.render = () => {
    app.renders += 1;
  };
  app.configured = configured;
  app.realm = realm;
  app.attributes = attributes;
  return app;
}

let host;
beforeEach(() => {
  host = new Host();
  FakeWorkspace.made = [];
});
afterEach(() => {
  delete globalThis.__KIVRA_INTERNALS__;
});

describe('when a successful health check re-reads the workspace', () => {
  const now = 1_000_000;
  const cases = [
    { name: 'nothing due', force: false, wasOffline: false, connected: true, age: 89999, due: false },
    { name: 'forced', force: true, wasOffline: false, connected: true, age: 0, due: true },
    { name: 'back from offline', force: false, wasOffline: true, connected: true, age: 0, due: true },
    { name: 'realtime not connected', force: false, wasOffline: false, connected: false, age: 0, due: true },
    { name: 'catch-up interval reached', force: false, wasOffline: false, connected: true, age: 90000, due: true },
    { name: 'never refreshed', force: false, wasOffline: false, connected: true, age: now, due: true },
  ];
  for (const c of cases) {
    test(c.name, () => {
      assert.equal(needsRefresh({ force: c.force, wasOffline: c.wasOffline, connected: c.connected, lastRefresh: now - c.age, now }), c.due);
    });
  }

  test('the health check applies the rule to the open workspace, as a periodic refresh', async () => {
    const app = makeApp();
    const workspace = app.openWorkspace({ accountId: 'usr_1', persistence: 'persistent' });
    workspace.lastRefresh = Date.now() - 1000;
    const first = app.refreshConnection(false);
    await host.answer('health', ok);
    await first;
    assert.deepEqual(workspace.refreshes, []);
    workspace.lastRefresh = Date.now() - 90000;
    const second = app.refreshConnection(false);
    await host.answer('health', ok);
    await second;
    assert.deepEqual(workspace.refreshes, [true]);
  });
});

describe('health checks', () => {
  test('none at all while the gateway is not configured', async () => {
    const app = makeApp({ configured: false });
    await app.refreshConnection(true);
    assert.deepEqual(host.names(), []);
  });

  test('a check asked for while one runs is dropped, forced or not', async () => {
    const app = makeApp();
    const running = app.refreshConnection(false);
    app.refreshConnection(true);
    app.refreshConnection(false);
    await flush();
    assert.deepEqual(host.names(), ['health']);
    await host.answer('health', ok);
    await running;
    app.refreshConnection(true);
    await flush();
    assert.deepEqual(host.names(), ['health']);
  });

  test('renders only when the offline state changes; coming back online tries a restore', async () => {
    const app = makeApp();
    const check = async (outcome, expected) => {
      const running = app.refreshConnection(false);
      await host.answer('health', outcome);
      if (expected.restores) await host.answer('restore_session', { reply: null });
      await running;
      assert.deepEqual([app.offline, app.renders], [expected.offline, expected.renders]);
    };
    await check({ fail: { code: 'gateway_unreachable' } }, { offline: true, renders: 1 });
    await check({ reply: { status: 503, body: { error: 'service_unavailable' } } }, { offline: true, renders: 1 });
    await check(ok, { offline: false, renders: 2, restores: true });
    await check(ok, { offline: false, renders: 2 });
    assert.deepEqual(host.names(), []);
  });
});

describe('restoring a remembered session', () => {
  const remembered = (realm) => ({ reply: { gateway_configured: true, realm, session: { account_id: 'usr_1', persistence: 'persistent' } } });

  test('is not tried unless configured, idle, on the login view and without a workspace', async () => {
    const setups = [
      (app) => (app.configured = false),
      (app) => (app.auth.view = 'register'),
      (app) => (app.auth.busy = true),
      (app) => app.openWorkspace({ accountId: 'usr_1', persistence: 'persistent' }),
    ];
    for (const setup of setups) {
      const app = makeApp();
      setup(app);
      await app.restoreIfIdle();
      assert.deepEqual(host.names(), []);
    }
  });

  test('runs once at a time', async () => {
    const app = makeApp();
    const first = app.restoreIfIdle();
    await app.restoreIfIdle();
    assert.deepEqual(host.names(), ['restore_session']);
    await host.answer('restore_session', { reply: null });
    await first;
  });

  const late = [
    { name: 'a session of another realm', change: () => {}, realm: 'origin-b', opened: false },
    { name: 'the user moved to the register view', change: (app) => app.showAuth('register'), realm: 'origin-a', opened: false },
    { name: 'the user started signing in', change: (app) => (app.auth.busy = true), realm: 'origin-a', opened: false },
    { name: 'the auth state was replaced', change: (app) => (app.auth = app.newAuth()), realm: 'origin-a', opened: false },
    { name: 'nothing changed', change: () => {}, realm: 'origin-a', opened: true },
  ];
  for (const c of late) {
    test(`a reply after ${c.name}`, async () => {
      const app = makeApp();
      const restoring = app.restoreIfIdle();
      c.change(app);
      if (host.names().includes('registration_offer')) await host.answer('registration_offer', { reply: { status: 500, body: null } });
      await host.answer('restore_session', remembered(c.realm));
      await restoring;
      assert.equal(FakeWorkspace.made.length, c.opened ? 1 : 0);
      assert.equal(app.workspace !== null, c.opened);
    });
  }
});

describe('opening, closing and signing out', () => {
  test('opening needs a realm and a session', () => {
    const app = makeApp({ realm: '' });
    assert.throws(() => app.openWorkspace({ accountId: 'u', persistence: 'persistent' }), { code: 'gateway_unavailable' });
    const other = makeApp();
    assert.throws(() => other.openWorkspace(null), { code: 'gateway_unavailable' });
  });

  test('a new workspace replaces the old one, which is out before it is disposed', async () => {
    const app = makeApp();
    const first = app.openWorkspace({ accountId: 'u1', persistence: 'persistent' });
    const auth = app.auth;
    const second = app.openWorkspace({ accountId: 'u2', persistence: 'session_only' });
    await flush();
    assert.equal(first.disposed, true);
    assert.equal(first.wasCurrentWhileDisposing, false);
    assert.equal(app.workspace, second);
    assert.equal(second.initialized, true);
    assert.notEqual(app.auth, auth);
    app.closeWorkspace('sessionEnded');
    assert.equal(second.wasCurrentWhileDisposing, false);
    assert.equal(app.auth.notice, 'sessionEnded');
  });

  test('sign-out by a workspace that is no longer current is ignored', async () => {
    const app = makeApp();
    const stale = app.openWorkspace({ accountId: 'u1', persistence: 'persistent' });
    app.openWorkspace({ accountId: 'u2', persistence: 'persistent' });
    await app.logout(stale);
    assert.deepEqual(host.names(), []);
    assert.notEqual(app.workspace, null);
  });

  const outcomes = [
    { name: 'revocation not confirmed', outcome: { reply: { status: 202, body: { revocation_confirmed: false, status: 'local_signed_out' } } }, notice: 'logoutRemoteUnknown', error: '' },
    { name: 'revoked', outcome: { reply: { status: 204, body: null } }, notice: '', error: '' },
    { name: 'confirmation missing', outcome: { reply: { status: 202, body: {} } }, notice: '', error: '' },
    { name: 'request failed', outcome: { fail: { code: 'gateway_busy' } }, notice: '', error: 'logoutStatusUnknown' },
  ];
  for (const c of outcomes) {
    test(`sign-out: ${c.name}`, async () => {
      const app = makeApp();
      const workspace = app.openWorkspace({ accountId: 'u1', persistence: 'persistent' });
      const leaving = app.logout(workspace);
      assert.equal(app.workspace, null);
      assert.equal(workspace.disposed, true);
      assert.equal(app.auth.busy, true);
      const auth = app.auth;
      await host.answer('logout', c.outcome);
      await leaving;
      assert.equal(app.auth, auth);
      assert.deepEqual([auth.busy, auth.notice, auth.error], [false, c.notice, c.error]);
    });
  }

  test('a sign-out reply that arrives after a new session opened changes nothing', async () => {
    const app = makeApp();
    const leaving = app.logout(app.openWorkspace({ accountId: 'u1', persistence: 'persistent' }));
    const next = app.openWorkspace({ accountId: 'u2', persistence: 'persistent' });
    const renders = app.renders;
    await host.answer('logout', { fail: { code: 'gateway_busy' } });
    await leaving;
    assert.equal(app.workspace, next);
    assert.equal(app.auth.error, '');
    assert.equal(app.renders, renders);
  });
});

test('a sign-in step that fails after its auth state was replaced changes nothing', async () => {
  const app = makeApp();
  const signing = app.login({ identifier: 'anna', password: 'secret' });
  assert.equal(app.auth.busy, true);
  app.auth = app.newAuth('sessionEnded');
  const fresh = app.auth;
  const renders = app.renders;
  await host.answer('login', { reply: { status: 401, body: { error: 'invalid_credentials' } } });
  await signing;
  assert.equal(app.auth, fresh);
  assert.deepEqual([fresh.error, fresh.busy, fresh.notice], ['', false, 'sessionEnded']);
  assert.equal(app.renders, renders);
});

test('appearance keeps the current value for anything unknown and rebuilds the texts', () => {
  const app = makeApp();
  app.applyAppearance('dark', 'xx');
  assert.deepEqual([app.theme, app.locale], ['dark', 'ru']);
  app.applyAppearance('Light', 'en');
  assert.deepEqual([app.theme, app.locale], ['dark', 'en']);
  assert.deepEqual(app.attributes, { 'data-theme': 'dark', lang: 'en' });
  assert.equal(app.t('login'), 'Sign in');
});
