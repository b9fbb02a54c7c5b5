// Browser side of the UI tests: Debian's Chromium driven by playwright-core (never a downloaded
// browser), the front end served under its real content security policy, the scripted native host
// injected before the page's own scripts, and the page's clock under the test's control.

import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { installFakeHost } from './fake-host.mjs';
import { startServer } from './server.mjs';

export const startTime = Date.parse('2030-03-04T10:00:00Z');
// The clock runs freely from its installation until it is paused here, just before the page loads.
export const pausedAt = startTime + 10000;

const launchArguments = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// One browser, one server and one page per test file: each test loads the start page afresh in that
// page (a new document, a fresh host stand-in and fresh storage), which is much faster than a new page.
// `showScrollbars` draws scroll bars as a desktop browser does (Playwright hides them by default), for
// tests that drag them.
export async function startBrowser({ showScrollbars = false } = {}) {
  const server = await startServer();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: launchArguments,
    ignoreDefaultArgs: showScrollbars ? ['--hide-scrollbars'] : [],
  });
  const harness = {
    server,
    browser,
    shared: null,
    runs: 0,
    close: async () => {
      await browser.close();
      await server.close();
    },
  };
  return harness;
}

async function sharedPage(harness, clock) {
  if (harness.shared) return harness.shared;
  const context = await harness.browser.newContext({ viewport: { width: 1080, height: 760 } });
  // Every wait for the page (a selector, a function, a navigation) allows two minutes: a loaded machine
  // can take far longer than Playwright's 30 s default to start and draw the page.
  context.setDefaultTimeout(120_000);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' || /Content Security Policy/i.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  if (clock) {
    await page.clock.install({ time: startTime });
    await page.clock.pauseAt(pausedAt);
  }
  await page.addInitScript(installFakeHost);
  harness.shared = { context, page, problems };
  return harness.shared;
}

// Steers the fake host of one page from the test.
export class HostControl {
  constructor(page) {
    this.page = page;
  }

  set(key, ...responses) {
    return this.page.evaluate(([name, list]) => window.__fakeHost.set(name, list), [key, responses]);
  }

  release(name, response) {
    return this.page.evaluate(([hold, answer]) => window.__fakeHost.release(hold, answer), [name, response]);
  }

  calls(key) {
    return this.page.evaluate((name) => window.__fakeHost.calls.filter((call) => name === undefined || call.key === name), key);
  }

  keys() {
    return this.page.evaluate(() => window.__fakeHost.calls.map((call) => call.key));
  }

  async count(key) {
    return (await this.calls(key)).length;
  }

  waitForCalls(key, count = 1) {
    return this.page.waitForFunction(
      ([name, wanted]) => window.__fakeHost.calls.filter((call) => call.key === name).length >= wanted,
      [key, count],
      { polling: 20 },
    );
  }

  // Hands frames to the event channel of the page's latest realtime_start; false when it is closed.
  async deliver(...frames) {
    const starts = await this.calls('realtime_start');
    if (starts.length === 0) throw new Error('the page opened no event channel');
    return this.page.evaluate(([argument, list]) => window.__fakeHost.deliver(argument, list), [starts.at(-1).args.onEvent, frames]);
  }

  waitForHeld(name) {
    return this.page.waitForFunction((hold) => window.__fakeHost.heldCount(hold) > 0, name, { polling: 20 });
  }
}

// Loads the start page afresh. `rules` script the host's first answers; `internals: false` leaves the
// page without any host object; `storage` fills local storage before the page starts; `blockStorage`
// makes every access to it throw. The page's clock is fake and paused unless the file's first call
// passes `clock: false`; it keeps running across loads, so tests measure time from their own start.
export async function openApp(harness, { rules = {}, internals = true, storage = null, colorScheme = 'light', blockStorage = false, clock = true } = {}) {
  const { context, page, problems } = await sharedPage(harness, clock);
  problems.length = 0;
  await page.emulateMedia({ colorScheme });
  harness.runs += 1;
  const config = { run: harness.runs, rules, internals, storage, blockStorage };
  await page.goto(`${harness.server.origin}/index.html?run=${harness.runs}#${encodeURIComponent(JSON.stringify(config))}`);
  return { page, context, host: new HostControl(page), problems };
}

// For files whose tests run code inside one page: a browser with the start page loaded and rendered, on
// the page's real clock. `close()` ends it all and fails when the page reported an error or a content
// security policy violation meanwhile.
export async function openRenderedPage() {
  const harness = await startBrowser();
  const { page, context, problems } = await openApp(harness, { clock: false });
  await page.waitForFunction(() => window.__renders > 0, null, { polling: 20 });
  const close = async () => {
    await context.close();
    await harness.close();
    assert.deepEqual(problems, []);
  };
  return { page, close };
}

// Two animation frames of the page: what it was asked to draw before has been drawn and painted.
export function frames(page) {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// Moves the page's clock by `ms`, running the timers that fall due, then lets the page draw what they
// changed (the page draws at its animation frames, which follow the browser's own).
export async function advance(page, ms) {
  await page.clock.runFor(ms);
  await frames(page);
}

// Lets queued promise work and renders settle without moving the clock by more than a tick.
export async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  await advance(page, 1);
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
}
