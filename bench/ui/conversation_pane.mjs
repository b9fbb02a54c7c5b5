// Figures of the conversation pane in Debian's Chromium, beside the real-window ones of window_bench:
// a burst of 1000 new messages into an open chat that holds a full window of 240, delivered to the
// real realtime client in batches of 400 frames per task (as the host delivers them): all drawn in
// order, animation frame gaps, and the page's memory (JS heap after a forced collection, DOM nodes)
// before and after. The pane is rendered 20 times first, as after some use. Run:
// node bench/ui/conversation_pane.mjs

import { readFile } from 'node:fs/promises';
import { openApp, startBrowser } from '../../tests/ui/support/browser.mjs';
import { installThreadPage } from '../../tests/ui/support/thread-page.mjs';

const events = 1000;
const held = 240;
const batch = 400;

async function memory(page) {
  const session = await page.context().newCDPSession(page);
  await session.send('HeapProfiler.collectGarbage');
  await session.send('HeapProfiler.collectGarbage');
  const { usedSize } = await session.send('Runtime.getHeapUsage');
  const { nodes, jsEventListeners } = await session.send('Memory.getDOMCounters');
  await session.detach();
  return { heap: usedSize / 1048576, nodes, listeners: jsEventListeners };
}

const harness = await startBrowser();
try {
  const { page, problems } = await openApp(harness, { clock: false });
  await page.waitForFunction(() => window.__renders > 0);
  await page.evaluate(installThreadPage);

  // A chat of 240 messages, opened and paged back to its first; the realtime client connected.
  await page.evaluate(async (count) => {
    const { RealtimeConnection } = await import('./integrations/realtime.js');
    const probe = window.threadProbe;
    const internals = window.__KIVRA_INTERNALS__;
    const register = internals.transformCallback.bind(internals);
    internals.transformCallback = (handler) => {
      window.__frameHandler = handler;
      return register(handler);
    };
    const workspace = probe.open([], null, 'bench-user');
    const chat = { chat_id: 'bench', type: 'direct', name: 'Bench', participant_a_user_id: 'bench-user', participant_b_user_id: 'bench-peer' };
    workspace.chats.set('bench', chat);
    const message = (sequence) => ({ message_id: `m${sequence}`, chat_id: 'bench', sender_user_id: 'bench-peer', sequence, body: `Message ${sequence}`, created_at: '2030-01-02T08:00:00Z' });
    workspace.request = (operation, options) => {
      if (operation !== 'message_list') return Promise.resolve({ participants: [] });
      const to = Math.min(count, (options.query.before_sequence ?? count + 1) - 1);
      const messages = [];
      for (let sequence = Math.max(1, to - options.query.limit + 1); sequence <= to; sequence += 1) messages.push(message(sequence));
      return Promise.resolve({ messages });
    };
    workspace.selectChat(chat);
    const state = workspace.thread.state('bench');
    while (!state.loaded) await probe.frames();
    while (!state.end) await workspace.thread.load(chat, state, true);
    const realtime = new RealtimeConnection(workspace);
    workspace.realtime = realtime;
    await realtime.start();
    const frame = { index: 0 };
    window.__send = (body) => window.__frameHandler({ index: frame.index++, message: { realm: 'origin-test', account_id: 'bench-user', ...body } });
    window.__send({ kind: 'reconcile', epoch: 1 });
    await probe.frames();
    window.__send({ kind: 'status', state: 'connected' });
    await probe.frames();
    // The page as after some use: the rendering code has run often enough to be compiled.
    for (let run = 0; run < 20; run += 1) {
      workspace.renderApp();
      await probe.frames();
    }
  }, held);

  const before = await memory(page);
  const burst = await page.evaluate(
    async ([count, first, size]) => {
      const probe = window.threadProbe;
      let renders = 0;
      let ordered = true;
      const observer = new MutationObserver(() => {
        let previous = null;
        for (const bubble of probe.root.querySelectorAll('article.bubble')) {
          const sequence = Number(bubble.getAttribute('data-message-sequence'));
          if (previous !== null && sequence !== previous + 1) ordered = false;
          previous = sequence;
        }
        renders += 1;
      });
      observer.observe(probe.root, { childList: true });
      const gaps = [];
      let running = true;
      let previous = null;
      const tick = (time) => {
        if (previous !== null) gaps.push(time - previous);
        previous = time;
        if (running) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      const started = performance.now();
      for (let start = 0; start < count; start += size) {
        for (let k = start; k < Math.min(count, start + size); k += 1) {
          const sequence = first + k;
          window.__send({
            kind: 'event',
            epoch: 1,
            order: k + 1,
            event: { type: 'message.created', chat_id: 'bench', message_id: `m${sequence}`, sequence, sender_user_id: 'bench-peer', body: `Burst ${sequence}`, created_at: '2030-01-02T09:00:00Z' },
          });
        }
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
      const last = first + count - 1;
      const newest = () => Number(probe.root.querySelector('article.bubble:last-of-type')?.getAttribute('data-message-sequence') ?? 0);
      while (newest() !== last) await probe.frames();
      const span = performance.now() - started;
      await probe.frames();
      running = false;
      observer.disconnect();
      const shown = [...probe.root.querySelectorAll('article.bubble')].map((node) => Number(node.getAttribute('data-message-sequence')));
      const sorted = [...gaps].sort((a, b) => a - b);
      return {
        span,
        renders,
        ordered,
        complete: shown.length === 240 && shown[0] === last - 239 && shown[239] === last,
        frames: { count: sorted.length, median: sorted[sorted.length >> 1], max: sorted.at(-1), over50: sorted.filter((gap) => gap > 50).length },
      };
    },
    [events, held + 1, batch],
  );
  await page.waitForTimeout(1000);
  const after = await memory(page);

  console.log(`load ${(await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ')}; Chromium ${harness.browser.version()}`);
  console.log(
    `${events} new messages into an open chat holding ${held}: newest drawn after ${burst.span.toFixed(0)} ms in ${burst.renders} renders; every render in order: ${burst.ordered ? 'yes' : 'NO'}; window complete: ${burst.complete ? 'yes' : 'NO'}`,
  );
  console.log(`animation frame gaps during the burst: median ${burst.frames.median.toFixed(1)} ms, max ${burst.frames.max.toFixed(1)} ms, ${burst.frames.over50} of ${burst.frames.count} over 50 ms`);
  console.log(
    `page memory after a forced collection: JS heap ${before.heap.toFixed(2)} MB before, ${after.heap.toFixed(2)} MB after (${(after.heap - before.heap).toFixed(2)} MB); DOM nodes ${before.nodes} and ${after.nodes}; listeners ${before.listeners} and ${after.listeners}`,
  );
  if (problems.length > 0) console.log('page problems:', problems);
} finally {
  await harness.close();
}
