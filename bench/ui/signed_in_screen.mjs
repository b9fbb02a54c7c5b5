// Figures of the signed-in screen in Debian's Chromium against a scripted host: a full render of the
// screen with 2000 chats (50 pages) and 500 contacts loaded, median and spread of 100 renders (the
// current tab's button, which re-renders everything; from the click to the end of the frame that shows
// it, laid out); one keystroke in the list search to the frame with the redrawn, laid-out list (100
// keystrokes); and the renderer process's PSS with those lists
// against the signed-out page. Run: node bench/ui/signed_in_screen.mjs

import { readFile } from 'node:fs/promises';
import { openApp, settle, startBrowser } from '../../tests/ui/support/browser.mjs';
import { ok, signedIn } from '../../tests/ui/support/scenes.mjs';

const pages = 50;
const perPage = 40;
const contactCount = 500;
const samples = 100;

const minute = 60000;
const base = Date.parse('2030-03-04T10:00:00Z');
function chatPage(index) {
  const chats = [];
  for (let row = 0; row < perPage; row += 1) {
    const n = index * perPage + row;
    const created = new Date(base - n * minute).toISOString();
    const kind = n % 3;
    chats.push(
      kind === 0
        ? { chat_id: `dch_${n}`, type: 'direct', participant_a_user_id: 'usr_anna', participant_b_user_id: `usr_${n % contactCount}`, created_at: created, updated_at: created, unread_count: n % 7 === 0 ? n : 0 }
        : { chat_id: `${kind === 1 ? 'grp' : 'chn'}_${n}`, type: kind === 1 ? 'group' : 'channel', name: `Беседа номер ${n}`, description: `Описание беседы ${n}`, created_at: created, updated_at: created, unread_count: n % 5 },
    );
  }
  const last = chats.at(-1);
  const next = index + 1 < pages ? { next_before_created_at: last.created_at, next_before_conversation_id: last.chat_id } : {};
  return ok({ conversations: chats, ...next });
}
const lastId = (index) => {
  const n = index * perPage + perPage - 1;
  const kind = n % 3;
  return kind === 0 ? `dch_${n}` : `${kind === 1 ? 'grp' : 'chn'}_${n}`;
};
const contacts = Array.from({ length: contactCount }, (_, n) => ({ user_id: `usr_${n}`, display_name: `Контакт ${n} Фамилия`, nickname: `nick${n}`, status_text: 'На связи' }));

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const describe = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return `median ${median(values).toFixed(2)} ms (p10 ${sorted[Math.floor(sorted.length / 10)].toFixed(2)}, p90 ${sorted[Math.floor((sorted.length * 9) / 10)].toFixed(2)}, max ${sorted.at(-1).toFixed(2)})`;
};

async function rendererPss(page) {
  const session = await page.context().newCDPSession(page);
  await session.send('HeapProfiler.collectGarbage');
  const { usedSize } = await session.send('Runtime.getHeapUsage');
  const { nodes } = await session.send('Memory.getDOMCounters');
  await session.detach();
  const browserSession = await page.context().browser().newBrowserCDPSession();
  const { processInfo } = await browserSession.send('SystemInfo.getProcessInfo');
  await browserSession.detach();
  let total = 0;
  for (const info of processInfo.filter((entry) => entry.type === 'renderer')) {
    const rollup = await readFile(`/proc/${info.id}/smaps_rollup`, 'utf8').catch(() => '');
    total += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
  }
  return { pss: total / 1024, heap: usedSize / 1048576, nodes };
}


async function loadLists(page) {
  await page.waitForSelector('.conversation-row');
  // A click while a refresh of the first page runs loads nothing; the click is repeated until the page
  // was asked for.
  for (let index = 1; index < pages; index += 1) {
    const asked = () => page.evaluate((cursor) => window.__fakeHost.calls.some((call) => call.args?.request?.query?.before_conversation_id === cursor), lastId(index - 1));
    while (!(await asked())) {
      await page.click('.navigator-scroll .list-more', { timeout: 120000 });
      await page.waitForTimeout(20);
    }
    await page.waitForFunction(() => !document.querySelector('.list-more[disabled]'), null, { polling: 10, timeout: 120000 });
  }
  // The last chat is drawn once the list is scrolled to its end.
  // A render in the same frame as the scroll puts the old offset back, so the scroll is repeated.
  for (let tries = 0; tries < 50 && !(await page.$(`[data-chat-row="${lastId(pages - 1)}"]`)); tries += 1) {
    await page.$eval('.navigator-scroll', (node) => node.scrollTo(0, node.scrollHeight));
    await page.waitForTimeout(100);
  }
  await page.waitForSelector(`[data-chat-row="${lastId(pages - 1)}"]`);
  await page.$eval('.navigator-scroll', (node) => node.scrollTo(0, 0));
}

const listRules = {
  desktop_status: [{ reply: signedIn }],
  'gateway:profile_get': [ok({ user_id: 'usr_anna', display_name: 'Анна Петрова' })],
  'gateway:conversations_list': [{ byQuery: 'before_conversation_id', answers: Object.fromEntries(Array.from({ length: pages }, (_, index) => [index === 0 ? '' : lastId(index - 1), chatPage(index)])) }],
  'gateway:contacts_list': [ok({ contacts })],
};

// Each memory figure comes from a browser of its own: a renderer process only grows across page loads.
async function alone(rules, selector, prepare = async () => {}) {
  const own = await startBrowser();
  try {
    const opened = await openApp(own, { clock: false, rules });
    await opened.page.waitForSelector(selector);
    await prepare(opened.page);
    await opened.page.waitForTimeout(1000);
    return await rendererPss(opened.page);
  } finally {
    await own.close();
  }
}
const outPss = await alone({}, '.auth-card');
const listPss = await alone(listRules, '.conversation-row', loadLists);
const emptyPss = await alone({ desktop_status: [{ reply: signedIn }], 'gateway:conversations_list': [ok({ conversations: [] })] }, '.list-message');

const harness = await startBrowser();
try {

  const app = await openApp(harness, { clock: false, rules: listRules });
  const { page } = app;
  await loadLists(page);
  // Contacts are loaded with the first refresh; the contacts tab shows them and comes back.
  await page.click('.rail-button[aria-label="Контакты"]');
  await page.waitForSelector('.result-row');
  await page.click('.rail-button[aria-label="Чаты"]');
  await page.waitForTimeout(300);
  const rows = await page.$$eval('.conversation-row', (nodes) => nodes.length);
  const served = await page.evaluate(() => window.__fakeHost.calls.filter((call) => call.key === 'gateway:conversations_list').length);

  // From the change to the end of the frame that shows it, laid out: the page draws a change at its
  // next animation frame, in a callback asked for before this one.
  await page.evaluate(() => {
    window.drawn = () =>
      new Promise((resolve) =>
        requestAnimationFrame(() => {
          void document.getElementById('app').offsetHeight;
          resolve();
        }),
      );
  });
  const renders = await page.evaluate(async (count) => {
    const { drawn } = window;
    const times = [];
    for (let run = 0; run < count; run += 1) {
      // The current tab's own button: a full render of the same state.
      const toggle = document.querySelector('.rail-button[aria-current="page"]');
      const start = performance.now();
      toggle.click();
      await drawn();
      times.push(performance.now() - start);
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    }
    return times;
  }, samples);

  const keystrokes = await page.evaluate(async (count) => {
    const { drawn } = window;
    const times = [];
    const text = 'беседа 1';
    for (let run = 0; run < count; run += 1) {
      const input = document.querySelector('input[data-focus="list-search"]');
      const length = (run % text.length) + 1;
      input.value = text.slice(0, length);
      const start = performance.now();
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await drawn();
      times.push(performance.now() - start);
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    }
    return times;
  }, samples);

  const input = await page.$('input[data-focus="list-search"]');
  await input.fill('');
  await settle(page).catch(() => {});
  await page.waitForTimeout(500);
  const afterPss = await rendererPss(page);

  console.log(`load ${(await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ')}; ${pages * perPage} chats (${rows} rows drawn, ${served} list requests), ${contactCount} contacts`);
  console.log(`full render of the signed-in screen, to the frame that shows it (${samples} renders): ${describe(renders)}`);
  console.log(`list search keystroke to the frame with the redrawn list (${samples} keystrokes): ${describe(keystrokes)}`);
  console.log(`renderer PSS (each in a browser of its own): signed out ${outPss.pss.toFixed(1)} MB; signed in with empty lists ${emptyPss.pss.toFixed(1)} MB; with the lists loaded ${listPss.pss.toFixed(1)} MB, ${(listPss.pss - outPss.pss).toFixed(1)} MB above signed out`);
  console.log(`JS heap after GC: signed out ${outPss.heap.toFixed(1)} MB, empty lists ${emptyPss.heap.toFixed(1)} MB, lists ${listPss.heap.toFixed(1)} MB; DOM nodes ${outPss.nodes}, ${emptyPss.nodes}, ${listPss.nodes}`);
  console.log(`after the ${2 * samples} measured renders: PSS ${afterPss.pss.toFixed(1)} MB, JS heap ${afterPss.heap.toFixed(1)} MB`);
  if (app.problems.length > 0) console.log('page problems:', app.problems);
} finally {
  await harness.close();
}
