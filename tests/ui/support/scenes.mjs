// Replies and page probes shared by the browser tests.

export const realm = 'origin-test';
export const session = { account_id: 'usr_anna', persistence: 'persistent' };
export const ok = (body = null, status = 200) => ({ reply: { status, body } });
export const profileBody = { user_id: 'usr_anna', display_name: 'Анна Петрова' };
export const profile = ok(profileBody);
export const signedIn = { gateway_configured: true, realm, session };
export const failure = (status, body) => ({ reply: { status, body } });
export const commandError = (code) => ({ fail: { code } });

// The host's first answers for the signed-in screen: the account's profile, `chats` listed, no contacts,
// no receipts, and `messageList` for every message page.
export function signedInScreen(chats, messageList = ok({ messages: [] })) {
  return {
    desktop_status: [{ reply: signedIn }],
    'gateway:profile_get': [profile],
    'gateway:conversations_list': [ok({ conversations: chats })],
    'gateway:contacts_list': [ok({ contacts: [] })],
    'gateway:receipts_summary': [ok({ participants: [] })],
    'gateway:message_list': [messageList],
  };
}

export const textsRu = {
  setup: 'Адрес шлюза задаётся при запуске приложения. Проверьте настройку подключения и перезапустите Вирк.',
  offline: 'Нет связи со шлюзом. Проверяем подключение.',
};

// The status lines of the page in order, as [text, role].
export function statusLines(page) {
  return page.$$eval('#app .status', (nodes) => nodes.map((node) => [node.textContent, node.getAttribute('role')]));
}

export function dispatch(page, target, type) {
  return page.evaluate(
    ([where, name]) => (where === 'document' ? document : window).dispatchEvent(new Event(name)),
    [target, type],
  );
}

// Waits until the page has rendered at least `count` times in all.
export function rendered(page, count) {
  return page.waitForFunction((wanted) => window.__renders >= wanted, count, { polling: 20 });
}

export function renders(page) {
  return page.evaluate(() => window.__renders);
}

export function submitButtons(page) {
  return page.$$eval('#app button[type="submit"]', (nodes) => nodes.map((node) => ({ text: node.textContent, disabled: node.disabled })));
}

// Signs out the way a person does: the settings tab, its sign-out button, then the confirmation.
export async function signOut(page) {
  await page.click('.rail-button[aria-label="Настройки"]');
  await page.click('.settings-nav-button:has-text("Выйти")');
  await page.click('dialog button.danger');
}
