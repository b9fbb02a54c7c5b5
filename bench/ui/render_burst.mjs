// What a burst of state changes costs the signed-in screen in Debian's Chromium against a scripted host,
// with 300 chats listed and a chat of 240 messages open, scrolled into its middle: the page's style
// recalculations and layouts (the renderer's own counters) and the time from the burst's start until
// the page has painted what it changed, for
//   - 200 state changes in one task: 200 realtime events of the link in one delivery, each closing
//     another chat (each asks for a render),
//   - the same 200 events delivered one per task (200 timers of 0 ms),
//   - 300 "reconcile" messages of the link in one delivery (each a new epoch: the lists are emptied and
//     read again).
// Each case runs `rounds` times; the figures are the median and the largest. Run:
//   node bench/ui/render_burst.mjs [rounds]

import { readFile } from 'node:fs/promises';
import { openApp, startBrowser } from '../../tests/ui/support/browser.mjs';
import { ok, realm, session, signedInScreen } from '../../tests/ui/support/scenes.mjs';
import { rawMessages } from '../../tests/ui/support/thread-page.mjs';

const rounds = Number(process.argv[2] ?? 7);
const account = session.account_id;
const chats = Array.from({ length: 300 }, (_, n) => ({
  chat_id: `grp_${n}`,
  type: 'group',
  name: `Беседа ${n}`,
  updated_at: new Date(Date.parse('2030-03-04T10:00:00Z') - n * 60000).toISOString(),
}));

const scope = { realm, account_id: account };

// A fresh page: signed in, the link up, the chat open and both lists scrolled into their middle.
async function prepare(harness) {
  const opened = await openApp(harness, { clock: false, rules: signedInScreen(chats, ok({ messages: rawMessages('grp_3', 1, 240) })) });
  const { page } = opened;
  await page.waitForSelector('.conversation-row');
  await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.key === 'realtime_start'));
  await page.evaluate((base) => window.__fakeHost.send({ ...base, kind: 'reconcile', epoch: 1 }, { ...base, kind: 'status', state: 'connected' }), scope);
  await page.click('[data-chat-row="grp_3"]');
  await page.waitForSelector('#desktop-message-msg_240');
  await page.evaluate(async () => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    await frame();
    document.querySelector('.thread').scrollTop = 3000;
    document.querySelector('.navigator-scroll').scrollTop = 2000;
    for (let n = 0; n < 10; n += 1) await frame();
  });
  return opened;
}

// Runs one burst in the page: the time until the burst's own tasks have ended (`stall`, the page
// answers nothing meanwhile) and until the first frame after them has been painted (`painted`).
// `link` is the epoch the link is in and the order its last event had.
function burst(page, kind, link) {
  return page.evaluate(
    async ([which, base, at]) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      await frame();
      await frame();
      const closing = (n) => ({ ...base, kind: 'event', epoch: at.epoch, order: at.order + n + 1, event: { type: 'conversation.closed', chat_id: `grp_${100 + n}` } });
      const started = performance.now();
      if (which === 'one task') {
        window.__fakeHost.send(...Array.from({ length: 200 }, (_, n) => closing(n)));
      } else if (which === 'reconciles') {
        window.__fakeHost.send(...Array.from({ length: 300 }, (_, n) => ({ ...base, kind: 'reconcile', epoch: at.epoch + n + 1 })));
      } else {
        await new Promise((resolve) => {
          let n = 0;
          const next = () => {
            window.__fakeHost.send(closing(n));
            n += 1;
            if (n === 200) resolve();
            else setTimeout(next, 0);
          };
          setTimeout(next, 0);
        });
      }
      const stall = performance.now() - started;
      await frame();
      await new Promise((resolve) => setTimeout(resolve, 0));
      return { stall, painted: performance.now() - started };
    },
    [kind, scope, link],
  );
}

const harness = await startBrowser();
try {
  const results = {};
  const problems = [];
  // Each kind in a page of its own, so that what one leaves behind does not weigh on the next.
  for (const kind of ['one task', 'tasks', 'reconciles']) {
    const opened = await prepare(harness);
    const { page, context } = opened;
    const metrics = await context.newCDPSession(page);
    await metrics.send('Performance.enable');
    const counters = async () => {
      const { metrics: list } = await metrics.send('Performance.getMetrics');
      const value = (name) => list.find((entry) => entry.name === name)?.value ?? 0;
      return { layouts: value('LayoutCount'), styles: value('RecalcStyleCount') };
    };
    const link = { epoch: 1, order: 0 };
    const runs = [];
    for (let round = 0; round < rounds; round += 1) {
      const before = await counters();
      const timing = await burst(page, kind, link);
      if (kind === 'reconciles') Object.assign(link, { epoch: link.epoch + 300, order: 0 });
      else link.order += 200;
      // What the burst left to do (the list read again, the after-render step) settles before counting.
      await page.waitForTimeout(1500);
      const after = await counters();
      runs.push({ ...timing, layouts: after.layouts - before.layouts, styles: after.styles - before.styles });
    }
    await metrics.detach();
    results[kind] = runs;
    problems.push(...opened.problems);
  }

  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const describe = (runs, key, digits = 0) => `${median(runs.map((run) => run[key])).toFixed(digits)} (max ${Math.max(...runs.map((run) => run[key])).toFixed(digits)})`;
  console.log(`load ${(await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ')}; Chromium ${harness.browser.version()}; ${rounds} rounds; median (max)`);
  const names = { 'one task': '200 state changes in one task', tasks: '200 state changes in 200 tasks', reconciles: '300 reconciles in one delivery' };
  for (const [kind, runs] of Object.entries(results)) {
    console.log(
      `${names[kind]}: stall ${describe(runs, 'stall', 1)} ms, painted after ${describe(runs, 'painted', 1)} ms, layouts ${describe(runs, 'layouts')}, style recalculations ${describe(runs, 'styles')}`,
    );
  }
  if (problems.length > 0) console.log('page problems:', problems);
} finally {
  await harness.close();
}
