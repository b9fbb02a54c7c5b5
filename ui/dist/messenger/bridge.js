// The page's only road into native code. Every native command goes through desktopInvoke and every
// gateway operation through gateway; every failure a caller may show is a GatewayFailure carrying a
// snake_case code and an HTTP status, and errorKey turns it into a translation key, so no error code
// or service text is ever shown. Keeps no state between calls and touches nothing at import.

const codePattern = /^[a-z0-9_]{1,60}$/;

export class GatewayFailure extends Error {
  constructor(code, status = 0) {
    super('Desktop request failed');
    this.name = 'GatewayFailure';
    this.code = typeof code === 'string' && codePattern.test(code) ? code : 'internal_error';
    this.status = status;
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

function member(value, key) {
  if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return undefined;
  try {
    return value[key];
  } catch {
    return undefined;
  }
}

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

export async function desktopInvoke(command, payload) {
  const { owner, invoke } = findInvoke();
  if (typeof invoke !== 'function') throw new GatewayFailure('desktop_unavailable', 0);
  try {
    return await (payload === undefined ? invoke.call(owner, command) : invoke.call(owner, command, payload));
  } catch (rejection) {
    // A CommandError carries its code; the host's own refusals are bare strings and carry none.
    const code = member(rejection, 'code');
    const status = member(rejection, 'status');
    throw new GatewayFailure(present(code) ? code : 'gateway_unavailable', present(status) ? status : 0);
  }
}

export async function gateway(operation, options = {}) {
  const given = options ?? {};
  const request = { operation };
  for (const key of ['params', 'query', 'body', 'remember']) {
    if (given[key] !== undefined) request[key] = given[key];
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

export function errorKey(error, fallback = 'failed') {
  if (!(error instanceof GatewayFailure)) return fallback;
  const named = errorNames.get(error.code);
  if (named) return named;
  if (error.status === 403) return 'denied';
  if (error.status === 429) return 'limited';
  return fallback;
}

export function validatedSession(value) {
  const accountId = member(value, 'account_id');
  if (typeof accountId !== 'string' || accountId.length < 1 || accountId.length > 200) return null;
  return { accountId, persistence: member(value, 'persistence') === 'persistent' ? 'persistent' : 'session_only' };
}

export function desktopStatus(value) {
  const realm = member(value, 'realm');
  return {
    configured: member(value, 'gateway_configured') === true,
    realm: typeof realm === 'string' ? realm : '',
    session: validatedSession(member(value, 'session')),
  };
}
