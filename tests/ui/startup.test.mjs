// Start-up and the life of the page in a real browser: the order of the first native calls, health
// polling and its triggers, remembered sessions, the offline line, sign-out, the session ending, the
// appearance choices and what a render keeps.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { advance, frames, openApp, settle, startBrowser } from './support/browser.mjs';
import {
  commandError,
  dispatch,
  failure,
  ok,
  profile,
  profileBody,
  renders,
  session,
  signOut,
  signedIn,
  statusLines,
  submitButtons,
  textsRu,
} from './support/scenes.mjs';
import { workspaceModules } from '../../ui/dist/messenger/app.js';

let harness;
before(async () => {
  harness = await startBrowser();
});
after(() => harness.close());

async function open(options) {
  const opened = await openApp(harness, options);
  await opened.page.waitForFunction(() => window.__renders > 0, null, { polling: 20 });
  await settle(opened.page);
  return opened;
}

// Every test ends with a page that logged no error and broke no policy.
function finish({ problems }) {
  assert.deepEqual(problems, []);
}

describe('start-up', () => {
  test('asks desktop_status once, then restore_session, then checks health every 8000 ms', async () => {
    const app = await open();
    assert.deepEqual(await app.host.keys(), ['desktop_status', 'restore_session', 'gateway:health']);
    await advance(app.page, 24000);
    const health = await app.host.calls('gateway:health');
    assert.deepEqual(health.map((call) => call.at - health[0].at), [0, 8000, 16000, 24000]);
    assert.equal(await app.host.count('desktop_status'), 1);
    assert.equal(await app.host.count('restore_session'), 1);
    assert.deepEqual(health[0].args, { request: { operation: 'health' } });
    assert.equal(await app.page.getAttribute('#app', 'aria-busy'), 'false');
    await finish(app);
  });

  test('focus, coming online and becoming visible each force a check; a running check absorbs the others', async () => {
    const app = await open();
    for (const [target, type] of [['window', 'focus'], ['window', 'online'], ['document', 'visibilitychange']]) {
      const before = await app.host.count('gateway:health');
      await app.host.set('gateway:health', { hold: 'health' });
      await dispatch(app.page, target, type);
      await app.host.waitForHeld('health');
      await dispatch(app.page, 'window', 'focus');
      await dispatch(app.page, 'window', 'online');
      await settle(app.page);
      assert.equal(await app.host.count('gateway:health'), before + 1, type);
      await app.host.release('health', ok({ status: 'ok' }));
      await settle(app.page);
    }
    await finish(app);
  });

  test('without any host object the card explains the set-up, blocks every form and polls nothing', async () => {
    const app = await open({ internals: 'late' });
    assert.deepEqual(await statusLines(app.page), [[textsRu.setup, 'status']]);
    assert.ok((await submitButtons(app.page)).every((button) => button.disabled));
    await app.page.click('text=Создать аккаунт');
    await settle(app.page);
    assert.deepEqual(await statusLines(app.page), [
      [textsRu.setup, 'status'],
      ['Условия регистрации недоступны. Повторите попытку.', 'alert'],
    ]);
    assert.ok((await submitButtons(app.page)).every((button) => button.disabled));
    // A host that turns up later hears nothing from the page: there is nothing it polls.
    await app.page.evaluate(() => window.__fakeHost.attach());
    await advance(app.page, 30000);
    assert.deepEqual(await app.host.keys(), []);
    await finish(app);
  });

  test('an unconfigured gateway still shows the registration terms, but nobody can register and nothing is polled', async () => {
    const app = await open({
      rules: {
        desktop_status: [{ reply: { gateway_configured: false, realm: null, session: null } }],
        'gateway:registration_offer': [ok({ version: 'v7', text: 'Условия сервиса\nпункт 2', text_en: 'Terms' })],
      },
    });
    await app.page.click('text=Создать аккаунт');
    await settle(app.page);
    assert.equal(await app.page.textContent('.offer-text'), 'Условия сервиса\nпункт 2');
    assert.ok((await submitButtons(app.page)).every((button) => button.disabled));
    await advance(app.page, 30000);
    assert.deepEqual(await app.host.keys(), ['desktop_status', 'gateway:registration_offer']);
    await finish(app);
  });

  test('a session reported at start-up opens the workspace without the login view ever showing', async () => {
    const app = await open({ rules: { desktop_status: [{ reply: signedIn }], 'gateway:profile_get': [profile] } });
    await app.page.waitForSelector('[data-testid="desktop-workspace"]');
    assert.ok(await app.page.evaluate(() => window.__shown.every((shown) => shown === 'workspace')));
    assert.equal(await app.host.count('restore_session'), 0);
    assert.match(await app.page.textContent('.navigator h1'), /Чаты/);
    await finish(app);
  });

  test('a session reported without a realm counts as an unconfigured gateway', async () => {
    const app = await open({ rules: { desktop_status: [{ reply: { gateway_configured: true, realm: null, session } }] } });
    assert.deepEqual(await statusLines(app.page), [[textsRu.setup, 'status']]);
    assert.equal(await app.page.$('[data-testid="desktop-workspace"]'), null);
    await advance(app.page, 16000);
    assert.deepEqual(await app.host.keys(), ['desktop_status']);
    await finish(app);
  });

  test('a failing desktop_status leaves the gateway unconfigured for the whole launch', async () => {
    const app = await open({ rules: { desktop_status: [commandError('local_window_required')] } });
    assert.deepEqual(await statusLines(app.page), [[textsRu.setup, 'status']]);
    await dispatch(app.page, 'window', 'focus');
    await advance(app.page, 16000);
    assert.deepEqual(await app.host.keys(), ['desktop_status']);
    await finish(app);
  });
});

describe('remembered sessions', () => {
  test('a remembered session of this realm is restored', async () => {
    const app = await open({ rules: { restore_session: [{ reply: signedIn }], 'gateway:profile_get': [profile] } });
    await app.page.waitForSelector('[data-testid="desktop-workspace"]');
    await finish(app);
  });

  test("a restored session asks for all of the workspace's modules at once, and for each module once", async () => {
    // The workspace module's answer is held until every other module it needs has been asked for: a
    // page that learns a module's imports only from the module itself never gets that far.
    const paths = workspaceModules.map((module) => new URL(module, 'http://page/messenger/app.js').pathname);
    const root = '/messenger/workspace.js';
    const imported = paths.filter((requested) => requested !== root);
    const first = harness.server.requests.length;
    const together = harness.server.holdUntilRequested(root, imported, 60_000);
    const app = await open({ rules: { restore_session: [{ reply: signedIn }], 'gateway:profile_get': [profile] } });
    await app.page.waitForSelector('[data-testid="desktop-workspace"]');
    assert.equal(await together, true, 'asked for before the workspace module arrived');
    const modules = harness.server.requests.slice(first).filter((requested) => requested.endsWith('.js'));
    const repeated = modules.filter((requested, index) => modules.indexOf(requested) !== index);
    assert.deepEqual(repeated, []);
    assert.deepEqual(paths.filter((wanted) => !modules.includes(wanted)), []);
    await finish(app);
  });

  test('a remembered session of another realm opens nothing', async () => {
    const app = await open({ rules: { restore_session: [{ reply: { ...signedIn, realm: 'origin-other' } }] } });
    assert.equal(await app.page.getAttribute('.auth-card', 'data-view'), 'login');
    assert.equal(await app.host.count('gateway:profile_get'), 0);
    await finish(app);
  });

  test('a restore answered after the user moved to the register view opens nothing', async () => {
    const app = await openApp(harness, { rules: { restore_session: [{ hold: 'restore' }] } });
    await app.host.waitForHeld('restore');
    await app.page.click('text=Создать аккаунт');
    await app.host.release('restore', { reply: signedIn });
    await settle(app.page);
    assert.equal(await app.page.getAttribute('.auth-card', 'data-view'), 'register');
    assert.equal(await app.page.$('[data-testid="desktop-workspace"]'), null);
    await finish(app);
  });

  test('coming back after the gateway was offline tries the restore again', async () => {
    const app = await open({ rules: { 'gateway:health': [ok(), commandError('gateway_unreachable'), ok()] } });
    await advance(app.page, 8000);
    assert.deepEqual(await statusLines(app.page), [[textsRu.offline, 'status']]);
    await app.host.set('restore_session', { reply: signedIn });
    await app.host.set('gateway:profile_get', profile);
    await advance(app.page, 8000);
    await app.page.waitForSelector('[data-testid="desktop-workspace"]');
    assert.equal(await app.host.count('restore_session'), 2);
    await finish(app);
  });
});

describe('the open workspace', () => {
  test('every successful check re-reads it while realtime is not connected; a failed one does not', async () => {
    const app = await open({ rules: { desktop_status: [{ reply: signedIn }], 'gateway:profile_get': [profile] } });
    await app.page.waitForSelector('[data-testid="desktop-workspace"]');
    const reads = () => app.host.count('gateway:conversations_list');
    const initial = await reads();
    await advance(app.page, 16000);
    assert.equal(await reads(), initial + 2);
    await app.host.set('gateway:health', failure(503, { error: 'service_unavailable' }), ok());
    await advance(app.page, 8000);
    assert.equal(await reads(), initial + 2);
    await advance(app.page, 8000);
    assert.equal(await reads(), initial + 3);
    await finish(app);
  });

  test('a workspace request answered 401 closes it and the login view says the session ended', async () => {
    const app = await open({
      rules: { desktop_status: [{ reply: signedIn }], 'gateway:profile_get': [failure(401, { error: 'unauthorized' })] },
    });
    await app.page.waitForSelector('.auth-card');
    assert.deepEqual(await statusLines(app.page), [['Сеанс завершён. Войдите снова.', 'status']]);
    await finish(app);
  });

  test('the account saved theme and language apply on opening', async () => {
    const app = await open({
      rules: { desktop_status: [{ reply: signedIn }], 'gateway:profile_get': [ok({ ...profileBody, theme: 'dark', locale: 'en' })] },
    });
    await app.page.waitForSelector('[data-testid="desktop-workspace"]');
    await settle(app.page);
    assert.deepEqual(await app.page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.lang]), ['dark', 'en']);
    assert.match(await app.page.textContent('.navigator h1'), /Chats/);
    await finish(app);
  });
});

describe('signing out', () => {
  const cases = [
    { name: 'revocation unconfirmed', reply: ok({ revocation_confirmed: false, status: 'local_signed_out' }, 202), lines: [['Вы вышли на этом устройстве. Статус завершения сеанса на сервере неизвестен.', 'status']] },
    { name: 'revoked', reply: ok(null, 204), lines: [] },
    { name: 'request failed', reply: commandError('gateway_busy'), lines: [['Не удалось проверить статус выхода.', 'alert']] },
  ];
  for (const c of cases) {
    test(`shows the login view at once, busy until the answer: ${c.name}`, async () => {
      const app = await open({ rules: { desktop_status: [{ reply: signedIn }], 'gateway:profile_get': [profile], 'gateway:logout': [{ hold: 'logout' }] } });
      await signOut(app.page);
      await app.host.waitForHeld('logout');
      assert.equal(await app.page.getAttribute('.auth-card', 'aria-busy'), 'true');
      assert.deepEqual(await submitButtons(app.page), [{ text: 'Загрузка…', disabled: true }]);
      const [call] = await app.host.calls('gateway:logout');
      assert.deepEqual(call.args, { request: { operation: 'logout' } });
      await app.host.release('logout', c.reply);
      await settle(app.page);
      assert.deepEqual(await statusLines(app.page), c.lines);
      assert.deepEqual(await submitButtons(app.page), [{ text: 'Войти', disabled: false }]);
      await finish(app);
    });
  }

  test('a late answer for a signed-out workspace changes nothing on the next one', async () => {
    const app = await open({
      rules: { desktop_status: [{ reply: signedIn }], 'gateway:profile_get': [{ hold: 'first-profile' }, profile], 'gateway:login': [ok(session)] },
    });
    await app.host.waitForHeld('first-profile');
    await signOut(app.page);
    await app.page.waitForSelector('.auth-card');
    await app.page.fill('input[name="identifier"]', 'anna');
    await app.page.fill('input[name="password"]', 'secret');
    await app.page.click('button[type="submit"]');
    await app.page.waitForSelector('[data-testid="desktop-workspace"]');
    await app.host.release('first-profile', failure(401, { error: 'unauthorized' }));
    await settle(app.page);
    assert.ok(await app.page.$('[data-testid="desktop-workspace"]'));
    await finish(app);
  });
});

describe('appearance', () => {
  test('theme and language are applied, stored under both keys and kept after a reload', async () => {
    const app = await open();
    await app.page.click('.appearance-controls button:has-text("Тёмная тема")');
    const stored = () => app.page.evaluate(() => [localStorage.getItem('tovin.desktop.theme'), localStorage.getItem('tovin.desktop.locale')]);
    assert.deepEqual(await stored(), ['dark', 'ru']);
    await app.page.click('.appearance-controls button[aria-label="Язык"]');
    await frames(app.page);
    assert.deepEqual(await stored(), ['dark', 'en']);
    assert.deepEqual(await app.page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.lang]), ['dark', 'en']);
    assert.equal(await app.page.textContent('.auth-card h1'), 'Sign in');
    assert.equal(await app.page.textContent('.appearance-controls button[aria-label="Language"]'), 'RU');
    await app.page.reload();
    await app.page.waitForSelector('.auth-card');
    assert.deepEqual(await app.page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.lang]), ['dark', 'en']);
    assert.equal(await app.page.textContent('.auth-card h1'), 'Sign in');
    assert.match(await app.page.textContent('.appearance-controls'), /Light theme/);
    await finish(app);
  });

  test('with storage unavailable the choice still applies for this launch', async () => {
    const app = await open({ blockStorage: true });
    await app.page.click('.appearance-controls button:has-text("Тёмная тема")');
    await app.page.click('.appearance-controls button[aria-label="Язык"]');
    await frames(app.page);
    assert.deepEqual(await app.page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.lang]), ['dark', 'en']);
    assert.equal(await app.page.textContent('.auth-card h1'), 'Sign in');
    await finish(app);
  });
});

describe('rendering', () => {
  test('a render keeps the focused field, its caret and the typed values', async () => {
    const app = await open({ rules: { 'gateway:health': [ok(), commandError('gateway_unreachable')] } });
    await app.page.fill('input[name="identifier"]', 'anna.petrova');
    await app.page.check('input[name="remember"]');
    await app.page.focus('input[name="identifier"]');
    await app.page.evaluate(() => document.querySelector('input[name="identifier"]').setSelectionRange(3, 5));
    const before = await renders(app.page);
    await advance(app.page, 8000);
    assert.equal(await renders(app.page), before + 1);
    assert.deepEqual(await statusLines(app.page), [[textsRu.offline, 'status']]);
    assert.deepEqual(
      await app.page.evaluate(() => {
        const active = document.activeElement;
        return [active.name, active.value, active.selectionStart, active.selectionEnd, document.querySelector('input[name="remember"]').checked];
      }),
      ['identifier', 'anna.petrova', 3, 5, true],
    );
    await finish(app);
  });

  test('a password field switches between hidden and shown text', async () => {
    const app = await open();
    const toggle = app.page.locator('.password-field button');
    assert.equal(await toggle.getAttribute('aria-label'), 'Показать');
    await toggle.click();
    assert.equal(await app.page.getAttribute('#auth-password', 'type'), 'text');
    assert.equal(await toggle.getAttribute('aria-label'), 'Скрыть');
    assert.equal(await toggle.textContent(), 'Скрыть');
    assert.equal(await app.page.textContent('label[for="auth-password"]'), 'Пароль');
    await finish(app);
  });
});
