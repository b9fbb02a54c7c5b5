// The sign-in, registration, confirmation and recovery steps of the auth card in a real browser: the
// requests each step sends, the texts its failures show, the resend timer, and replies that arrive
// after the card has moved on.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { advance, frames, openApp, settle, startBrowser } from './support/browser.mjs';
import { commandError, failure, ok, profile, renders, session, statusLines, submitButtons } from './support/scenes.mjs';

let harness;
before(async () => {
  harness = await startBrowser();
});
after(() => harness.close());

const texts = {
  invalidLogin: 'Проверьте данные для входа.',
  invalid: 'Проверьте введённые данные.',
  expired: 'Срок действия истёк. Запросите новую ссылку или код.',
  limited: 'Подождите немного и повторите попытку.',
  offline: 'Нет связи со шлюзом. Проверяем подключение.',
  denied: 'Для этого действия недостаточно прав.',
  failed: 'Не удалось выполнить действие. Повторите попытку.',
  mismatch: 'Пароли не совпадают.',
  offerUnavailable: 'Условия регистрации недоступны. Повторите попытку.',
};
const terms = ok({ version: 'terms-3', text: 'Условия: пункт 1\nпункт 2', text_en: 'Terms: item 1' });

async function open(rules = {}, options = {}) {
  const opened = await openApp(harness, { rules: { 'gateway:registration_offer': [terms], 'gateway:profile_get': [profile], ...rules }, ...options });
  await opened.page.waitForSelector('.auth-card');
  await settle(opened.page);
  return opened;
}

// Every test ends with a page that logged no error and broke no policy.
function finish({ problems }) {
  assert.deepEqual(problems, []);
}

// A click on the named button; the page has drawn what it changed when this returns.
const press = async (page, name) => {
  await page.getByRole('button', { name, exact: true }).click();
  await frames(page);
};
const view = (page) => page.getAttribute('.auth-card', 'data-view');
const now = (page) => page.evaluate(() => Date.now());
// The request a call sent, as JSON text, so that member order counts.
const sent = async (host, key, index = 0) => JSON.stringify((await host.calls(key))[index]?.args);

async function fill(page, values) {
  for (const [name, value] of Object.entries(values)) {
    if (typeof value === 'boolean') await page.setChecked(`input[name="${name}"]`, value);
    else await page.fill(`input[name="${name}"]`, value);
  }
}

async function submit(page) {
  await page.click('button[type="submit"]');
  await settle(page);
}

async function register(page, values = {}) {
  await press(page, 'Создать аккаунт');
  await settle(page);
  // Spaces around the password are part of it: the page sends it exactly as typed.
  await fill(page, { display_name: '  Анна  ', email: ' anna@example.org ', password: ' pass word 1 ', repeat_password: ' pass word 1 ', accepted: true, ...values });
  await submit(page);
}

describe('signing in', () => {
  for (const remember of [false, true]) {
    test(`sends the trimmed identifier and the password as typed, remember ${remember}`, async () => {
      const app = await open({ 'gateway:login': [ok(session)] });
      await fill(app.page, { identifier: '  anna  ', password: ' p@ss ', remember });
      await submit(app.page);
      await app.page.waitForSelector('[data-testid="desktop-workspace"]');
      assert.equal(
        await sent(app.host, 'gateway:login'),
        JSON.stringify({ request: { operation: 'login', body: { identifier: 'anna', password: ' p@ss ' }, remember } }),
      );
      await finish(app);
    });
  }

  const failures = [
    { name: '401 with session_expired', answer: failure(401, { error: 'session_expired' }), text: texts.invalidLogin },
    { name: '401 with a valid credentials code', answer: failure(401, { error: 'invalid_credentials' }), text: texts.invalidLogin },
    { name: 'too_many_requests', answer: failure(400, { error: 'too_many_requests' }), text: texts.limited },
    { name: 'unnamed code with 429', answer: failure(429, { error: 'slow_down', retry_after: 3 }), text: texts.limited },
    { name: 'unnamed code with 403', answer: failure(403, { error: 'account_locked' }), text: texts.denied },
    { name: 'native gateway_unavailable', answer: commandError('gateway_unavailable'), text: texts.offline },
    { name: 'native gateway_busy has no text of its own', answer: commandError('gateway_busy'), text: texts.invalidLogin },
    { name: 'host refusal text', answer: { fail: 'Command gateway_request not allowed by ACL' }, text: texts.offline },
    { name: 'success without a session summary', answer: ok({ account_id: '' }), text: texts.offline },
  ];
  for (const c of failures) {
    test(`failure: ${c.name}`, async () => {
      const app = await open({ 'gateway:login': [c.answer] });
      await fill(app.page, { identifier: 'anna', password: 'secret' });
      await submit(app.page);
      assert.deepEqual(await statusLines(app.page), [[c.text, 'alert']]);
      assert.equal(await view(app.page), 'login');
      assert.deepEqual(await submitButtons(app.page), [{ text: 'Войти', disabled: false }]);
      // What the user typed stays, except the password, which a failed step clears.
      assert.equal(await app.page.inputValue('input[name="identifier"]'), 'anna');
      assert.equal(await app.page.inputValue('input[name="password"]'), '');
      await finish(app);
    });
  }

  test('while a step runs every submit is disabled and changing view does nothing', async () => {
    const app = await open({ 'gateway:login': [{ hold: 'login' }] });
    await fill(app.page, { identifier: 'anna', password: 'secret' });
    await submit(app.page);
    await app.host.waitForHeld('login');
    assert.deepEqual(await submitButtons(app.page), [{ text: 'Загрузка…', disabled: true }]);
    assert.equal(await app.page.getAttribute('.auth-card', 'aria-busy'), 'true');
    await press(app.page, 'Создать аккаунт');
    await press(app.page, 'Забыли пароль?');
    assert.equal(await view(app.page), 'login');
    await app.host.release('login', failure(401, { error: 'invalid_credentials' }));
    await settle(app.page);
    assert.deepEqual(await statusLines(app.page), [[texts.invalidLogin, 'alert']]);
    await finish(app);
  });
});

describe('registration terms', () => {
  const cases = [
    { name: 'Russian', locale: 'ru', offer: terms, shown: 'Условия: пункт 1\nпункт 2' },
    { name: 'English', locale: 'en', offer: terms, shown: 'Terms: item 1' },
    { name: 'English without its own text', locale: 'en', offer: ok({ version: 'v', text: 'Только по-русски', text_en: '' }), shown: 'Только по-русски' },
  ];
  for (const c of cases) {
    test(`are shown in the page language: ${c.name}`, async () => {
      const app = await open({ 'gateway:registration_offer': [c.offer] }, { storage: { 'tovin.desktop.locale': c.locale } });
      await press(app.page, c.locale === 'en' ? 'Create an account' : 'Создать аккаунт');
      await settle(app.page);
      assert.equal(await app.page.textContent('.offer-text'), c.shown);
      assert.equal(await app.page.isDisabled('button[type="submit"]'), false);
      await finish(app);
    });
  }

  test('unavailable terms show an alert and a retry that fetches them again', async () => {
    const app = await open({ 'gateway:registration_offer': [commandError('gateway_unreachable'), terms] });
    await press(app.page, 'Создать аккаунт');
    await settle(app.page);
    assert.deepEqual(await statusLines(app.page), [[texts.offerUnavailable, 'alert']]);
    assert.equal(await app.page.isDisabled('button[type="submit"]'), true);
    await press(app.page, 'Повторить');
    await settle(app.page);
    assert.equal(await app.page.textContent('.offer-text'), 'Условия: пункт 1\nпункт 2');
    assert.equal(await app.page.getByRole('button', { name: 'Повторить' }).count(), 0);
    await finish(app);
  });

  test('terms with a version but no text in the page language block registering, without a retry', async () => {
    const app = await open({ 'gateway:registration_offer': [ok({ version: 'v', text: '', text_en: 'Terms' })] });
    await press(app.page, 'Создать аккаунт');
    await settle(app.page);
    assert.deepEqual(await statusLines(app.page), [[texts.offerUnavailable, 'alert']]);
    assert.equal(await app.page.isDisabled('button[type="submit"]'), true);
    assert.equal(await app.page.getByRole('button', { name: 'Повторить' }).count(), 0);
    await finish(app);
  });

  test('the terms text is shown as text, never as markup', async () => {
    const app = await open({ 'gateway:registration_offer': [ok({ version: 'v', text: '<img src=x onerror="window.owned=1"><b>жирный</b>' })] });
    await press(app.page, 'Создать аккаунт');
    await settle(app.page);
    assert.equal(await app.page.textContent('.offer-text'), '<img src=x onerror="window.owned=1"><b>жирный</b>');
    assert.equal(await app.page.$$eval('.offer-text *', (nodes) => nodes.length), 0);
    await finish(app);
  });
});

describe('registration and confirmation', () => {
  test('differing passwords show the mismatch and send nothing', async () => {
    const app = await open();
    await register(app.page, { repeat_password: 'pass word 2' });
    assert.deepEqual(await statusLines(app.page), [[texts.mismatch, 'alert']]);
    assert.equal(await app.host.count('gateway:register'), 0);
    await finish(app);
  });

  test('register, wait for the resend timer, ask for a new code, confirm and open the workspace', async () => {
    const app = await open();
    const start = await now(app.page);
    await app.host.set('gateway:register', ok({ registration_flow: ' flow-1 ', resend_available_at: new Date(start + 20000).toISOString() }));
    await register(app.page, { remember: true });
    assert.equal(
      await sent(app.host, 'gateway:register'),
      JSON.stringify({
        request: {
          operation: 'register',
          body: {
            email: 'anna@example.org',
            password: ' pass word 1 ',
            display_name: 'Анна',
            registration_disclaimer_accepted: true,
            registration_disclaimer_version: 'terms-3',
          },
        },
      }),
    );
    assert.equal(await view(app.page), 'confirm');
    const resend = app.page.getByRole('button', { name: 'Отправить код ещё раз' });
    assert.equal(await resend.isDisabled(), true);
    const waited = (await now(app.page)) - start;
    await advance(app.page, 20029 - waited);
    assert.equal(await resend.isDisabled(), true);
    await advance(app.page, 1);
    assert.equal(await resend.isDisabled(), false);

    await app.host.set('gateway:registration_resend', ok({ registration_flow: 'flow-2' }));
    await resend.click();
    await settle(app.page);
    assert.equal(
      await sent(app.host, 'gateway:registration_resend'),
      JSON.stringify({ request: { operation: 'registration_resend', body: { email: 'anna@example.org', registration_flow: 'flow-1' } } }),
    );
    assert.deepEqual(await statusLines(app.page), [['Новый код отправлен.', 'status']]);
    assert.equal(await resend.isDisabled(), false);

    await app.host.set('gateway:registration_confirm', ok(session));
    await fill(app.page, { code: ' 123456 ' });
    await submit(app.page);
    await app.page.waitForSelector('[data-testid="desktop-workspace"]');
    assert.equal(
      await sent(app.host, 'gateway:registration_confirm'),
      JSON.stringify({
        request: { operation: 'registration_confirm', body: { email: 'anna@example.org', code: '123456', registration_flow: 'flow-2' }, remember: true },
      }),
    );
    await finish(app);
  });

  test('without a handle or a resend time: no registration_flow is sent and a new code may be asked at once', async () => {
    const app = await open({ 'gateway:register': [ok({})], 'gateway:registration_confirm': [ok(session)] });
    await register(app.page);
    assert.equal(await app.page.getByRole('button', { name: 'Отправить код ещё раз' }).isDisabled(), false);
    await fill(app.page, { code: '42' });
    await submit(app.page);
    await app.page.waitForSelector('[data-testid="desktop-workspace"]');
    assert.equal(
      await sent(app.host, 'gateway:registration_confirm'),
      JSON.stringify({ request: { operation: 'registration_confirm', body: { email: 'anna@example.org', code: '42' }, remember: false } }),
    );
    await finish(app);
  });

  test('a wait beyond 60 s keeps re-arming its timer, so the button becomes available when it ends', async () => {
    const app = await open();
    const start = await now(app.page);
    await app.host.set('gateway:register', ok({ resend_available_at: new Date(start + 90000).toISOString() }));
    await register(app.page);
    const resend = app.page.getByRole('button', { name: 'Отправить код ещё раз' });
    const before = await renders(app.page);
    await advance(app.page, 60000);
    assert.equal(await renders(app.page), before);
    assert.equal(await resend.isDisabled(), true);
    await advance(app.page, 30100);
    assert.equal(await renders(app.page), before + 1);
    assert.equal(await resend.isDisabled(), false);
    await finish(app);
  });

  // Waits that end within 30 ms of a multiple of 60 s: the last timer fires after the wait has already
  // ended, and must render then.
  for (const wait of [59990, 60000, 119990]) {
    test(`a wait of ${wait} ms enables the button with one render when it ends`, async () => {
      const app = await open();
      const start = await now(app.page);
      await app.host.set('gateway:register', ok({ resend_available_at: new Date(start + wait).toISOString() }));
      await register(app.page);
      const resend = app.page.getByRole('button', { name: 'Отправить код ещё раз' });
      const before = await renders(app.page);
      await advance(app.page, wait - 1 - ((await now(app.page)) - start));
      assert.equal(await resend.isDisabled(), true);
      assert.equal(await renders(app.page), before);
      await advance(app.page, 100);
      assert.equal(await resend.isDisabled(), false);
      assert.equal(await renders(app.page), before + 1);
      await finish(app);
    });
  }

  test('going back drops the pending registration, and its timer renders nothing', async () => {
    const app = await open();
    const start = await now(app.page);
    await app.host.set('gateway:register', ok({ registration_flow: 'f', resend_available_at: new Date(start + 20000).toISOString() }));
    await register(app.page);
    await press(app.page, 'Назад');
    assert.equal(await view(app.page), 'login');
    const before = await renders(app.page);
    await advance(app.page, 7000);
    await advance(app.page, 14000);
    assert.equal(await renders(app.page), before);
    await press(app.page, 'Создать аккаунт');
    assert.equal(await view(app.page), 'register');
    await finish(app);
  });

  const confirmFailures = [
    { name: 'wrong code', answer: failure(400, { error: 'invalid_confirmation_code' }), text: texts.invalid },
    { name: 'expired code', answer: failure(410, { error: 'confirmation_expired' }), text: texts.expired },
    { name: 'unnamed code', answer: failure(400, { error: 'code_mismatch' }), text: texts.invalid },
    { name: 'limited', answer: failure(429, { error: 'rate_limited' }), text: texts.limited },
  ];
  for (const c of confirmFailures) {
    test(`confirmation failure: ${c.name}`, async () => {
      const app = await open({ 'gateway:register': [ok({ registration_flow: 'f' })], 'gateway:registration_confirm': [c.answer] });
      await register(app.page);
      await fill(app.page, { code: '1' });
      await submit(app.page);
      assert.deepEqual(await statusLines(app.page), [[c.text, 'alert']]);
      assert.equal(await view(app.page), 'confirm');
      await finish(app);
    });
  }

  const registerFailures = [
    { name: 'expired registration', answer: failure(410, { error: 'registration_expired' }), text: texts.expired },
    { name: 'unnamed code', answer: failure(409, { error: 'email_taken' }), text: texts.failed },
  ];
  for (const c of registerFailures) {
    test(`registration failure: ${c.name}`, async () => {
      const app = await open({ 'gateway:register': [c.answer] });
      await register(app.page);
      assert.deepEqual(await statusLines(app.page), [[c.text, 'alert']]);
      assert.equal(await view(app.page), 'register');
      const values = await app.page.$$eval('form input:not([type="checkbox"])', (nodes) => nodes.map((node) => [node.name, node.value]));
      assert.deepEqual(values, [['display_name', '  Анна  '], ['email', 'anna@example.org'], ['password', ''], ['repeat_password', '']]);
      await finish(app);
    });
  }
});

describe('typed values', () => {
  // Each form with the step it runs: the credentials typed into it are wiped when the step starts and
  // when it fails (also those typed while it ran), every other field is kept, and a render for another
  // reason keeps everything.
  const forms = [
    {
      name: 'sign in',
      step: 'gateway:login',
      values: { identifier: 'anna', password: 'secret 1' },
      secrets: ['password'],
    },
    {
      name: 'register',
      step: 'gateway:register',
      reach: (page) => press(page, 'Создать аккаунт'),
      values: { display_name: 'Анна', email: 'anna@example.org', password: 'pass word 1', repeat_password: 'pass word 1', accepted: true },
      secrets: ['password', 'repeat_password'],
    },
    {
      name: 'confirmation code',
      step: 'gateway:registration_confirm',
      reach: (page) => register(page),
      values: { code: '123456' },
      secrets: ['code'],
    },
    {
      name: 'new password',
      step: 'gateway:recovery_complete',
      reach: async (page) => {
        await press(page, 'Забыли пароль?');
        await press(page, 'У меня есть ссылка из письма');
      },
      values: { reset_token: 'abcdefghijklmnop', password: 'new secret', repeat_password: 'new secret' },
      secrets: ['reset_token', 'password', 'repeat_password'],
    },
  ];
  const typed = (page) => page.$$eval('form input:not([type="checkbox"])', (nodes) => Object.fromEntries(nodes.map((node) => [node.name, node.value])));
  const textOnly = (values) => Object.fromEntries(Object.entries(values).filter(([, value]) => typeof value === 'string'));
  const wiped = (values, secrets) => Object.fromEntries(Object.entries(textOnly(values)).map(([name, value]) => [name, secrets.includes(name) ? '' : value]));

  const secretsOf = (values, secrets) => Object.fromEntries(secrets.map((name) => [name, `${values[name]} again`]));

  for (const c of forms) {
    test(`${c.name}: credentials are wiped when the step starts and fails, never by another render`, async () => {
      const app = await open({ 'gateway:register': [ok({ registration_flow: 'f' })], [c.step]: [{ hold: 'step' }] });
      await c.reach?.(app.page);
      await settle(app.page);
      await fill(app.page, c.values);
      await submit(app.page);
      await app.host.waitForHeld('step');
      assert.deepEqual(await typed(app.page), wiped(c.values, c.secrets), 'while the step runs');

      // The user types the credentials again while the step runs: its failure wipes them as well.
      await fill(app.page, secretsOf(c.values, c.secrets));
      assert.deepEqual(await typed(app.page), { ...textOnly(c.values), ...secretsOf(c.values, c.secrets) }, 'typed during the step');
      await app.host.release('step', failure(400, { error: 'invalid_request' }));
      await settle(app.page);
      assert.equal((await statusLines(app.page)).length, 1);
      assert.deepEqual(await typed(app.page), wiped(c.values, c.secrets), 'after the failure');

      // Typed again while the error is shown, then the theme toggle renders the card.
      await fill(app.page, textOnly(c.values));
      const before = await renders(app.page);
      await app.page.click('.appearance-controls button:has-text("Тёмная тема")');
      await settle(app.page);
      assert.equal(await renders(app.page), before + 1);
      assert.equal((await statusLines(app.page)).length, 1);
      assert.deepEqual(await typed(app.page), textOnly(c.values), 'after an unrelated render');
      await finish(app);
    });
  }

  test('the registration terms keep their scroll offset and the focus across a render', async () => {
    const long = Array.from({ length: 60 }, (_, n) => `Пункт ${n + 1}`).join('\n');
    const app = await open({
      'gateway:registration_offer': [ok({ version: 'v', text: long, text_en: '' })],
      'gateway:health': [ok(), commandError('gateway_unreachable')],
    });
    await press(app.page, 'Создать аккаунт');
    await settle(app.page);
    await app.page.$eval('.offer-text', (node) => {
      node.scrollTop = 120;
      node.focus();
    });
    const before = await renders(app.page);
    await advance(app.page, 8000);
    assert.equal(await renders(app.page), before + 1);
    assert.deepEqual(await statusLines(app.page), [[texts.offline, 'status']]);
    assert.deepEqual(
      await app.page.$eval('.offer-text', (node) => [node.scrollTop, document.activeElement === node]),
      [120, true],
    );
    await finish(app);
  });
});

test('the show button of a password field shows and hides what was typed, also once the card was drawn again', async () => {
  const app = await open();
  await fill(app.page, { password: 'секрет 1' });
  // The theme toggle draws the card again before each press.
  const seen = [];
  for (const theme of ['Тёмная тема', 'Светлая тема']) {
    await app.page.click(`.appearance-controls button:has-text("${theme}")`);
    await settle(app.page);
    await app.page.click('.password-field button');
    await frames(app.page);
    seen.push(await app.page.$eval('.password-field', (node) => [node.querySelector('input').type, node.querySelector('input').value, node.querySelector('button').textContent]));
    await app.page.click('.password-field button');
    await frames(app.page);
    seen.push(await app.page.$eval('.password-field', (node) => [node.querySelector('input').type, node.querySelector('button').textContent]));
  }
  const pair = [['text', 'секрет 1', 'Скрыть'], ['password', 'Показать']];
  assert.deepEqual(seen, [...pair, ...pair]);
  await finish(app);
});

describe('recovery', () => {
  const link = 'https://tovin.example/reset#token=tok%2Ben+1234567890';

  async function toComplete(page) {
    await press(page, 'Забыли пароль?');
    await press(page, 'У меня есть ссылка из письма');
  }

  test('asks for a link, then sets the new password from the pasted link and returns to sign-in', async () => {
    const app = await open({ 'gateway:recovery_start': [ok(null, 202)], 'gateway:recovery_complete': [ok(null, 204)] });
    await press(app.page, 'Забыли пароль?');
    await fill(app.page, { email: '  anna@example.org ' });
    await submit(app.page);
    assert.equal(await sent(app.host, 'gateway:recovery_start'), JSON.stringify({ request: { operation: 'recovery_start', body: { email: 'anna@example.org' } } }));
    assert.equal(await view(app.page), 'recover_sent');
    assert.deepEqual(await statusLines(app.page), [['Если адрес связан с аккаунтом, отправим ссылку для смены пароля.', 'status']]);
    await press(app.page, 'У меня есть ссылка из письма');
    await fill(app.page, { reset_token: ` ${link} `, password: '  new secret ', repeat_password: '  new secret ' });
    await submit(app.page);
    assert.equal(
      await sent(app.host, 'gateway:recovery_complete'),
      JSON.stringify({ request: { operation: 'recovery_complete', body: { token: 'tok+en 1234567890', password: '  new secret ' } } }),
    );
    assert.equal(await view(app.page), 'login');
    assert.deepEqual(await statusLines(app.page), [['Пароль изменён. Войдите с новым паролем.', 'status']]);
    await finish(app);
  });

  const refused = [
    { name: 'http link', values: { reset_token: 'http://tovin.example/reset#token=abcdefghijklmnop' }, text: texts.invalid },
    { name: '15-character token', values: { reset_token: 'abcdefghijklmno' }, text: texts.invalid },
    { name: 'passwords differ', values: { reset_token: 'abcdefghijklmnop', repeat_password: 'other secret' }, text: texts.mismatch },
  ];
  for (const c of refused) {
    test(`nothing is sent for: ${c.name}`, async () => {
      const app = await open();
      await toComplete(app.page);
      await fill(app.page, { password: 'new secret', repeat_password: 'new secret', ...c.values });
      await submit(app.page);
      assert.deepEqual(await statusLines(app.page), [[c.text, 'alert']]);
      assert.equal(await app.host.count('gateway:recovery_complete'), 0);
      await finish(app);
    });
  }

  const failures = [
    { name: 'reset_expired', answer: failure(410, { error: 'reset_expired' }), text: texts.expired },
    { name: 'invalid_token', answer: failure(400, { error: 'invalid_token' }), text: texts.expired },
    { name: 'unnamed code', answer: failure(400, { error: 'weak_password' }), text: texts.expired },
    { name: 'too_many_requests', answer: failure(429, { error: 'too_many_requests' }), text: texts.limited },
  ];
  for (const c of failures) {
    test(`new password failure: ${c.name}`, async () => {
      const app = await open({ 'gateway:recovery_complete': [c.answer] });
      await toComplete(app.page);
      await fill(app.page, { reset_token: 'abcdefghijklmnop', password: 'new secret', repeat_password: 'new secret' });
      await submit(app.page);
      assert.deepEqual(await statusLines(app.page), [[c.text, 'alert']]);
      assert.equal(await view(app.page), 'recover_complete');
      await finish(app);
    });
  }

  test('a failed recovery request shows the general failure', async () => {
    const app = await open({ 'gateway:recovery_start': [failure(400, { error: 'invalid_request' }), failure(500, {})] });
    await press(app.page, 'Забыли пароль?');
    await fill(app.page, { email: 'anna@example.org' });
    await submit(app.page);
    assert.deepEqual(await statusLines(app.page), [[texts.invalid, 'alert']]);
    await fill(app.page, { email: 'anna@example.org' });
    await submit(app.page);
    assert.deepEqual(await statusLines(app.page), [[texts.failed, 'alert']]);
    await finish(app);
  });
});

test('terms that arrive after a restore opened the workspace change nothing', async () => {
  const app = await open({
    'gateway:registration_offer': [{ hold: 'terms' }],
    'gateway:health': [ok(), commandError('gateway_unreachable'), ok()],
  });
  await press(app.page, 'Создать аккаунт');
  await app.host.waitForHeld('terms');
  await press(app.page, 'Назад');
  await advance(app.page, 8000);
  await app.host.set('restore_session', { reply: { gateway_configured: true, realm: 'origin-test', session } });
  await advance(app.page, 8000);
  await app.page.waitForSelector('[data-testid="desktop-workspace"]');
  await settle(app.page);
  const before = await renders(app.page);
  await app.host.release('terms', terms);
  await settle(app.page);
  assert.equal(await renders(app.page), before);
  assert.ok(await app.page.$('[data-testid="desktop-workspace"]'));
  await finish(app);
});
