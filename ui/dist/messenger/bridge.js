// @ts-check
// The page's only road into native code. Every native command goes through desktopInvoke and every
// gateway operation through gateway; every failure a caller may show is a GatewayFailure carrying a
// snake_case code and an HTTP status, and errorKey turns it into a translation key, so no error code
// or service text is ever shown. Keeps no state between calls and touches nothing at import.
//
// Scope is the one cancellation object of a state (a workspace, an auth state, a dialog): closing it
// makes every wait guarded by it fail with the scope's code, so a reply that arrives after its state
// ended is dropped in one place rather than by an identity check after each wait.

/** @typedef {import('../../types/contract').CancelScope} CancelScope */
/** @typedef {import('../../types/contract').GatewayOptions} GatewayOptions */
/** @typedef {import('../../types/contract').SessionRecord} SessionRecord */

const codePattern = /^[a-z0-9_]{1,60}$/;

export class GatewayFailure extends Error {
  /**
   * @param {unknown} code
   * @param {number} [status]
   */
  constructor(code, status = 0) {
    super('Desktop request failed');
    this.name = 'GatewayFailure';
    this.code = typeof code === 'string' && codePattern.test(code) ? code : 'internal_error';
    this.status = status;
  }
}

/** @implements {CancelScope} */
export class Scope {
  #controller = new AbortController();
  #code;

  /** @param {string} code the failure code of every wait that the closed scope ends */
  constructor(code) {
    this.#code = code;
  }

  get closed() {
    return this.#controller.signal.aborted;
  }

  get signal() {
    return this.#controller.signal;
  }

  close() {
    if (!this.closed) this.#controller.abort(new GatewayFailure(this.#code));
  }

  check() {
    this.#controller.signal.throwIfAborted();
  }

  /**
   * @template T
   * @param {Promise<T>} promise
   * @returns {Promise<T>}
   */
  async guard(promise) {
    this.check();
    const value = await promise;
    this.check();
    return value;
  }

  /** @param {string} code */
  child(code) {
    const scope = new Scope(code);
    if (this.closed) scope.close();
    else this.signal.addEventListener('abort', () => scope.close(), { once: true, signal: scope.signal });
    return scope;
  }
}

// Codes that have a text of their own. A Map, so that a well-formed code such as "constructor" or
// "__proto__" never finds an inherited member.
export const errorNames = new Map([
  ['forbidden', 'denied'],
  ['membership_required', 'denied'],
  ['unauthorized', 'sessionEnded'],
  ['session_expired', 'sessionEnded'],
  ['invalid_request', 'invalid'],
  ['invalid_credentials', 'invalidLogin'],
  ['invalid_confirmation_code', 'invalid'],
  ['registration_expired', 'expired'],
  ['confirmation_expired', 'expired'],
  ['invalid_token', 'expired'],
  ['reset_expired', 'expired'],
  ['reset_invalid', 'expired'],
  ['too_many_requests', 'limited'],
  ['rate_limited', 'limited'],
  ['gateway_unavailable', 'offline'],
  ['service_unavailable', 'offline'],
  ['gateway_not_configured', 'gatewayHint'],
  ['desktop_unavailable', 'gatewayHint'],
  ['unsupported_operation', 'unsupported'],
]);

/**
 * One member of anything; primitives and null have none, and a throwing getter gives none.
 * @param {unknown} value
 * @param {string} key
 * @returns {any} whatever the host or the service put there, to be checked by the caller
 */
function member(value, key) {
  if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return undefined;
  try {
    return /** @type {Record<string, unknown>} */ (value)[key];
  } catch {
    return undefined;
  }
}

/** @param {unknown} value */
function present(value) {
  return value !== undefined && value !== null;
}

// Looked up on every call: the host may inject its objects after this module was loaded. The public
// global wins; the internals object is the fallback.
function findInvoke() {
  const core = member(member(globalThis, '__KIVRA__'), 'core');
  const publicInvoke = member(core, 'invoke');
  if (present(publicInvoke)) return { owner: core, invoke: publicInvoke };
  const internals = member(globalThis, '__KIVRA_INTERNALS__');
  return { owner: internals, invoke: member(internals, 'invoke') };
}

/**
 * @param {string} command
 * @param {object} [payload]
 * @returns {Promise<any>}
 */
export async function desktopInvoke(command, payload) {
  const { owner, invoke } = findInvoke();
  if (typeof invoke !== 'function') throw new GatewayFailure('desktop_unavailable', 0);
  try {
    return await (payload === undefined ? invoke.call(owner, command) : invoke.call(owner, command, payload));
  } catch (rejection) {
    // A CommandError carries its code and may carry the gateway's HTTP status (a whole number, like a
    // reply's); the host's own refusals are bare strings and carry neither.
    const code = member(rejection, 'code');
    const status = member(rejection, 'status');
    throw new GatewayFailure(present(code) ? code : 'gateway_unavailable', Number.isInteger(status) ? status : 0);
  }
}

/**
 * @param {string} operation
 * @param {GatewayOptions} [options]
 * @returns {Promise<any>}
 */
export async function gateway(operation, options = {}) {
  const given = options ?? {};
  /** @type {Record<string, unknown>} */
  const request = { operation };
  const fields = /** @type {Record<string, unknown>} */ (given);
  for (const key of ['params', 'query', 'body', 'remember']) {
    if (fields[key] !== undefined) request[key] = fields[key];
  }
  const reply = await desktopInvoke('gateway_request', { request });
  const status = member(reply, 'status');
  if (!Number.isInteger(status)) throw new GatewayFailure('gateway_unavailable', 0);
  const body = member(reply, 'body');
  if (status < 200 || status >= 300) {
    const error = member(body, 'error');
    throw new GatewayFailure(present(error) ? error : member(body, 'code'), status);
  }
  return body === undefined ? null : body;
}

/**
 * @param {unknown} error
 * @param {string} [fallback]
 * @returns {string}
 */
export function errorKey(error, fallback = 'failed') {
  if (!(error instanceof GatewayFailure)) return fallback;
  const named = errorNames.get(error.code);
  if (named) return named;
  if (error.status === 403) return 'denied';
  if (error.status === 429) return 'limited';
  return fallback;
}

// Registers a function that the host may call back (a channel's frame handler) through the internals
// object. Answers null when the host offers no callbacks; `release` unregisters it, once.
/**
 * @param {(payload: any) => void} handler
 * @returns {{ id: number, release: () => void } | null}
 */
export function hostCallback(handler) {
  const internals = member(globalThis, '__KIVRA_INTERNALS__');
  const transform = member(internals, 'transformCallback');
  if (typeof transform !== 'function') return null;
  const id = transform.call(internals, handler);
  let released = false;
  return {
    id,
    release() {
      if (released) return;
      released = true;
      const unregister = member(internals, 'unregisterCallback');
      if (typeof unregister === 'function') unregister.call(internals, id);
    },
  };
}

/**
 * @param {unknown} value
 * @returns {SessionRecord | null}
 */
export function validatedSession(value) {
  const accountId = member(value, 'account_id');
  if (typeof accountId !== 'string' || accountId.length < 1 || accountId.length > 200) return null;
  return { accountId, persistence: member(value, 'persistence') === 'persistent' ? 'persistent' : 'session_only' };
}

/**
 * @param {unknown} value the host's desktop_status reply
 * @returns {{ configured: boolean, realm: string, session: SessionRecord | null }}
 */
export function desktopStatus(value) {
  const realm = member(value, 'realm');
  return {
    configured: member(value, 'gateway_configured') === true,
    realm: typeof realm === 'string' ? realm : '',
    session: validatedSession(member(value, 'session')),
  };
}
