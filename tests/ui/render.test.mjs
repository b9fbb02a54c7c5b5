// What the shell's render keeps across a rebuild of the page, with a stand-in workspace that draws a
// scrolling thread, another scrolling list and a long message body: scroll offsets, following new
// messages at the bottom, prepended history, pending jumps and searches, the read-full buttons, and one
// after-render step per frame.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openRenderedPage } from './support/browser.mjs';

let page;
let close;
before(async () => {
  ({ page, close } = await openRenderedPage());
  await page.evaluate(async () => {
    const { DesktopApp } = await import('./messenger/app.js');
    const { element } = await import('./messenger/dom.js');
    const sized = (node, styles) => Object.assign(node.style, styles) && node;

    // Draws `count` messages of 20 px in a 200 px thread, 50 rows in a 200 px list, and one message
    // body of `lines` lines clamped to 40 px.
    class StandIn {
      constructor(app) {
        Object.assign(this, { app, count: 40, lines: 1, searching: false, jumpTarget: null, prepending: false, afterRenders: 0, draws: 0 });
        this.realtime = { connected: true, context() {} };
        this.thread = { cancelRecording: () => false, refitComposer() {} };
      }
      initialize() {}
      dispose() {}
      refresh() {
        return Promise.resolve(true);
      }
      afterRender() {
        this.afterRenders += 1;
      }
      render() {
        this.draws += 1;
        const rows = (count, prefix) => Array.from({ length: count }, (_, index) => sized(element('p', {}, `${prefix}${index}`), { height: '20px', lineHeight: '20px', margin: '0' }));
        const thread = sized(element('div', { class: 'thread', 'data-scroll': 'thread', 'data-searching': this.searching ? 'true' : 'false' }, rows(this.count, 'm')), {
          display: 'block', height: '200px', overflowY: 'auto', padding: '0',
        });
        const list = sized(element('div', { 'data-scroll': 'list' }, rows(50, 'r')), { display: 'block', height: '200px', overflowY: 'auto' });
        const body = sized(element('div', { class: 'bubble-body' }, rows(this.lines, 'line')), { height: '40px', overflow: 'hidden' });
        const bubble = element('div', { 'data-overflow': 'true' }, body, element('button', { 'data-overflow-button': 'true' }, 'more'));
        return element('div', {}, thread, list, bubble);
      }
    }

    const root = document.createElement('main');
    document.body.append(root);
    const app = new DesktopApp(root, { Workspace: StandIn });
    app.realm = 'origin-test';
    window.probe = {
      app,
      open: () => app.openWorkspace({ accountId: 'usr_anna', persistence: 'persistent' }),
      frames: () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
      thread: () => root.querySelector('.thread'),
      list: () => root.querySelector('[data-scroll="list"]'),
      bottom: () => {
        const thread = root.querySelector('.thread');
        return thread.scrollHeight - thread.clientHeight;
      },
      moreHidden: () => root.querySelector('[data-overflow-button]').hidden,
    };
  });
});
after(() => close());

// Changes the stand-in, renders and reports the thread's offset and its bottom after the next frames.
function renderWith(changes, before = null) {
  return page.evaluate(
    async ([fields, scroll]) => {
      const { probe } = window;
      if (scroll) {
        if (scroll.thread !== undefined) probe.thread().scrollTop = scroll.thread === 'bottom' ? probe.bottom() : probe.bottom() - scroll.thread;
        if (scroll.list !== undefined) probe.list().scrollTop = scroll.list;
      }
      Object.assign(probe.app.workspace, fields);
      probe.app.render();
      await probe.frames();
      return { top: probe.thread().scrollTop, bottom: probe.bottom(), list: probe.list().scrollTop };
    },
    [changes, before],
  );
}

test('scroll positions across renders', async () => {
  const opened = await page.evaluate(async () => {
    window.probe.open();
    await window.probe.frames();
    return { top: window.probe.thread().scrollTop, bottom: window.probe.bottom() };
  });
  assert.equal(opened.top, opened.bottom, 'a new thread starts at its bottom');

  const followed = await renderWith({ count: 45 }, { thread: 34 });
  assert.equal(followed.top, followed.bottom, 'within 35 px of the bottom it follows new messages');

  const kept = await renderWith({ count: 50 }, { thread: 36, list: 120 });
  assert.equal(kept.bottom - kept.top, 36 + 100, 'scrolled up, it keeps its offset while messages arrive below');
  assert.equal(kept.list, 120, 'other scrolling elements keep their offset');

  const top = kept.top;
  const prepended = await renderWith({ count: 60, prepending: true });
  assert.equal(prepended.top, top + 200, 'older messages added above keep the visible ones in place');

  const jumping = await renderWith({ count: 65, prepending: false, jumpTarget: { message_id: 'msg_1' } }, { thread: 'bottom' });
  assert.equal(jumping.bottom - jumping.top, 100, 'a pending jump keeps the old offset');

  const searching = await renderWith({ count: 70, jumpTarget: null, searching: true }, { thread: 'bottom' });
  assert.equal(searching.bottom - searching.top, 100, 'a thread being searched keeps the old offset');
});

test('read-full buttons show only for bodies that overflow', async () => {
  const states = await page.evaluate(async () => {
    const { probe } = window;
    const seen = [];
    for (const lines of [1, 2, 3]) {
      probe.app.workspace.lines = lines;
      probe.app.render();
      await probe.frames();
      seen.push(probe.moreHidden());
    }
    return seen;
  });
  assert.deepEqual(states, [true, true, false]);
});

test('renders in one task run one after-render step', async () => {
  const counted = await page.evaluate(async () => {
    const { probe } = window;
    await probe.frames();
    const before = probe.app.workspace.afterRenders;
    probe.app.render();
    probe.app.render();
    probe.app.render();
    await probe.frames();
    return probe.app.workspace.afterRenders - before;
  });
  assert.equal(counted, 1);
});

test('a render asked for while no animation frame comes, as in a hidden window, is drawn all the same', async () => {
  const drawn = await page.evaluate(async () => {
    const { probe } = window;
    const workspace = probe.app.workspace;
    await probe.frames();
    const start = workspace.draws;
    const requestFrame = window.requestAnimationFrame;
    window.requestAnimationFrame = () => 1;
    try {
      probe.app.render();
      for (let waited = 0; waited < 5000 && workspace.draws === start; waited += 50) await new Promise((resolve) => setTimeout(resolve, 50));
    } finally {
      window.requestAnimationFrame = requestFrame;
    }
    return workspace.draws - start;
  });
  assert.equal(drawn, 1);
});

test('renders asked for in one task, or in tasks between two frames, draw the page once per frame', async () => {
  const counted = await page.evaluate(async () => {
    const { probe } = window;
    const workspace = probe.app.workspace;
    await probe.frames();
    let start = workspace.draws;
    for (let n = 0; n < 200; n += 1) probe.app.render();
    await probe.frames();
    const oneTask = workspace.draws - start;

    // Forty renders in each of five tasks queued right after a frame, counting the frames that pass
    // until two frames after the last of them.
    let ticks = 0;
    let ticking = true;
    const tick = () => {
      ticks += 1;
      if (ticking) requestAnimationFrame(tick);
    };
    await new Promise((resolve) => requestAnimationFrame(resolve));
    start = workspace.draws;
    requestAnimationFrame(tick);
    await new Promise((resolve) => {
      for (let task = 0; task < 5; task += 1) {
        setTimeout(() => {
          for (let n = 0; n < 40; n += 1) probe.app.render();
        }, 0);
      }
      setTimeout(resolve, 0);
    });
    await probe.frames();
    ticking = false;
    return { oneTask, tasks: workspace.draws - start, frames: ticks };
  });
  assert.equal(counted.oneTask, 1, '200 renders asked for in one task');
  assert.ok(counted.tasks >= 1 && counted.tasks <= counted.frames, `renders from five tasks: ${counted.tasks} draws in ${counted.frames} frames`);
});
