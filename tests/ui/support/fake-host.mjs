// A scripted stand-in for the native host, injected into the page before any of its scripts run.
// It defines __KIVRA_INTERNALS__ (invoke, transformCallback, unregisterCallback) like the real host and
// window.__fakeHost for the test to steer it: each command (gateway_request is keyed by operation, as
// "gateway:<operation>") answers from a queue of scripted responses, the last one repeating:
//   { reply: value }   resolves with the value
//   { fail: value }    rejects with the value (a CommandError object or a plain string)
//   { hold: name }     waits until the test releases that name with one of the two above
//   { byQuery: key, answers: { value: response } }   answers by the request's query member `key`
//                      ("" when absent) with one of the responses above; a value not listed gets 404
// Every call is recorded with its arguments and the page's clock time. Frames of an event channel the
// page opened reach it through window.__fakeHost.deliver; `send` writes realtime messages into the
// channel of the page's last realtime_start, numbered as the native realtime task numbers them.
//
// The test's choices travel in the page URL's fragment as JSON: { run, rules, internals, storage,
// blockStorage }. `internals: false` leaves the page without a host object; `internals: 'late'` too,
// until the test calls window.__fakeHost.attach(), so that it can see what the page asks of a host
// that appears after start-up (every call is still recorded). Local storage is emptied (and filled from `storage`) once per run, so a reload within
// one test keeps what the page stored.

export function installFakeHost() {
  // The test's clock drives timers and dates; animation frames follow the browser's own frames, as the
  // page's drawing does (a paused clock would otherwise never let the page draw a change).
  const builtins = window.__pwClock?.builtins;
  if (builtins?.requestAnimationFrame && builtins.cancelAnimationFrame) {
    window.requestAnimationFrame = builtins.requestAnimationFrame;
    window.cancelAnimationFrame = builtins.cancelAnimationFrame;
  }
  let options = {};
  try {
    options = JSON.parse(decodeURIComponent(location.hash.slice(1)) || '{}');
  } catch {
    options = {};
  }
  if (options.run !== undefined && sessionStorage.getItem('fake-host-run') !== String(options.run)) {
    sessionStorage.setItem('fake-host-run', String(options.run));
    localStorage.clear();
    for (const [key, value] of Object.entries(options.storage ?? {})) localStorage.setItem(key, value);
  }
  if (options.blockStorage) {
    Object.defineProperty(window, 'localStorage', {
      get() {
        throw new DOMException('storage is unavailable', 'SecurityError');
      },
      configurable: true,
    });
  }

  const defaults = {
    desktop_status: [{ reply: { gateway_configured: true, realm: 'origin-test', session: null } }],
    restore_session: [{ reply: { gateway_configured: true, realm: 'origin-test', session: null } }],
    'gateway:health': [{ reply: { status: 200, body: { status: 'ok' } } }],
  };
  const rules = new Map(Object.entries({ ...defaults, ...(options?.rules ?? {}) }));
  const calls = [];
  const held = new Map();
  const callbacks = new Map();
  // The number of frames `send` has written to each channel.
  const sentFrames = new Map();
  let nextCallback = 1;
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const keyOf = (command, args) => (command === 'gateway_request' ? `gateway:${args?.request?.operation}` : command);

  const take = (key, args) => {
    const queue = rules.get(key);
    if (!queue || queue.length === 0) return key.startsWith('gateway:') ? { reply: { status: 200, body: null } } : { reply: null };
    const response = queue.length > 1 ? queue.shift() : queue[0];
    if (response.byQuery === undefined) return response;
    const value = String(args?.request?.query?.[response.byQuery] ?? '');
    return response.answers[value] ?? { reply: { status: 404, body: { error: 'not_found' } } };
  };
  const settle = (response, resolve, reject) => {
    if (Object.hasOwn(response, 'fail')) reject(clone(response.fail));
    else resolve(clone(response.reply));
  };

  const internals = {
    invoke(command, args) {
      const key = keyOf(command, args);
      calls.push({ command, key, args: clone(args), argumentCount: arguments.length, at: Date.now() });
      return new Promise((resolve, reject) => {
        const response = take(key, args);
        if (response.hold !== undefined) {
          if (!held.has(response.hold)) held.set(response.hold, []);
          held.get(response.hold).push({ resolve, reject });
          return;
        }
        settle(response, resolve, reject);
      });
    },
    transformCallback(callback) {
      const id = nextCallback;
      nextCallback += 1;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
  const attach = () =>
    Object.defineProperty(window, '__KIVRA_INTERNALS__', { value: internals, configurable: false, enumerable: false });
  if (options?.internals !== false && options?.internals !== 'late') attach();

  window.__fakeHost = {
    calls,
    attach,
    set(key, responses) {
      rules.set(key, responses);
    },
    heldCount(name) {
      return held.get(name)?.length ?? 0;
    },
    release(name, response) {
      const waiting = held.get(name);
      if (!waiting || waiting.length === 0) throw new Error(`nothing held under ${name}`);
      settle(response, waiting[0].resolve, waiting[0].reject);
      waiting.shift();
    },
    // Hands frames to the channel the page named with `argument` ("__CHANNEL__:<id>"), as the host's
    // channel does; false when the page has no such channel (never opened, or closed since).
    deliver(argument, frames) {
      const callback = callbacks.get(Number(String(argument).slice('__CHANNEL__:'.length)));
      if (!callback) return false;
      for (const frame of frames) callback(clone(frame));
      return true;
    },
    // Writes realtime messages into the channel of the page's last realtime_start, in one task, numbered
    // on from the frames written to that channel before.
    send(...messages) {
      const argument = calls.findLast((call) => call.key === 'realtime_start')?.args?.onEvent;
      const first = sentFrames.get(argument) ?? 0;
      sentFrames.set(argument, first + messages.length);
      if (!window.__fakeHost.deliver(argument, messages.map((message, index) => ({ index: first + index, message })))) {
        throw new Error('the page has no realtime channel');
      }
    },
  };

  // Counts the renders of the application root (each one sets the root's aria-busy once, which makes a
  // record even when the value stays) and notes every top-level view a render put in (a render that
  // updates the present view in place adds none).
  window.__renders = 0;
  window.__shown = [];
  // Attached as soon as parsing ends, before the page's module runs, so the first render counts too.
  document.addEventListener('readystatechange', function watch() {
    const root = document.getElementById('app');
    if (!root) return;
    document.removeEventListener('readystatechange', watch);
    new MutationObserver((records) => {
      for (const record of records) {
        if (record.target !== root) continue;
        if (record.type === 'attributes') window.__renders += 1;
        else for (const node of record.addedNodes) window.__shown.push(node.className ?? '');
      }
    }).observe(root, { childList: true, attributes: true, attributeFilter: ['aria-busy'] });
  });
}
