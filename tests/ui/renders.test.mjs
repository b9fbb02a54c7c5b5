// What the user is doing survives the page being drawn again, in Chromium on the page's real clock,
// against a scripted host whose realtime channel the test writes into: text composed through an input
// method while renders land (in the signed-in screen's fields and in the sign-in card), every field of
// the sign-in card and the settings pane typed into and selected across a render, a press on a
// chat row held while the list is redrawn, a drag of the chat list's scroll bar across redraws of its
// rows, and the composer's scroll offset, undo history and selection across a render that has nothing
// to do with it.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openApp, startBrowser } from './support/browser.mjs';
import { commandError, ok, realm, rendered, renders, session, signedInScreen, textsRu } from './support/scenes.mjs';
import { rawMessages } from './support/thread-page.mjs';

let harness;
before(async () => {
  // The scroll bar is dragged with the mouse, so it is drawn: Playwright hides scroll bars by default.
  harness = await startBrowser({ showScrollbars: true });
});
after(() => harness.close());

const account = session.account_id;
const group = (n, name = `Беседа ${n}`) => ({
  chat_id: `grp_${n}`,
  type: 'group',
  name,
  updated_at: new Date(Date.parse('2030-03-04T10:00:00Z') - n * 60000).toISOString(),
});

async function open({ chats, messages = {}, rules = {} }) {
  const opened = await openApp(harness, {
    clock: false,
    rules: { ...signedInScreen(chats, { byQuery: 'before_sequence', answers: { '': ok({ messages: [] }), ...messages } }), ...rules },
  });
  const { page } = opened;
  await page.waitForSelector('.conversation-row');
  await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.key === 'realtime_start'));
  // The realtime link comes up: a new epoch (the lists are read again) and the link connected.
  await page.evaluate((scope) => {
    window.__fakeHost.send({ ...scope, kind: 'reconcile', epoch: 1 }, { ...scope, kind: 'status', state: 'connected' });
  }, { realm, account_id: account });
  await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.key === 'realtime_ready'));
  await frames(page);
  return opened;
}

// Two animation frames of the page: whatever was drawn for the last change has been painted.
function frames(page) {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// A new message from someone else arrives live in a chat, as the realtime link delivers it.
let order = 0;
function arrives(page, chatId, sequence, body) {
  order += 1;
  return page.evaluate(
    ([scope, event, at]) => window.__fakeHost.send({ ...scope, kind: 'event', epoch: 1, order: at, event }),
    [
      { realm, account_id: account },
      { type: 'message.created', chat_id: chatId, message_id: `msg_live_${order}`, sequence, sender_user_id: 'usr_peer', body, created_at: '2030-03-04T10:05:00Z' },
      order,
    ],
  );
}

async function openChat(page, chatId) {
  await page.click(`[data-chat-row="${chatId}"]`);
  await page.waitForSelector(`[data-chat-row="${chatId}"][aria-current="true"]`);
  await page.waitForSelector('[data-testid="desktop-conversation"] article.bubble, [data-testid="desktop-conversation"] .list-message');
  await frames(page);
}

test('text composed through an input method is the committed text, in the same field, whatever renders land meanwhile', async () => {
  const chats = [group(1), group(2, '日本'), group(3, 'にほん茶')];
  const messages = { '': ok({ messages: rawMessages('grp_1', 1, 30) }) };
  const cases = [
    {
      name: 'the chat-list search, drawn again by its own input',
      field: 'input[data-focus="list-search"]',
      prepare: async () => {},
      between: async () => {},
      found: (page) => page.$$eval('.conversation-row', (rows) => rows.map((row) => row.getAttribute('data-chat-row'))),
      expected: ['grp_2'],
    },
    {
      name: 'the in-chat search, drawn again by its own input',
      field: 'input[data-focus="thread-search"]',
      prepare: async (page) => {
        await openChat(page, 'grp_1');
        await page.click('[data-testid="desktop-conversation"] .conversation-tools button[aria-pressed]');
        await page.waitForSelector('input[data-focus="thread-search"]');
      },
      between: async () => {},
    },
    {
      name: 'the composer, drawn again by a new message',
      field: 'textarea[data-focus="composer"]',
      prepare: async (page) => openChat(page, 'grp_1'),
      between: async (page, step) => {
        await arrives(page, 'grp_1', 30 + step, `Новое ${step}`);
        await page.waitForFunction((text) => [...document.querySelectorAll('.bubble-body')].some((body) => body.textContent === text), `Новое ${step}`);
      },
    },
  ];
  const seen = {};
  const expected = {};
  for (const scene of cases) {
    order = 0;
    const { page, context, problems } = await open({ chats, messages });
    await scene.prepare(page);
    await page.focus(scene.field);
    await page.evaluate((selector) => {
      window.__field = document.querySelector(selector);
    }, scene.field);
    const ime = await context.newCDPSession(page);
    let step = 0;
    for (const text of ['に', 'にほ', 'にほん']) {
      await ime.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
      step += 1;
      await scene.between(page, step);
      await frames(page);
    }
    await ime.send('Input.insertText', { text: '日本' });
    await frames(page);
    await ime.detach();
    seen[scene.name] = await page.evaluate((selector) => {
      const field = document.querySelector(selector);
      return { value: field.value, same: field === window.__field, focused: document.activeElement === field };
    }, scene.field);
    expected[scene.name] = { value: '日本', same: true, focused: true };
    if (scene.found) {
      seen[scene.name].found = await scene.found(page);
      expected[scene.name].found = scene.expected;
    }
    assert.deepEqual(problems, [], scene.name);
  }
  assert.deepEqual(seen, expected);
});

test('a render that would change the field being composed in waits until the composition ends', async () => {
  // The account's own language arrives with its profile while the user composes: the field's
  // placeholder changes only once the text is committed, whether or not the field's input draws.
  const cases = [
    { name: 'the list search, whose input draws', field: 'input[data-focus="list-search"]', prepare: async () => {}, placeholders: ['Поиск', 'Search'] },
    { name: 'the composer, whose input draws nothing', field: 'textarea[data-focus="composer"]', prepare: (page) => openChat(page, 'grp_1'), placeholders: ['Сообщение', 'Message'] },
  ];
  const seen = {};
  const expected = {};
  for (const { name, field, prepare, placeholders } of cases) {
    const { page, context, problems } = await openApp(harness, {
      clock: false,
      rules: { ...signedInScreen([group(1), group(2, '日本')], ok({ messages: rawMessages('grp_1', 1, 3) })), 'gateway:profile_get': [{ hold: 'profile' }] },
    });
    await page.waitForSelector('.conversation-row');
    await prepare(page);
    await page.focus(field);
    const ime = await context.newCDPSession(page);
    await ime.send('Input.imeSetComposition', { text: 'にほ', selectionStart: 2, selectionEnd: 2 });
    await frames(page);
    await page.evaluate(() => window.__fakeHost.release('profile', { reply: { status: 200, body: { user_id: 'usr_anna', display_name: 'Анна', locale: 'en' } } }));
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    await frames(page);
    const placeholder = () => page.$eval(field, (node) => [node.value, node.placeholder]);
    const composing = await placeholder();
    await ime.send('Input.insertText', { text: '日本' });
    await frames(page);
    await ime.detach();
    seen[name] = { composing, committed: await placeholder() };
    // While composing, the field is left as it was; after the composition, it is drawn.
    expected[name] = { composing: ['にほ', placeholders[0]], committed: ['日本', placeholders[1]] };
    assert.deepEqual(problems, [], name);
  }
  assert.deepEqual(seen, expected);
});

test('a field of the sign-in card being composed in is left alone while the card is drawn around it', async () => {
  // The second health check fails while the user composes the login: the card's offline line is drawn
  // at once, and the composition goes on in the same field.
  const { page, context, problems } = await openApp(harness, { clock: false, rules: { 'gateway:health': [ok(), commandError('gateway_unreachable')] } });
  await page.waitForSelector('.auth-card form');
  const field = 'input[name="identifier"]';
  await page.focus(field);
  await page.evaluate((selector) => {
    window.__field = document.querySelector(selector);
  }, field);
  const ime = await context.newCDPSession(page);
  await ime.send('Input.imeSetComposition', { text: 'にほ', selectionStart: 2, selectionEnd: 2 });
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  await page.waitForFunction(() => window.__fakeHost.calls.filter((call) => call.key === 'gateway:health').length === 2);
  await frames(page);
  const offlineWhileComposing = await page.$$eval('.auth-card .status', (lines) => lines.map((line) => line.textContent));
  const composing = await page.$eval(field, (input) => input.value);
  await ime.send('Input.insertText', { text: '日本' });
  await frames(page);
  await ime.detach();
  const seen = await page.evaluate((selector) => {
    const input = document.querySelector(selector);
    return { value: input.value, same: input === window.__field, focused: document.activeElement === input, lines: [...document.querySelectorAll('.auth-card .status')].map((line) => line.textContent) };
  }, field);
  assert.deepEqual(
    { offlineWhileComposing, composing, ...seen },
    { offlineWhileComposing: [textsRu.offline], composing: 'にほ', value: '日本', same: true, focused: true, lines: [textsRu.offline] },
  );
  assert.deepEqual(problems, []);
});

test('a press on a chat row held while the list is drawn again opens that chat', async () => {
  // Wherever the pointer is on the row: its name, its avatar, its preview or its time.
  const parts = ['b', '.avatar', '.conversation-label .muted', 'time'];
  const opened = {};
  for (const part of parts) {
    order = 0;
    const { page, problems } = await open({ chats: [group(1), group(2), group(3)], messages: { '': ok({ messages: rawMessages('grp_1', 1, 5) }) } });
    await openChat(page, 'grp_1');
    const box = await page.locator(`[data-chat-row="grp_3"] ${part}`).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    // A live answer in the open chat: its row and the pane are drawn again while the button is held.
    await arrives(page, 'grp_1', 6, 'Ответ');
    await page.waitForFunction(() => document.querySelector('[data-chat-row="grp_1"] .conversation-label .muted')?.textContent === 'Ответ');
    await frames(page);
    await page.mouse.up();
    await frames(page);
    opened[part] = await page.evaluate(() => document.querySelector('.conversation-row[aria-current="true"]')?.getAttribute('data-chat-row'));
    assert.deepEqual(problems, []);
  }
  assert.deepEqual(opened, Object.fromEntries(parts.map((part) => [part, 'grp_3'])));
});

test('a chat row focused from the keyboard keeps the focus when a new message moves it to the top, and Enter opens its chat', async () => {
  order = 0;
  const { page, host, problems } = await open({ chats: [group(1), group(2), group(3)] });
  await page.focus('[data-chat-row="grp_3"]');
  await page.evaluate(() => {
    window.__row = document.activeElement;
  });
  // The list read again after the message has the chat at its top.
  await host.set('gateway:conversations_list', ok({ conversations: [{ ...group(3), updated_at: '2030-03-04T10:05:00Z' }, group(1), group(2)] }));
  await arrives(page, 'grp_3', 1, 'Наверх');
  await page.waitForFunction(() => document.querySelector('.conversation-row')?.getAttribute('data-chat-row') === 'grp_3');
  await frames(page);
  const focused = await page.evaluate(() => ({ same: document.activeElement === window.__row, row: document.activeElement.getAttribute('data-chat-row') }));
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-chat-row="grp_3"][aria-current="true"]', { timeout: 5000 }).catch(() => null);
  const opened = await page.evaluate(() => document.querySelector('.conversation-row[aria-current="true"]')?.getAttribute('data-chat-row') ?? null);
  assert.deepEqual({ focused, opened }, { focused: { same: true, row: 'grp_3' }, opened: 'grp_3' });
  assert.deepEqual(problems, []);
});

test('dragging the scroll bar of a long chat list carries it to the end while its rows are drawn anew', async () => {
  const chats = Array.from({ length: 300 }, (_, n) => group(n));
  const { page, problems } = await open({ chats });
  const list = '.navigator-scroll[data-scroll]';
  await page.evaluate((selector) => {
    window.__list = document.querySelector(selector);
  }, list);
  const box = await page.locator(list).boundingBox();
  const bar = await page.$eval(list, (node) => ({ width: node.offsetWidth - node.clientWidth, height: node.clientHeight, full: node.scrollHeight }));
  assert.ok(bar.width > 0, 'the list has a scroll bar');
  const x = box.x + box.width - bar.width / 2;
  // The thumb sits at the top of the bar, below its arrow, if any: the first point where a small drag
  // moves the list by less than a page (a press on the bare track would move it by a page).
  let thumb = null;
  for (let y = 1; y < 60 && thumb === null; y += 2) {
    await page.$eval(list, (node) => node.scrollTo(0, 0));
    await frames(page);
    await page.mouse.move(x, box.y + y);
    await page.mouse.down();
    await page.mouse.move(x, box.y + y + 2);
    await page.mouse.up();
    const moved = await page.$eval(list, (node) => node.scrollTop);
    if (moved > 0 && moved < bar.height / 2) thumb = y;
  }
  assert.ok(thumb !== null, 'the thumb of the scroll bar was found');
  await page.$eval(list, (node) => node.scrollTo(0, 0));
  await frames(page);
  // A slow drag to the bottom of the bar, a frame between moves, so that the rows are drawn anew as
  // the drawn range moves.
  await page.mouse.move(x, box.y + thumb);
  await page.mouse.down();
  const steps = 40;
  for (let step = 1; step <= steps; step += 1) {
    await page.mouse.move(x, box.y + thumb + ((box.height - thumb) * step) / steps);
    await frames(page);
  }
  await page.mouse.up();
  await frames(page);
  const end = await page.$eval(list, (node) => ({ left: node.scrollHeight - node.clientHeight - node.scrollTop, same: node === window.__list }));
  assert.ok(end.left < 2, `the list was dragged to its end (${end.left} px of ${bar.full} left)`);
  assert.ok(end.same, 'the list is the element that was dragged');
  assert.ok(await page.$('[data-chat-row="grp_299"]'), 'the last chat is drawn');
  assert.deepEqual(problems, []);
});

test('a render that has nothing to do with the composer leaves its scroll offset, undo history and selection alone', async () => {
  order = 0;
  const { page, problems } = await open({ chats: [group(1)], messages: { '': ok({ messages: rawMessages('grp_1', 1, 5) }) } });
  await openChat(page, 'grp_1');
  const editor = 'textarea[data-focus="composer"]';
  await page.focus(editor);
  // Typed by the keyboard, so that the browser can undo it; long enough to scroll inside the composer.
  const lines = Array.from({ length: 14 }, (_, n) => `строка ${n}`).join('\n');
  await page.keyboard.insertText(lines);
  const elsewhere = async (sequence) => {
    // A new message in the chat: its row, its message list and the whole screen are drawn again.
    await arrives(page, 'grp_1', sequence, `Другое ${sequence}`);
    await page.waitForFunction((text) => document.querySelector('[data-chat-row="grp_1"] .conversation-label .muted')?.textContent === text, `Другое ${sequence}`);
    await frames(page);
  };

  const scrolled = await page.$eval(editor, (node) => {
    node.setSelectionRange(10, 10);
    node.scrollTop = 60;
    return { top: node.scrollTop, room: node.scrollHeight - node.clientHeight };
  });
  assert.ok(scrolled.room > 60, `the composer scrolls (${scrolled.room} px)`);
  await elsewhere(6);
  const afterScroll = await page.$eval(editor, (node) => ({ top: node.scrollTop, caret: [node.selectionStart, node.selectionEnd] }));

  await page.$eval(editor, (node) => node.setSelectionRange(2, 8, 'backward'));
  await elsewhere(7);
  const afterSelection = await page.$eval(editor, (node) => [node.selectionStart, node.selectionEnd, node.selectionDirection]);

  await page.$eval(editor, (node) => node.setSelectionRange(node.value.length, node.value.length));
  await page.keyboard.insertText('!');
  await elsewhere(8);
  await page.keyboard.press('Control+Z');
  const afterUndo = await page.$eval(editor, (node) => node.value);

  assert.deepEqual(
    { scroll: afterScroll, selection: afterSelection, undone: afterUndo === lines },
    { scroll: { top: 60, caret: [10, 10] }, selection: [2, 8, 'backward'], undone: true },
  );
  assert.deepEqual(problems, []);
});

// What a field holds after the user typed into it, selected part of it backwards and a render that has
// nothing to do with it landed, then after an undo. A field whose type has no selection (an address)
// answers null for it; a checkbox or a list is changed instead of typed into.
async function typeAcrossRender(page, selector, redraw) {
  const kind = await page.$eval(selector, (node) => {
    window.__field = node;
    return node.type;
  });
  if (kind === 'checkbox' || kind === 'select-one') {
    if (kind === 'checkbox') await page.click(selector);
    else await page.selectOption(selector, await page.$eval(selector, (node) => [...node.options].find((option) => !option.selected).value));
    const chosen = await page.$eval(selector, (node) => (node.type === 'checkbox' ? node.checked : node.value));
    await redraw();
    const seen = await page.$eval(selector, (node, wanted) => ({ same: node === window.__field, kept: (node.type === 'checkbox' ? node.checked : node.value) === wanted }), chosen);
    return { seen, wanted: { same: true, kept: true } };
  }
  await page.focus(selector);
  const before = await page.$eval(selector, (node) => {
    try {
      node.setSelectionRange(node.value.length, node.value.length);
    } catch {
      // An address field has no selection: the caret is at its end already.
    }
    return node.value;
  });
  const text = kind === 'email' ? 'anna@example.org' : 'слово 42';
  // Typed by the keyboard, so that the browser can undo it.
  await page.keyboard.insertText(text);
  await page.$eval(selector, (node) => {
    try {
      node.setSelectionRange(1, 4, 'backward');
    } catch {
      // An address field has no selection.
    }
  });
  await redraw();
  const seen = await page.$eval(selector, (node) => {
    let selection = null;
    try {
      selection = node.selectionStart === null ? null : [node.selectionStart, node.selectionEnd, node.selectionDirection];
    } catch {
      selection = null;
    }
    return { same: node === window.__field, focused: document.activeElement === node, value: node.value, selection };
  });
  await page.keyboard.press('Control+Z');
  const undone = (await page.$eval(selector, (node) => node.value)) === before;
  const selection = kind === 'email' ? null : [1, 4, 'backward'];
  return {
    seen: { same: seen.same, focused: seen.focused, typed: seen.value === before + text, selection: seen.selection, undone },
    wanted: { same: true, focused: true, typed: true, selection, undone: true },
  };
}

test('every field of the sign-in card keeps its element, value, selection and undo history across a render of the card', async () => {
  // Each health check answers the other way than the last, so each `online` event draws the card
  // again with its offline line shown or taken away.
  const health = Array.from({ length: 400 }, (_, n) => (n % 2 === 0 ? ok() : commandError('gateway_unreachable')));
  const views = [
    { view: 'login', reach: async () => {}, fields: ['identifier', 'password', 'remember'] },
    {
      view: 'register',
      reach: (page) => page.click('.auth-card .inline-actions button:first-child'),
      fields: ['display_name', 'email', 'password', 'repeat_password', 'accepted', 'remember'],
    },
    {
      view: 'confirm',
      reach: async (page) => {
        await page.click('.auth-card .inline-actions button:first-child');
        await page.waitForSelector('.auth-card[data-view="register"] input[name="accepted"]');
        await page.fill('input[name="display_name"]', 'Анна');
        await page.fill('input[name="email"]', 'anna@example.org');
        await page.fill('input[name="password"]', 'pass word 1');
        await page.fill('input[name="repeat_password"]', 'pass word 1');
        await page.setChecked('input[name="accepted"]', true);
        await page.click('button[type="submit"]');
      },
      fields: ['code'],
    },
    { view: 'recover', reach: (page) => page.click('.auth-card .inline-actions button:last-child'), fields: ['email'] },
    {
      view: 'recover_complete',
      reach: async (page) => {
        await page.click('.auth-card .inline-actions button:last-child');
        await page.waitForSelector('.auth-card[data-view="recover"]');
        await page.click('.auth-card .inline-actions button:last-child');
      },
      fields: ['reset_token', 'password', 'repeat_password'],
    },
  ];
  const seen = {};
  const expected = {};
  for (const { view, reach, fields } of views) {
    for (const name of fields) {
      const { page, problems } = await openApp(harness, {
        clock: false,
        rules: {
          'gateway:health': health,
          'gateway:registration_offer': [ok({ version: 'terms-1', text: 'Условия' })],
          'gateway:register': [ok({ registration_flow: 'flow-1' })],
        },
      });
      await page.waitForSelector('.auth-card form');
      await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.key === 'gateway:health'));
      await reach(page);
      await page.waitForSelector(`.auth-card[data-view="${view}"] form input[name="${name}"]`);
      await frames(page);
      const redraw = async () => {
        const drawn = await renders(page);
        await page.evaluate(() => window.dispatchEvent(new Event('online')));
        await rendered(page, drawn + 1);
        await frames(page);
      };
      const result = await typeAcrossRender(page, `.auth-card form input[name="${name}"]`, redraw);
      seen[`${view} ${name}`] = result.seen;
      expected[`${view} ${name}`] = result.wanted;
      assert.deepEqual(problems, [], `${view} ${name}`);
    }
  }
  assert.deepEqual(seen, expected);
});

// Types into each field of the signed-in screen (reached by `reach`) while a new message in a chat
// draws the whole screen again, and checks what the field holds (see typeAcrossRender).
async function screenFields(fields, rules, reach) {
  const seen = {};
  const expected = {};
  for (const selector of fields) {
    order = 0;
    const { page, problems } = await open({ chats: [group(1)], rules });
    await reach(page, selector);
    let sequence = 0;
    const redraw = async () => {
      sequence += 1;
      const drawn = await renders(page);
      await arrives(page, 'grp_1', sequence, `Другое ${sequence}`);
      await rendered(page, drawn + 1);
      await frames(page);
    };
    const result = await typeAcrossRender(page, selector, redraw);
    seen[selector] = result.seen;
    expected[selector] = result.wanted;
    assert.deepEqual(problems, [], selector);
  }
  assert.deepEqual(seen, expected);
}

test('every field of the settings pane keeps its element, value, selection and undo history while the screen is drawn again', async () => {
  const fields = [
    'input[data-focus="settings-display_name"]',
    'input[data-focus="settings-nickname"]',
    'input[data-focus="settings-status_text"]',
    'select[data-focus="settings-locale"]',
    'select[data-focus="settings-theme"]',
    '.notification-option input',
    'form input[name="email"]',
    'form input[name="phone"]',
  ];
  await screenFields(fields, { 'gateway:discovery_consent_get': [ok({ email: false, phone: true })] }, async (page, selector) => {
    await page.click('.rail-button[aria-label="Настройки"]');
    await page.waitForSelector(selector);
    await page.waitForSelector('form input[name="phone"]');
    await frames(page);
  });
});

// The controls, rows, scrolling lists and status lines of the page a drawing would replace rather than
// keep (file choosers are put in anew by each drawing on purpose), each named by its tag, class and
// label. A status line drawn anew may be read out again.
function unkept(page) {
  return page.evaluate(async () => {
    const { keptByUpdates } = await import('./messenger/dom.js');
    const root = document.getElementById('app');
    const wanted = 'input, textarea, select, button, a[href], [tabindex], [data-scroll], [data-chat-row], .status';
    return [...root.querySelectorAll(wanted)]
      .filter((node) => node.getAttribute('type') !== 'file' && !keptByUpdates(node, root))
      .map((node) => `${node.tagName.toLowerCase()}.${node.className} ${node.getAttribute('aria-label') ?? node.getAttribute('name') ?? node.textContent.slice(0, 20)}`);
  });
}

test('every control, row, scrolling list and status line of the signed-in screen is kept by a drawing', async () => {
  const chats = [group(1), group(2)];
  const person = { user_id: 'usr_vera', display_name: 'Вера', nickname: 'vera' };
  const scenes = [
    { name: 'a chat open', reach: (page) => openChat(page, 'grp_1') },
    { name: 'a chat whose messages did not load', messages: commandError('gateway_unreachable'), reach: (page) => openChat(page, 'grp_1') },
    {
      name: 'the people found',
      reach: async (page) => {
        await page.fill('input[data-focus="list-search"]', 'vera@example.org');
        await page.waitForSelector('.navigator-scroll .result-row');
      },
    },
    {
      name: 'the in-chat search',
      reach: async (page) => {
        await openChat(page, 'grp_1');
        await page.click('[data-testid="desktop-conversation"] .conversation-tools button[aria-pressed]');
        await page.fill('input[data-focus="thread-search"]', 'сообщение');
        await page.waitForTimeout(600);
      },
    },
    {
      name: 'the chat list searched',
      reach: async (page) => {
        await page.fill('input[data-focus="list-search"]', 'Беседа');
        await page.waitForTimeout(600);
      },
    },
    {
      name: 'the groups found',
      reach: async (page) => {
        await page.fill('input[data-focus="list-search"]', 'Клуб');
        await page.click('.choice-list button:nth-child(3)');
        await page.waitForSelector('.navigator-scroll .result-row');
      },
    },
    {
      name: 'the contacts',
      reach: async (page) => {
        await page.click('.rail-button[aria-label="Контакты"]');
        await page.waitForSelector('.navigator-scroll .result-row');
      },
    },
    {
      name: 'the settings',
      reach: async (page) => {
        await page.click('.rail-button[aria-label="Настройки"]');
        await page.waitForSelector('form input[name="phone"]');
      },
    },
    {
      name: 'a message the service did not take',
      rules: { 'gateway:message_send': [commandError('gateway_unreachable')] },
      reach: async (page) => {
        await openChat(page, 'grp_1');
        await page.fill('textarea[data-focus="composer"]', 'Привет');
        await page.press('textarea[data-focus="composer"]', 'Enter');
        await page.waitForSelector('.thread-footer .status.error');
      },
    },
    {
      name: 'the settings saved',
      rules: { 'gateway:discovery_consent_update': [ok({ email: true, phone: true })] },
      reach: async (page) => {
        await page.click('.rail-button[aria-label="Настройки"]');
        await page.check('input[name="email"]');
        await page.click('.settings form:nth-of-type(2) button[type="submit"]');
        await page.waitForSelector('.settings form .status');
      },
    },
    {
      name: 'the gateway out of reach',
      rules: { 'gateway:health': [ok(), commandError('gateway_unreachable')] },
      reach: async (page) => {
        await page.evaluate(() => window.dispatchEvent(new Event('online')));
        await page.waitForSelector('.navigator .status');
      },
    },
  ];
  const seen = {};
  for (const { name, reach, rules = {}, messages = ok({ messages: rawMessages('grp_1', 1, 5) }) } of scenes) {
    order = 0;
    const { page, problems } = await open({
      chats,
      messages: { '': messages },
      rules: {
        'gateway:discovery_consent_get': [ok({ email: false, phone: true })],
        'gateway:contacts_list': [ok({ contacts: [person] })],
        'gateway:people_search': [ok({ results: [person] })],
        'gateway:conversations_search': [ok({ results: [{ chat_id: 'grp_club', type: 'group', name: 'Клуб' }] })],
        ...rules,
      },
    });
    await reach(page);
    await frames(page);
    seen[name] = await unkept(page);
    assert.deepEqual(problems, [], name);
  }
  assert.deepEqual(seen, Object.fromEntries(scenes.map(({ name }) => [name, []])));
});

test('every control and scrolling region of the sign-in card is kept by a drawing', async () => {
  const views = {
    login: async () => {},
    register: (page) => page.click('.auth-card .inline-actions button:first-child'),
    recover: (page) => page.click('.auth-card .inline-actions button:last-child'),
  };
  const seen = {};
  for (const [view, reach] of Object.entries(views)) {
    const { page, problems } = await openApp(harness, { clock: false, rules: { 'gateway:registration_offer': [ok({ version: 'terms-1', text: 'Условия' })] } });
    await page.waitForSelector('.auth-card form');
    await reach(page);
    await page.waitForSelector(`.auth-card[data-view="${view}"] form`);
    await page.waitForFunction(() => !document.querySelector('.auth-card[data-view="register"]') || document.querySelector('.offer-text'));
    await frames(page);
    seen[view] = await unkept(page);
    assert.deepEqual(problems, [], view);
  }
  assert.deepEqual(seen, { login: [], register: [], recover: [] });
});

test('the fields of a dialog keep their element, value, selection and undo history while the screen behind it is drawn again', async () => {
  const person = { user_id: 'usr_vera', display_name: 'Вера', nickname: 'vera' };
  const fields = ['dialog input[name="name"]', 'dialog textarea[name="description"]', 'dialog input[name="member"]'];
  await screenFields(fields, { 'gateway:contacts_list': [ok({ contacts: [person] })] }, async (page, selector) => {
    // A new group: its name, its description and the contacts to add.
    await page.click('.navigator-head button[aria-label="Новый чат"]');
    await page.click('dialog[open] .field-list button:nth-child(2)');
    await page.waitForSelector(selector);
  });
});
