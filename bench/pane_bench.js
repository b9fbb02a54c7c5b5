// Page side of the conversation pane benchmarks (window_bench pane-open, pane-scroll, pane-burst). Runs
// in the real window after tests/ui/support/thread-page.mjs has installed the pane (the real shell,
// thread, view and realtime client around a small stand-in workspace). Each mode answers a JSON object
// whose "outcome" is "ok" when the run completed.

const paneChat = (id) => ({ chat_id: id, type: 'direct', name: 'Bench', participant_a_user_id: 'bench-user', participant_b_user_id: 'bench-peer' });

function benchMessages(chatId, from, to) {
  const list = [];
  for (let sequence = from; sequence <= to; sequence += 1) {
    list.push({
      message_id: `m${sequence}`,
      chat_id: chatId,
      sender_user_id: sequence % 3 === 0 ? 'bench-user' : 'bench-peer',
      sequence,
      body: `Message ${sequence}: ${'lorem ipsum dolor sit amet '.repeat(1 + (sequence % 4))}`,
      created_at: new Date(Date.UTC(2030, 0, 1 + Math.floor(sequence / 100), 8, sequence % 60)).toISOString(),
    });
  }
  return list;
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return { count: 0, median: 0, p99: 0, max: 0 };
  return {
    count: sorted.length,
    median: sorted[sorted.length >> 1],
    p99: sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))],
    max: sorted[sorted.length - 1],
  };
}

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));

// Animation frame gaps while `running()` holds.
function frameGaps(running) {
  return new Promise((resolve) => {
    const gaps = [];
    let previous = null;
    const tick = (time) => {
      if (previous !== null) gaps.push(time - previous);
      previous = time;
      if (running()) requestAnimationFrame(tick);
      else resolve(gaps);
    };
    requestAnimationFrame(tick);
  });
}

// The workspace's gateway replaced by replies made in the page: a chat of `count` messages.
function scriptedHistory(workspace, count, hold = null) {
  workspace.request = (operation, options) => {
    if (operation === 'message_list') {
      const before = options.query.before_sequence ?? count + 1;
      const to = Math.min(count, before - 1);
      const reply = { messages: to >= 1 ? benchMessages(options.params.chat_id, Math.max(1, to - options.query.limit + 1), to) : [] };
      return hold ? hold(reply) : Promise.resolve(reply);
    }
    if (operation === 'receipts_summary') return Promise.resolve({ participants: [] });
    return Promise.resolve(null);
  };
}

// From the message page's reply to the drawn pane: the script work up to the finished render (script),
// with the style and layout that follow (work), and the start of the next animation frame after it
// (frame, an upper bound that includes the wait for the frame).
async function paneOpen(runs) {
  const probe = window.threadProbe;
  const workspace = probe.open([], null, 'bench-user');
  const work = [];
  const frame = [];
  const script = [];
  // Where a render's time goes: building the elements, putting them into the document, the first
  // forced style and layout (the read-full measurements), and restoring the scroll offsets. Summed over
  // the measured runs (the page's clock has a coarse grain, so single renders read as 0 or 1 ms).
  const parts = { build: 0, insert: 0, measure: 0, scroll: 0, renders: 0 };
  const app = probe.app;
  const timed = (key, run) => {
    const started = performance.now();
    const result = run();
    parts[key] += performance.now() - started;
    return result;
  };
  const ownRender = workspace.render.bind(workspace);
  const ownMeasure = app.measureOverflow.bind(app);
  const ownScroll = app.restoreScroll.bind(app);
  const ownReplace = probe.root.replaceChildren.bind(probe.root);
  workspace.render = () => timed('build', ownRender);
  app.measureOverflow = () => timed('measure', ownMeasure);
  app.restoreScroll = (scrolled) => timed('scroll', () => ownScroll(scrolled));
  probe.root.replaceChildren = (...nodes) => timed('insert', () => ownReplace(...nodes));
  const resetParts = () => Object.assign(parts, { build: 0, insert: 0, measure: 0, scroll: 0, renders: 0 });

  // With a style rule to try (window_bench's PANE_CSS), every other opening runs with the rule, so both
  // halves see the same machine; "variant" holds the openings with it.
  const variantSheet = new CSSStyleSheet();
  if (globalThis.__paneCss) {
    variantSheet.replaceSync(globalThis.__paneCss);
    document.adoptedStyleSheets = [variantSheet];
  }
  const variant = [];
  for (let run = 0; run < runs; run += 1) {
    if (globalThis.__paneCss) variantSheet.disabled = run % 2 === 0;
    const chat = paneChat(`bench_${run}`);
    workspace.chats.set(chat.chat_id, chat);
    let release = null;
    scriptedHistory(workspace, 45, (reply) => new Promise((resolve) => { release = () => resolve(reply); }));
    workspace.selectChat(chat);
    await nextFrame();
    await nextFrame();
    const renders = () => window.__paneRenders;
    const before = renders();
    if (run === 3) resetParts();
    const started = performance.now();
    release();
    // The page asks for a render once the messages are in, to be drawn at the next frame; it is drawn
    // at once here, so that the figure is the page's own work and not the wait for that frame.
    const state = workspace.thread.windows.get(chat.chat_id);
    for (let spins = 0; !state?.loaded && spins < 100000; spins += 1) await Promise.resolve();
    // (A page that draws every render at once has no renderNow.)
    probe.app.renderNow?.();
    while (renders() === before) await nextFrame();
    script.push(performance.now() - started);
    probe.list().getBoundingClientRect();
    document.body.offsetHeight;
    (globalThis.__paneCss && run % 2 === 1 ? variant : work).push(performance.now() - started);
    await nextFrame();
    frame.push(performance.now() - started);
    parts.renders += renders() - before;
    if (probe.root.querySelectorAll('article.bubble').length !== 45) return { outcome: 'missing messages' };
  }
  const measured = Math.max(1, runs - 3);
  const mean = (key) => parts[key] / measured;
  const warmUp = globalThis.__paneCss ? 2 : 3;
  return {
    outcome: 'ok',
    work: summary(work.slice(warmUp)),
    variant: summary(variant.slice(warmUp)),
    frame: summary(frame.slice(3)),
    script: summary(script.slice(3)),
    parts: { build: mean('build'), insert: mean('insert'), measure: mean('measure'), scroll: mean('scroll'), renders: mean('renders') },
  };
}

// Scrolling back from the newest message to the first of `count`, 120 px per frame, pressing the
// older-page button whenever it comes into view, as a reader would.
async function paneScroll(count) {
  const probe = window.threadProbe;
  const workspace = probe.open([], null, 'bench-user');
  const chat = paneChat('bench_scroll');
  workspace.chats.set(chat.chat_id, chat);
  scriptedHistory(workspace, count);
  workspace.selectChat(chat);
  while (!probe.root.querySelector('article.bubble')) await nextFrame();
  const control = { running: true };
  const gaps = frameGaps(() => control.running);
  const started = performance.now();
  let pages = 0;
  while (!document.getElementById('desktop-message-m1')) {
    if (performance.now() - started > 120000) break;
    const list = probe.list();
    const older = list.querySelector('.list-more:not([disabled])');
    if (older && list.scrollTop < 200) {
      older.click();
      pages += 1;
      // The page arrives and the shell puts the reader back in place within the next frames.
      await nextFrame();
      await nextFrame();
      continue;
    }
    list.scrollTop = Math.max(0, list.scrollTop - 120);
    await nextFrame();
  }
  const reached = Boolean(document.getElementById('desktop-message-m1'));
  while (probe.list().scrollTop > 0) {
    probe.list().scrollTop = Math.max(0, probe.list().scrollTop - 120);
    await nextFrame();
  }
  control.running = false;
  const frames = await gaps;
  return { outcome: reached ? 'ok' : 'first message not reached', pages, span: performance.now() - started, frames: summary(frames), over50: frames.filter((gap) => gap > 50).length };
}

// The open chat holds a full window of its 240 newest messages when the native side writes `events`
// new ones back to back, so that what the page holds after the burst is the same amount as before.
// The realtime client reads them from the real channel. Prepared in one step, so that native code can
// measure the page's memory between the steps.
const burstHeld = 240;

async function paneBurstPrepare(realm) {
  const { RealtimeConnection } = await import('./integrations/realtime.js');
  const probe = window.threadProbe;
  probe.app.realm = realm;
  const workspace = probe.open([], null, 'bench-user');
  const chat = paneChat('bench-burst');
  workspace.chats.set(chat.chat_id, chat);
  scriptedHistory(workspace, burstHeld);
  workspace.selectChat(chat);
  const state = workspace.thread.state(chat.chat_id);
  while (!state.loaded) await nextFrame();
  while (!state.end) await workspace.thread.load(chat, state, true);
  while (probe.root.querySelectorAll('article.bubble').length < burstHeld) await nextFrame();
  const realtime = new RealtimeConnection(workspace);
  workspace.realtime = realtime;
  realtime.start();
  const deadline = performance.now() + 20000;
  while (!realtime.connected && performance.now() < deadline) await nextFrame();
  // The page as after some use: the rendering code has run often enough to be compiled.
  for (let run = 0; run < 20; run += 1) {
    workspace.renderApp();
    await nextFrame();
  }
  return { outcome: realtime.connected ? 'ok' : 'not connected' };
}

// Every render is checked for a contiguous, ascending run of messages; the run ends when the newest
// event is drawn.
async function paneBurstRun(events, post) {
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
  // Each render sets the root's aria-busy once, whether it replaced the page or updated it in place.
  observer.observe(probe.root, { attributes: true, attributeFilter: ['aria-busy'] });
  const control = { running: true };
  const gaps = frameGaps(() => control.running);
  const last = burstHeld + events;
  const newest = () => {
    const bubbles = probe.root.querySelectorAll('article.bubble');
    return bubbles.length > 0 ? Number(bubbles[bubbles.length - 1].getAttribute('data-message-sequence')) : 0;
  };
  const started = performance.now();
  post('burst-ready');
  while (newest() !== last && performance.now() - started < 120000) await nextFrame();
  const span = performance.now() - started;
  await nextFrame();
  control.running = false;
  const frames = await gaps;
  observer.disconnect();
  const shown = [...probe.root.querySelectorAll('article.bubble')].map((bubble) => Number(bubble.getAttribute('data-message-sequence')));
  const complete = shown.length === 240 && shown[0] === last - 239 && shown[239] === last;
  return { outcome: complete ? 'ok' : 'incomplete', ordered, renders, span, frames: summary(frames), over50: frames.filter((gap) => gap > 50).length };
}
