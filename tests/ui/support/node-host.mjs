// A scripted native host for node tests of page modules: installs __KIVRA_INTERNALS__ with invoke,
// transformCallback and unregisterCallback. Every call is recorded. A command answers through the
// handler the test registered for its key (gateway_request is keyed "gateway:<operation>"); without a
// handler it waits until the test answers it.

export const flush = () => new Promise((resolve) => setImmediate(resolve));

export class NodeHost {
  constructor() {
    this.calls = [];
    this.waiting = [];
    this.handlers = new Map();
    this.callbacks = new Map();
    this.unregistered = [];
    this.nextCallback = 1;
    globalThis.__KIVRA_INTERNALS__ = {
      invoke: (command, args) => this.invoke(command, args),
      transformCallback: (callback) => {
        const id = this.nextCallback;
        this.nextCallback += 1;
        this.callbacks.set(id, callback);
        return id;
      },
      unregisterCallback: (id) => {
        this.unregistered.push(id);
        this.callbacks.delete(id);
      },
    };
  }

  uninstall() {
    delete globalThis.__KIVRA_INTERNALS__;
  }

  static keyOf(command, args) {
    return command === 'gateway_request' ? `gateway:${args?.request?.operation}` : command;
  }

  invoke(command, args) {
    const key = NodeHost.keyOf(command, args);
    const call = { command, key, args };
    this.calls.push(call);
    const handler = this.handlers.get(key);
    if (handler) {
      try {
        return Promise.resolve(handler(args, call));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    return new Promise((resolve, reject) => this.waiting.push({ ...call, resolve, reject }));
  }

  // Answers every later call of `key` with `handler(args)`; a throw rejects the call.
  on(key, handler) {
    this.handlers.set(key, handler);
    return this;
  }

  // Gateway replies of one operation: a body, or a function of the request giving one.
  gateway(operation, body, status = 200) {
    return this.on(`gateway:${operation}`, (args) => ({ status, body: typeof body === 'function' ? body(args.request) : body }));
  }

  keys() {
    return this.calls.map((call) => call.key);
  }

  callsOf(key) {
    return this.calls.filter((call) => call.key === key);
  }

  // Settles the oldest waiting call of `key`: { reply } resolves, { fail } rejects.
  async answer(key, outcome = { reply: null }) {
    const index = this.waiting.findIndex((call) => call.key === key);
    if (index < 0) throw new Error(`no ${key} is waiting (waiting: ${this.waiting.map((call) => call.key)})`);
    const [call] = this.waiting.splice(index, 1);
    if ('fail' in outcome) call.reject(outcome.fail);
    else call.resolve(outcome.reply);
    await flush();
  }

  // Hands frames to a registered channel callback.
  deliver(id, ...frames) {
    const callback = this.callbacks.get(id);
    for (const frame of frames) callback?.(frame);
  }
}
