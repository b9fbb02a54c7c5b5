// The signed-in screen in a real browser against a scripted host: the list with its badges and the
// one-pane switch, every dialog about people and conversations once, the group options over role and
// lifecycle, adding members with the gateway's refusals, creating with several members, the settings
// pane (a nickname the list would hide, language after a successful save only, refused avatars), and
// replies that arrive after their dialog closed: a join is dropped, every other action still applied.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { advance, frames, openApp, settle, startBrowser } from './support/browser.mjs';
import { failure, ok, signedIn, statusLines } from './support/scenes.mjs';

let harness;
before(async () => {
  harness = await startBrowser();
});
after(() => harness.close());

const me = { user_id: 'usr_anna', display_name: 'Анна Петрова', nickname: 'anna@home', status_text: 'На связи' };
const boris = { user_id: 'usr_boris', display_name: 'Борис' };
const vera = { user_id: 'usr_vera', display_name: 'Вера', nickname: 'vera' };
const gleb = { user_id: 'usr_gleb', display_name: 'Глеб' };
// Ids of exactly the native side's longest (128 characters) and one character more.
const longest = { user_id: `usr_${'x'.repeat(124)}`, display_name: 'Самый длинный' };
const tooLong = { user_id: `usr_${'y'.repeat(125)}`, display_name: 'Длинный' };
const group = (fields = {}) => ({
  chat_id: 'grp_club',
  type: 'group',
  name: 'Клуб',
  description: 'Книжный клуб',
  created_at: '2030-03-01T10:00:00Z',
  updated_at: '2030-03-04T09:00:00Z',
  owner_user_id: 'usr_anna',
  lifecycle_state: 'active',
  memberships: [{ user_id: 'usr_anna', role: 'admin' }, { user_id: 'usr_boris', role: 'member' }],
  ...fields,
});
const direct = { chat_id: 'dch_boris', type: 'direct', participant_a_user_id: 'usr_anna', participant_b_user_id: 'usr_boris', created_at: '2030-03-01T08:00:00Z', updated_at: '2030-03-04T08:00:00Z', unread_count: 100 };
const list = (...chats) => ok({ conversations: chats });

async function open({ chats = [group(), direct], contacts = [boris, vera, gleb], profile = me, rules = {}, viewport } = {}) {
  const app = await openApp(harness, {
    rules: {
      desktop_status: [{ reply: signedIn }],
      'gateway:profile_get': [ok(profile)],
      'gateway:conversations_list': [list(...chats)],
      'gateway:contacts_list': [ok({ contacts })],
      'gateway:discovery_consent_get': [ok({ email: true, phone: false })],
      ...rules,
    },
  });
  if (viewport) await app.page.setViewportSize(viewport);
  await app.page.waitForSelector('[data-testid="desktop-workspace"]');
  await app.page.waitForSelector('.conversation-row, .list-message');
  await settle(app.page);
  return app;
}

function finish({ problems }) {
  assert.deepEqual(problems, []);
}

// A click on the named button; the page has drawn what it changed when this returns.
const press = async (scope, name) => {
  await scope.getByRole('button', { name, exact: true }).click();
  await frames('page' in scope ? scope.page() : scope);
};
const dialog = (page) => page.locator('dialog[open]');
const sentBodies = async (host, key) => (await host.calls(key)).map((call) => call.args.request);
const rows = (page) => page.$$eval('.conversation-row', (nodes) => nodes.map((node) => [node.getAttribute('data-chat-row'), node.querySelector('.unread')?.textContent ?? null]));

async function openGroupOptions(page) {
  await page.click('[data-chat-row="grp_club"]');
  await page.click('.group-members-button');
  await dialog(page).waitFor();
  await settle(page);
}

describe('the list column', () => {
  test('rows in activity order with badges; names enter as text', async () => {
    const chats = [
      { ...direct, unread_count: 99, updated_at: '2030-03-04T10:30:00+02:00' },
      group({ name: '<img src=x onerror="window.owned=1">', unread_count: 0, updated_at: '2030-03-04T09:00:00Z' }),
      { chat_id: 'chn_news', type: 'channel', name: 'Новости', unread_count: 100, updated_at: '2030-03-04T08:45:00Z' },
    ];
    const app = await open({ chats });
    // 10:30+02:00 is 08:30 UTC: the oldest of the three, though its text sorts first.
    assert.deepEqual(await rows(app.page), [['grp_club', null], ['chn_news', '99+'], ['dch_boris', '99']]);
    assert.equal(await app.page.textContent('[data-chat-row="grp_club"] b'), '<img src=x onerror="window.owned=1">');
    assert.equal(await app.page.evaluate(() => window.owned), undefined);
    assert.equal(await app.page.textContent('[data-chat-row="dch_boris"] b'), 'Борис', 'a direct chat is named after the contact');
    finish(app);
  });

  test('a long list draws the rows near the view and the rest as the list scrolls', async () => {
    const chats = Array.from({ length: 300 }, (_, n) => ({ chat_id: `grp_${n}`, type: 'group', name: `Беседа ${n}`, updated_at: new Date(Date.parse('2030-03-04T10:00:00Z') - n * 60000).toISOString() }));
    const app = await open({ chats });
    const drawn = () => app.page.$$eval('.conversation-row', (nodes) => nodes.map((node) => node.getAttribute('data-chat-row')));
    const first = await drawn();
    assert.ok(first.length < 60, `${first.length} rows drawn`);
    assert.equal(first[0], 'grp_0');
    // The browser delivers the scroll event at its next frame; the list's handler asks for a redraw,
    // which the page draws at a later frame.
    await app.page.$eval(
      '.navigator-scroll',
      (node) =>
        new Promise((resolve) => {
          node.addEventListener('scroll', resolve, { once: true });
          node.scrollTo(0, node.scrollHeight);
        }),
    );
    await app.page.waitForSelector('[data-chat-row="grp_299"]');
    await frames(app.page);
    assert.ok(!(await drawn()).includes('grp_0'));
    const bottom = await app.page.$eval('.navigator-scroll', (node) => node.scrollHeight - node.scrollTop - node.clientHeight);
    assert.ok(bottom < 2, `the list stays scrolled to its end (${bottom} px left)`);
    await app.page.fill('input[data-focus="list-search"]', 'Беседа 29');
    await frames(app.page);
    assert.deepEqual((await drawn()).slice(0, 3), ['grp_29', 'grp_290', 'grp_291']);
    finish(app);
  });

  test('after a periodic refresh of the first page the button for the next page is usable', async () => {
    const first = ok({ conversations: [group()], next_before_created_at: '2030-03-01T10:00:00Z', next_before_conversation_id: 'grp_club' });
    const app = await open({ chats: [], rules: { 'gateway:conversations_list': [first] } });
    const before = await app.host.count('gateway:conversations_list');
    await advance(app.page, 8000);
    await settle(app.page);
    assert.ok((await app.host.count('gateway:conversations_list')) > before, 'the health poll refreshed the list');
    assert.equal(await app.page.isDisabled('.list-more'), false);
    finish(app);
  });

  const failedLoads = [
    {
      name: 'a further page',
      fail: (app) => app.page.click('.list-more'),
      // The retry stands in for the button of the next page.
      column: ['conversation-row', 'list-message'],
      retried: { limit: 40, before_created_at: '2030-03-01T10:00:00Z', before_conversation_id: 'grp_club' },
    },
    {
      name: 'a periodic refresh',
      fail: (app) => advance(app.page, 8000),
      column: ['conversation-row', 'list-message', 'list-more'],
      retried: { limit: 40 },
    },
  ];
  for (const c of failedLoads) {
    test(`${c.name} that fails while rows are shown puts the error and its retry below them`, async () => {
      const first = ok({ conversations: [group()], next_before_created_at: '2030-03-01T10:00:00Z', next_before_conversation_id: 'grp_club' });
      const app = await open({ chats: [], rules: { 'gateway:conversations_list': [first] } });
      await app.host.set('gateway:conversations_list', failure(503, { error: 'service_unavailable' }));
      const before = await app.host.count('gateway:conversations_list');
      await c.fail(app);
      await app.host.waitForCalls('gateway:conversations_list', before + 1);
      await settle(app.page);
      assert.deepEqual(await app.page.$$eval('.navigator-scroll > *', (nodes) => nodes.map((node) => node.className)), c.column);
      assert.equal(await app.page.textContent('.navigator-scroll .list-message [role="alert"]'), 'Нет связи со шлюзом. Проверяем подключение.');
      await app.host.set('gateway:conversations_list', list(group(), direct));
      await press(app.page.locator('.navigator-scroll .list-message'), 'Повторить');
      await settle(app.page);
      assert.deepEqual((await sentBodies(app.host, 'gateway:conversations_list')).at(-1).query, c.retried);
      assert.deepEqual((await rows(app.page)).map(([id]) => id), ['grp_club', 'dch_boris']);
      assert.equal(await app.page.$('.navigator-scroll .list-message'), null);
      finish(app);
    });
  }

  test('typing an address in the local filter switches to people search', async () => {
    const app = await open({ rules: { 'gateway:people_search': [ok({ results: [vera] })] } });
    await app.page.fill('input[data-focus="list-search"]', 'vera@example.org');
    await advance(app.page, 300);
    await settle(app.page);
    assert.equal(await app.page.getAttribute('.choice-list button[aria-pressed="true"]', 'aria-label'), 'Люди');
    assert.deepEqual((await sentBodies(app.host, 'gateway:people_search')).map((request) => request.body), [{ q: 'vera@example.org', limit: 30 }]);
    assert.match(await app.page.textContent('.navigator-scroll'), /Вера/);
    finish(app);
  });

  for (const c of [{ width: 690, onePane: true }, { width: 691, onePane: false }]) {
    test(`at ${c.width} px the ${c.onePane ? 'one-pane' : 'three-column'} layout applies`, async () => {
      const app = await open({ viewport: { width: c.width, height: 700 } });
      await app.page.click('[data-chat-row="grp_club"]');
      await frames(app.page);
      const visible = () => Promise.all(['.navigator', '.conversation', '.conversation-head .mobile-back'].map((selector) => app.page.isVisible(selector)));
      assert.deepEqual(await visible(), c.onePane ? [false, true, true] : [true, true, false]);
      if (c.onePane) {
        await app.page.click('.conversation-head .mobile-back');
        await frames(app.page);
        assert.deepEqual(await visible(), [true, false, false]);
      }
      finish(app);
    });
  }
});

describe('dialogs about people', () => {
  test('a contact: remove it, then open a direct chat with them', async () => {
    const app = await open({ chats: [], rules: { 'gateway:direct_open': [ok(direct)] } });
    await press(app.page, 'Контакты');
    await app.page.click('.result-leading[aria-label="Вера"]');
    await press(dialog(app.page), 'Удалить из контактов');
    await settle(app.page);
    assert.deepEqual(await sentBodies(app.host, 'gateway:contact_remove'), [{ operation: 'contact_remove', params: { user_id: 'usr_vera' } }]);
    assert.deepEqual(await statusLines(app.page), [['Контакт удалён.', 'status'], ['Введите имя, никнейм, точный email или телефон.', 'status']]);
    assert.equal(await dialog(app.page).count(), 0);
    await app.host.set('gateway:conversations_list', list(direct));
    await app.page.click('.result-row:has-text("Борис") .icon-button');
    await settle(app.page);
    assert.deepEqual(await sentBodies(app.host, 'gateway:direct_open'), [{ operation: 'direct_open', body: { peer_user_id: 'usr_boris' } }]);
    assert.equal(await app.page.getAttribute('.rail-button[aria-current="page"]', 'aria-label'), 'Чаты');
    assert.equal(await app.page.textContent('.conversation-title h1'), 'Борис');
    finish(app);
  });

  test("a double click on a row's open-chat button opens the direct chat once", async () => {
    const app = await open({ chats: [], rules: { 'gateway:direct_open': [{ hold: 'open' }] } });
    await press(app.page, 'Контакты');
    await app.page.dblclick('.result-row:has-text("Борис") .icon-button');
    await app.host.waitForHeld('open');
    await settle(app.page);
    assert.equal(await app.host.count('gateway:direct_open'), 1);
    assert.equal(await app.page.isDisabled('.result-row:has-text("Борис") .icon-button'), true);
    await app.host.set('gateway:conversations_list', list(direct));
    await app.host.release('open', ok(direct));
    await settle(app.page);
    assert.equal(await app.page.textContent('.conversation-title h1'), 'Борис');
    finish(app);
  });

  test('a person found by search is added to the contacts', async () => {
    const app = await open({ contacts: [], rules: { 'gateway:people_search': [ok({ results: [gleb] })] } });
    await press(app.page, 'Контакты');
    await app.page.fill('input[data-focus="list-search"]', 'Глеб');
    await advance(app.page, 300);
    await settle(app.page);
    await app.page.click('.result-leading[aria-label="Глеб"]');
    await press(dialog(app.page), 'Добавить в контакты');
    await settle(app.page);
    assert.deepEqual(await sentBodies(app.host, 'gateway:contact_add'), [{ operation: 'contact_add', body: { user_id: 'usr_gleb' } }]);
    assert.deepEqual(await statusLines(app.page), [['Контакт добавлен.', 'status']]);
    finish(app);
  });
});

describe('discovery', () => {
  const cases = [
    { mode: 'Группы', found: { chat_id: 'grp_chess', type: 'group', name: 'Шахматы' }, button: 'Вступить', key: 'gateway:group_join', request: { operation: 'group_join', params: { group_id: 'grp_chess' } } },
    { mode: 'Каналы', found: { chat_id: 'chn_news', type: 'channel', name: 'Новости' }, button: 'Подписаться', key: 'gateway:channel_subscribe', request: { operation: 'channel_subscribe', params: { channel_id: 'chn_news' } } },
  ];
  for (const c of cases) {
    test(`${c.button}: the found conversation is added and shown`, async () => {
      const app = await open({ rules: { 'gateway:conversations_search': [ok({ results: [c.found] })], [c.key]: [ok({ ...c.found, participation: 'member' })] } });
      await app.page.fill('input[data-focus="list-search"]', 'ша');
      await press(app.page, c.mode);
      await advance(app.page, 300);
      await settle(app.page);
      await app.page.click(`.result-leading[aria-label="${c.found.name}"]`);
      await app.host.set('gateway:conversations_list', list(group(), direct, c.found));
      await press(dialog(app.page), c.button);
      await settle(app.page);
      assert.deepEqual(await sentBodies(app.host, c.key), [c.request]);
      assert.equal(await app.page.textContent('.conversation-title h1'), c.found.name);
      finish(app);
    });
  }

  const dialogBodies = [
    { name: 'with a description', fields: { description: 'Для любителей' }, want: ['P:Для любителей', 'BUTTON:Вступить'] },
    { name: 'without one', fields: {}, want: ['BUTTON:Вступить'] },
  ];
  for (const c of dialogBodies) {
    test(`a found conversation's dialog ${c.name} holds only its elements`, async () => {
      const found = { chat_id: 'grp_chess', type: 'group', name: 'Шахматы', ...c.fields };
      const app = await open({ rules: { 'gateway:conversations_search': [ok({ results: [found] })] } });
      await app.page.fill('input[data-focus="list-search"]', 'ша');
      await press(app.page, 'Группы');
      await advance(app.page, 300);
      await settle(app.page);
      await app.page.click('.result-leading[aria-label="Шахматы"]');
      const body = dialog(app.page).locator('.dialog-body');
      assert.deepEqual(await body.evaluate((node) => [...node.childNodes].map((child) => `${child.nodeName}:${child.textContent}`)), c.want);
      finish(app);
    });
  }

  test('a result already in the list is selected without a dialog', async () => {
    const app = await open({ rules: { 'gateway:conversations_search': [ok({ results: [group()] })] } });
    await app.page.fill('input[data-focus="list-search"]', 'клуб');
    await press(app.page, 'Группы');
    await advance(app.page, 300);
    await settle(app.page);
    await app.page.click('.result-leading[aria-label="Клуб"]');
    assert.equal(await dialog(app.page).count(), 0);
    assert.equal(await app.page.textContent('.conversation-title h1'), 'Клуб');
    finish(app);
  });

  test('a join answered after its dialog closed adds nothing', async () => {
    const found = { chat_id: 'grp_chess', type: 'group', name: 'Шахматы' };
    const app = await open({ rules: { 'gateway:conversations_search': [ok({ results: [found] })], 'gateway:group_join': [{ hold: 'join' }] } });
    await app.page.fill('input[data-focus="list-search"]', 'ша');
    await press(app.page, 'Группы');
    await advance(app.page, 300);
    await settle(app.page);
    await app.page.click('.result-leading[aria-label="Шахматы"]');
    await press(dialog(app.page), 'Вступить');
    await app.host.waitForHeld('join');
    await press(dialog(app.page), 'Закрыть');
    await app.host.release('join', ok({ ...found, participation: 'member' }));
    await settle(app.page);
    await app.page.fill('input[data-focus="list-search"]', '');
    await press(app.page, 'Все чаты');
    assert.deepEqual((await rows(app.page)).map(([id]) => id), ['grp_club', 'dch_boris']);
    finish(app);
  });

  test('an already joined result re-read after its dialog closed is neither added nor shown', async () => {
    const found = { chat_id: 'grp_chess', type: 'group', name: 'Шахматы', created_at: '2030-03-02T10:00:00Z', participation: 'member' };
    const app = await open({ rules: { 'gateway:conversations_search': [ok({ results: [found] })] } });
    await app.page.fill('input[data-focus="list-search"]', 'ша');
    await press(app.page, 'Группы');
    await advance(app.page, 300);
    await settle(app.page);
    await app.page.click('.result-leading[aria-label="Шахматы"]');
    // The re-read of the joined chat is held until the dialog has closed; later list loads have it too.
    await app.host.set('gateway:conversations_list', { hold: 'reread' }, list(group(), direct, found));
    await press(dialog(app.page), 'Открыть чат');
    await app.host.waitForHeld('reread');
    await press(dialog(app.page), 'Закрыть');
    await app.host.release('reread', list(found));
    await settle(app.page);
    assert.equal(await app.page.locator('.conversation-title h1').count(), 0, 'nothing was selected');
    await app.page.fill('input[data-focus="list-search"]', '');
    await press(app.page, 'Все чаты');
    assert.deepEqual((await rows(app.page)).map(([id]) => id), ['grp_club', 'dch_boris']);
    finish(app);
  });
});

describe('the window losing focus', () => {
  test('cancels an armed recording and releases the microphone', async () => {
    const app = await open({
      rules: {
        'gateway:message_list': [ok({ messages: [] })],
        microphone_arm: [{ reply: { recording_id: 'rec_1' } }],
        microphone_disarm: [{ reply: null }],
      },
    });
    await app.page.click('[data-chat-row="dch_boris"]');
    await press(app.page, 'Записать голосовое сообщение');
    await app.page.waitForSelector('.thread-footer button[aria-pressed="true"]');
    assert.deepEqual(await app.page.$$eval('.composer-context .status', (nodes) => nodes.map((node) => node.textContent)), ['Идёт запись']);
    await app.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await settle(app.page);
    assert.deepEqual((await app.host.calls('microphone_disarm')).map((call) => call.args), [{ recordingId: 'rec_1' }]);
    const toggle = await app.page.$$eval('.thread-footer button[aria-pressed]', (nodes) => nodes.map((node) => [node.getAttribute('aria-label'), node.getAttribute('aria-pressed')]));
    assert.deepEqual(toggle, [['Записать голосовое сообщение', 'false']]);
    assert.equal(await app.page.locator('.composer-context .status').count(), 0, 'the recording line is gone');
    finish(app);
  });
});

describe('actions answered after their dialog closed', () => {
  const newGroupId = async (app) => (await sentBodies(app.host, 'gateway:group_create'))[0].body.chat_id;
  const cases = [
    {
      name: 'a hidden direct chat leaves the list',
      key: 'gateway:direct_hide',
      // With no contact behind it, the chat's tools open its options rather than the person.
      contacts: [],
      start: async ({ page }) => {
        await page.click('[data-chat-row="dch_boris"]');
        await page.click('.conversation-tools button[aria-label="Ещё"]');
        await press(dialog(page), 'Скрыть чат');
        await press(dialog(page), 'Скрыть чат');
      },
      applied: async ({ page }) => assert.deepEqual((await rows(page)).map(([id]) => id), ['grp_club']),
    },
    {
      name: 'a removed group leaves the list',
      key: 'gateway:group_remove',
      start: async ({ page }) => {
        await openGroupOptions(page);
        await press(dialog(page), 'Удалить чат');
        await press(dialog(page), 'Удалить чат');
      },
      applied: async ({ page }) => assert.deepEqual((await rows(page)).map(([id]) => id), ['dch_boris']),
    },
    {
      name: 'a closed group takes no new messages',
      key: 'gateway:group_close',
      start: async ({ page }) => {
        await openGroupOptions(page);
        await press(dialog(page), 'Закрыть чат');
        await press(dialog(page), 'Закрыть чат');
      },
      applied: async ({ page }) => assert.ok((await statusLines(page)).some(([text]) => text === 'В этой переписке нельзя отправлять новые сообщения.')),
    },
    {
      name: 'a created group is listed and shown',
      key: 'gateway:group_create',
      reply: ok({ created_at: '2030-03-04T11:00:00Z' }),
      start: async ({ page }) => {
        await press(page, 'Новый чат');
        await press(dialog(page), 'Новая группа');
        await dialog(page).locator('input[name="member"]').first().waitFor();
        await dialog(page).locator('input[name="name"]').fill('Походы');
        await press(dialog(page), 'Создать');
      },
      held: async (app) => app.host.set('gateway:conversations_list', list(group(), direct, { chat_id: await newGroupId(app), type: 'group', name: 'Походы', created_at: '2030-03-04T11:00:00Z' })),
      applied: async (app) => {
        assert.ok((await rows(app.page)).some(([id]) => id === app.created));
        assert.equal(await app.page.textContent('.conversation-title h1'), 'Походы');
      },
    },
    {
      name: 'an added contact is announced',
      key: 'gateway:contact_add',
      start: async ({ page }) => {
        await press(page, 'Контакты');
        await page.fill('input[data-focus="list-search"]', 'Глеб');
        await advance(page, 300);
        await settle(page);
        await page.click('.result-leading[aria-label="Глеб"]');
        await press(dialog(page), 'Добавить в контакты');
      },
      applied: async ({ page }) => assert.ok((await statusLines(page)).some(([text]) => text === 'Контакт добавлен.')),
    },
    {
      name: 'an opened direct chat is shown',
      key: 'gateway:direct_open',
      reply: ok(direct),
      start: async ({ page }) => {
        await press(page, 'Контакты');
        await page.click('.result-leading[aria-label="Борис"]');
        await press(dialog(page), 'Открыть чат');
      },
      applied: async ({ page }) => assert.equal(await page.textContent('.conversation-title h1'), 'Борис'),
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await open({ contacts: c.contacts ?? [boris, vera], rules: { [c.key]: [{ hold: 'action' }], 'gateway:people_search': [ok({ results: [gleb] })] } });
      await c.start(app);
      await app.host.waitForHeld('action');
      if (c.held) {
        app.created = await newGroupId(app);
        await c.held(app);
      }
      await press(dialog(app.page), 'Закрыть');
      assert.equal(await dialog(app.page).count(), 0);
      await app.host.release('action', c.reply ?? ok(null));
      await settle(app.page);
      await c.applied(app);
      finish(app);
    });
  }
});

describe('creating and editing', () => {
  test('a new group is created with every ticked member', async () => {
    const app = await open({ rules: { 'gateway:group_create': [ok({ created_at: '2030-03-04T10:00:00Z' })] } });
    await press(app.page, 'Новый чат');
    await press(dialog(app.page), 'Новая группа');
    await dialog(app.page).locator('input[name="member"]').first().waitFor();
    await dialog(app.page).locator('input[name="name"]').fill('Походы');
    await dialog(app.page).locator('textarea[name="description"]').fill('  В горы по выходным  ');
    for (const box of await dialog(app.page).locator('input[name="member"]').all()) await box.check();
    await app.host.set('gateway:conversations_list', list(group(), direct, { chat_id: 'grp_new', type: 'group', name: 'Походы' }));
    await press(dialog(app.page), 'Создать');
    await settle(app.page);
    const [sent] = await sentBodies(app.host, 'gateway:group_create');
    assert.deepEqual(Object.keys(sent.body), ['name', 'description', 'member_user_ids', 'chat_id']);
    assert.deepEqual(sent.body.member_user_ids, ['usr_boris', 'usr_vera', 'usr_gleb']);
    assert.equal(sent.body.description, 'В горы по выходным');
    assert.match(sent.body.chat_id, /^grp_[0-9a-f]{32}$/);
    finish(app);
  });

  test('a new channel offers the first 100 contacts; a new group pages them 25 at a time', async () => {
    const many = Array.from({ length: 130 }, (_, n) => ({ user_id: `usr_${n}`, display_name: `Контакт ${n}` }));
    const app = await open({ contacts: many });
    const offered = () => dialog(app.page).locator('input[name="member"]').evaluateAll((nodes) => nodes.map((node) => node.value));
    await press(app.page, 'Новый чат');
    await press(dialog(app.page), 'Новый канал');
    assert.deepEqual(await offered(), many.slice(0, 100).map((person) => person.user_id));
    await press(dialog(app.page), 'Закрыть');
    await press(app.page, 'Новый чат');
    await press(dialog(app.page), 'Новая группа');
    await dialog(app.page).locator('input[name="member"]').first().waitFor();
    assert.equal((await offered()).length, 25);
    await press(dialog(app.page), 'Показать ещё');
    assert.equal((await offered()).length, 50);
    assert.equal(await app.page.evaluate(() => document.activeElement.value), 'usr_25');
    finish(app);
  });

  for (const kind of ['Новый канал', 'Новая группа']) {
    test(`${kind}: the members offered leave out the account and ids over 128 characters`, async () => {
      const app = await open({ contacts: [me, longest, tooLong, boris] });
      await press(app.page, 'Новый чат');
      await press(dialog(app.page), kind);
      await dialog(app.page).locator('input[name="member"]').first().waitFor();
      assert.deepEqual(await dialog(app.page).locator('input[name="member"]').evaluateAll((nodes) => nodes.map((node) => node.value)), [longest.user_id, 'usr_boris']);
      finish(app);
    });
  }

  test('a name with a space is refused by the form', async () => {
    const app = await open();
    await press(app.page, 'Новый чат');
    await press(dialog(app.page), 'Новый канал');
    await dialog(app.page).locator('input[name="name"]').fill('два слова');
    await press(dialog(app.page), 'Создать');
    await settle(app.page);
    assert.equal(await app.host.count('gateway:channel_create'), 0);
    finish(app);
  });

  test('the owner edits, closes and removes a group', async () => {
    const app = await open();
    await openGroupOptions(app.page);
    await press(dialog(app.page), 'Изменить описание');
    await dialog(app.page).locator('input[name="name"]').fill('Клуб2');
    await press(dialog(app.page), 'Сохранить');
    await settle(app.page);
    assert.deepEqual(await sentBodies(app.host, 'gateway:group_update'), [{ operation: 'group_update', params: { group_id: 'grp_club' }, body: { name: 'Клуб2', description: 'Книжный клуб' } }]);
    await openGroupOptions(app.page);
    await press(dialog(app.page), 'Закрыть чат');
    await press(dialog(app.page), 'Закрыть чат');
    await settle(app.page);
    assert.deepEqual(await sentBodies(app.host, 'gateway:group_close'), [{ operation: 'group_close', params: { group_id: 'grp_club' } }]);
    await openGroupOptions(app.page);
    await press(dialog(app.page), 'Удалить чат');
    await press(dialog(app.page), 'Удалить чат');
    await settle(app.page);
    assert.deepEqual(await sentBodies(app.host, 'gateway:group_remove'), [{ operation: 'group_remove', params: { group_id: 'grp_club' } }]);
    assert.deepEqual((await rows(app.page)).map(([id]) => id), ['dch_boris']);
    finish(app);
  });

  test('a direct chat is hidden through its options', async () => {
    const app = await open({ contacts: [] });
    await app.page.click('[data-chat-row="dch_boris"]');
    await app.page.click('.conversation-tools button[aria-label="Ещё"]');
    await press(dialog(app.page), 'Скрыть чат');
    await press(dialog(app.page), 'Скрыть чат');
    await settle(app.page);
    assert.deepEqual(await sentBodies(app.host, 'gateway:direct_hide'), [{ operation: 'direct_hide', params: { chat_id: 'dch_boris' } }]);
    assert.equal(await app.page.$('[data-chat-row="dch_boris"]'), null);
    finish(app);
  });
});

describe('group options', () => {
  const cases = [
    { name: 'admin of an active group', role: 'admin', lifecycle: 'active', picker: true, line: null },
    { name: 'member of an active group', role: 'member', lifecycle: 'active', picker: false, line: 'Добавлять участников могут администраторы группы.' },
    { name: 'admin of a closed group', role: 'admin', lifecycle: 'closed', picker: false, line: 'В закрытую группу нельзя добавлять участников.' },
    { name: 'member of a closed group', role: 'member', lifecycle: 'closed', picker: false, line: 'В закрытую группу нельзя добавлять участников.' },
    { name: 'admin of a removed group', role: 'admin', lifecycle: 'removed', picker: false, line: 'Для этого действия недостаточно прав.' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const chat = group({ owner_user_id: 'usr_owner', lifecycle_state: c.lifecycle, memberships: [{ user_id: 'usr_anna', role: c.role }, { user_id: 'usr_boris', role: 'member' }] });
      const app = await open({ chats: [chat] });
      await openGroupOptions(app.page);
      assert.equal(await dialog(app.page).locator('button:has-text("Добавить участника")').count(), c.picker ? 1 : 0);
      const lines = await dialog(app.page).locator('.status').allTextContents();
      assert.deepEqual(lines, c.line ? [c.line] : []);
      if (c.lifecycle !== 'removed') {
        assert.deepEqual(await dialog(app.page).locator('.member-list li').allTextContents(), ['Анна Петрова (anna@home)'.replace(' (anna@home)', ''), 'Борис']);
        assert.match(await dialog(app.page).textContent(), /Книжный клуб/, 'a group owned by someone else shows its description and no actions');
        assert.equal(await dialog(app.page).locator('button.danger').count(), 0);
      }
      finish(app);
    });
  }

  const additions = [
    { name: 'added', answer: ok(null, 204), member: true, line: ['Участник добавлен.', 'status'] },
    { name: '409 while now a member', answer: failure(409, { error: 'already_member' }), member: true, line: ['Пользователь уже в группе.', 'status'] },
    { name: '409 while still not a member', answer: failure(409, { error: 'conflict' }), member: false, line: ['Не удалось добавить участника. Состав группы обновлён.', 'alert'] },
    { name: '403', answer: failure(403, { error: 'forbidden' }), member: false, line: ['Для этого действия недостаточно прав.', 'alert'] },
    { name: '404', answer: failure(404, { error: 'not_found' }), member: false, line: ['Для этого действия недостаточно прав.', 'alert'] },
  ];
  for (const c of additions) {
    test(`adding a member: ${c.name}`, async () => {
      const app = await open({ rules: { 'gateway:group_member_add': [c.answer] } });
      await openGroupOptions(app.page);
      assert.deepEqual(await dialog(app.page).locator('input[name="member"]').evaluateAll((nodes) => nodes.map((node) => node.value)), ['usr_vera', 'usr_gleb']);
      await dialog(app.page).locator('input[value="usr_vera"]').check();
      const after = group({ memberships: [...group().memberships, ...(c.member ? [{ user_id: 'usr_vera', role: 'member' }] : [])] });
      await app.host.set('gateway:conversations_list', list(after, direct));
      await press(dialog(app.page), 'Добавить участника');
      await settle(app.page);
      assert.deepEqual(await sentBodies(app.host, 'gateway:group_member_add'), [{ operation: 'group_member_add', params: { group_id: 'grp_club' }, body: { user_id: 'usr_vera' } }]);
      const [line] = await dialog(app.page).locator('.dialog-body .status').evaluateAll((nodes) => nodes.map((node) => [node.textContent, node.getAttribute('role')]));
      assert.deepEqual(line, c.line);
      assert.equal(await dialog(app.page).count(), 1);
      finish(app);
    });
  }

  const searchPages = [
    { name: 'the last page', reply: { results: [gleb] }, want: ['FIELDSET'] },
    { name: 'a page with more behind it', reply: { results: [gleb], next_cursor: 'page2' }, want: ['FIELDSET', 'BUTTON'] },
  ];
  for (const c of searchPages) {
    test(`the member search's results for ${c.name} hold the found people and a button only for more`, async () => {
      const app = await open({ contacts: [], rules: { 'gateway:people_search': [ok(c.reply)] } });
      await openGroupOptions(app.page);
      await dialog(app.page).locator('input[name="query"]').fill('гл');
      await press(dialog(app.page), 'Поиск');
      await settle(app.page);
      const results = dialog(app.page).locator('.group-member-search + form > div').first();
      assert.deepEqual(await results.evaluate((node) => [...node.childNodes].map((child) => child.nodeName)), c.want);
      finish(app);
    });
  }

  test('the member search offers only people who are not members, the account or too long ids', async () => {
    const app = await open({ contacts: [], rules: { 'gateway:people_search': [ok({ results: [me, boris, tooLong, longest, gleb] })] } });
    await openGroupOptions(app.page);
    await dialog(app.page).locator('input[name="query"]').fill('гл');
    await press(dialog(app.page), 'Поиск');
    await settle(app.page);
    assert.deepEqual(await dialog(app.page).locator('input[name="member"]').evaluateAll((nodes) => nodes.map((node) => node.value)), [longest.user_id, 'usr_gleb']);
    finish(app);
  });
});

describe('settings', () => {
  async function openSettings(options = {}) {
    const app = await open(options);
    await press(app.page, 'Настройки');
    await settle(app.page);
    return app;
  }

  test('a nickname the list would hide is kept when only the theme is saved', async () => {
    const app = await openSettings({ rules: { 'gateway:profile_update': [ok({ ...me, theme: 'dark' })] } });
    assert.equal(await app.page.inputValue('input[name="nickname"]'), 'anna@home');
    await app.page.selectOption('select[name="theme"]', 'dark');
    await press(app.page.locator('.settings form').first(), 'Сохранить');
    await settle(app.page);
    const [sent] = await sentBodies(app.host, 'gateway:profile_update');
    assert.deepEqual(sent.body, { display_name: 'Анна Петрова', nickname: 'anna@home', status_text: 'На связи', locale: 'ru', theme: 'dark' });
    assert.equal(await app.page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    finish(app);
  });

  test('the language changes only once the save has succeeded; a failed save keeps what was typed', async () => {
    const app = await openSettings({ rules: { 'gateway:profile_update': [{ hold: 'save' }] } });
    await app.page.fill('input[name="status_text"]', 'В отпуске');
    await app.page.selectOption('select[name="locale"]', 'en');
    await press(app.page.locator('.settings form').first(), 'Сохранить');
    await app.host.waitForHeld('save');
    assert.equal(await app.page.evaluate(() => document.documentElement.lang), 'ru');
    await app.host.release('save', failure(500, { error: 'internal' }));
    await settle(app.page);
    assert.equal(await app.page.evaluate(() => document.documentElement.lang), 'ru');
    assert.deepEqual(await statusLines(app.page).then((lines) => lines.filter(([, role]) => role === 'alert')), [['Не удалось выполнить действие. Повторите попытку.', 'alert']]);
    assert.deepEqual([await app.page.inputValue('input[name="status_text"]'), await app.page.inputValue('select[name="locale"]')], ['В отпуске', 'en']);
    await app.host.set('gateway:profile_update', ok({ ...me, status_text: 'В отпуске' }));
    await press(app.page.locator('.settings form').first(), 'Сохранить');
    await settle(app.page);
    assert.deepEqual(
      await app.page.evaluate(() => [document.documentElement.lang, localStorage.getItem('tovin.desktop.locale'), document.querySelector('.navigator h1').textContent]),
      ['en', 'en', 'Settings'],
    );
    finish(app);
  });

  const refusals = [
    { name: 'a 6 MiB PNG', file: { name: 'big.png', mimeType: 'image/png', size: 6 * 1024 * 1024 } },
    { name: 'a GIF', file: { name: 'cat.gif', mimeType: 'image/gif', size: 100 } },
    { name: 'a PNG declared as JPEG', file: { name: 'cat.png', mimeType: 'image/jpeg', size: 100 } },
  ];
  for (const c of refusals) {
    test(`the avatar chooser refuses ${c.name} before sending anything`, async () => {
      const app = await openSettings();
      await app.page.setInputFiles('.settings input[type="file"]', { name: c.file.name, mimeType: c.file.mimeType, buffer: Buffer.alloc(c.file.size, 1) });
      await settle(app.page);
      assert.ok((await statusLines(app.page)).some(([text, role]) => text === 'Этот тип или размер файла не поддерживается.' && role === 'alert'));
      assert.equal(await app.host.count('gateway:profile_avatar_update'), 0);
      finish(app);
    });
  }

  // The boxes show what the service answered, whichever way it went.
  const consents = [
    { name: 'the service turns phone discovery on', answer: { email: true, phone: true } },
    { name: 'the service keeps phone discovery off', answer: { email: true, phone: false } },
  ];
  for (const c of consents) {
    test(`consent: only the changed box is sent; ${c.name}`, async () => {
      const app = await openSettings({ rules: { 'gateway:discovery_consent_update': [ok(c.answer)] } });
      await app.page.check('input[name="phone"]');
      await press(app.page.locator('.settings form').nth(1), 'Сохранить');
      await settle(app.page);
      assert.deepEqual(await sentBodies(app.host, 'gateway:discovery_consent_update'), [{ operation: 'discovery_consent_update', body: { phone: true } }]);
      const shown = await app.page.$eval('.settings form:nth-of-type(2)', (form) => ({
        email: form.querySelector('input[name="email"]').checked,
        phone: form.querySelector('input[name="phone"]').checked,
        line: form.querySelector('.status')?.textContent,
      }));
      assert.deepEqual(shown, { ...c.answer, line: 'Сохранено.' });
      finish(app);
    });
  }
});
