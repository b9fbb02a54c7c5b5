// The native bridge: which invoke function it finds, how rejections and gateway replies become
// GatewayFailure values, which translation key each failure shows, and how status replies are read.

import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';
import {
  GatewayFailure,
  desktopInvoke,
  desktopStatus,
  errorKey,
  gateway,
  validatedSession,
} from '../../ui/dist/messenger/bridge.js';

// Installs a host whose invoke records its calls and answers with `answer(command, args)`.
function host(answer, name = '__KIVRA_INTERNALS__') {
  const calls = [];
  const invoke = (...args) => {
    calls.push(args);
    return answer(...args);
  };
  globalThis[name] = name === '__KIVRA__' ? { core: { invoke } } : { invoke };
  return calls;
}

function replyWith(reply) {
  return host(async () => reply);
}

function rejectWith(value) {
  return host(async () => {
    throw value;
  });
}

async function failureOf(promise) {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof GatewayFailure, `expected a GatewayFailure, got ${error}`);
    assert.equal(error.message, 'Desktop request failed');
    return { code: error.code, status: error.status };
  }
  assert.fail('expected a rejection');
}

afterEach(() => {
  delete globalThis.__KIVRA__;
  delete globalThis.__KIVRA_INTERNALS__;
});

describe('finding the host', () => {
  test('without any invoke function every command fails with desktop_unavailable', async () => {
    assert.deepEqual(await failureOf(desktopInvoke('desktop_status')), { code: 'desktop_unavailable', status: 0 });
    globalThis.__KIVRA_INTERNALS__ = { invoke: 'not a function' };
    assert.deepEqual(await failureOf(gateway('health')), { code: 'desktop_unavailable', status: 0 });
    assert.equal(errorKey(new GatewayFailure('desktop_unavailable')), 'gatewayHint');
  });

  test('the public global wins over the internals object', async () => {
    const internal = host(async () => 'internal');
    const publicCalls = host(async () => 'public', '__KIVRA__');
    assert.equal(await desktopInvoke('desktop_status'), 'public');
    assert.equal(publicCalls.length, 1);
    assert.equal(internal.length, 0);
  });

  test('the host is looked up on every call, so one injected later is found', async () => {
    await failureOf(desktopInvoke('desktop_status'));
    replyWith({ ok: true });
    assert.deepEqual(await desktopInvoke('desktop_status'), { ok: true });
  });

  test('a command without payload is sent with the command name only; a payload is passed as given', async () => {
    const calls = replyWith(null);
    await desktopInvoke('realtime_stop');
    await desktopInvoke('realtime_ready', { epoch: 3 });
    assert.deepEqual(calls, [['realtime_stop'], ['realtime_ready', { epoch: 3 }]]);
  });
});

describe('rejections of a command', () => {
  const cases = [
    { name: 'CommandError keeps its code, status 0', rejection: { code: 'realm_already_open' }, code: 'realm_already_open', status: 0 },
    { name: 'host refusal text', rejection: 'Command gateway_request not allowed by ACL', code: 'gateway_unavailable', status: 0 },
    { name: 'host decoding text', rejection: 'invalid args `request` for command `gateway_request`', code: 'gateway_unavailable', status: 0 },
    { name: 'Error without code', rejection: new Error('boom'), code: 'gateway_unavailable', status: 0 },
    { name: 'null', rejection: null, code: 'gateway_unavailable', status: 0 },
    { name: 'upper-case code', rejection: { code: 'Gateway_busy' }, code: 'internal_error', status: 0 },
    { name: 'hyphenated code', rejection: { code: 'gateway-busy' }, code: 'internal_error', status: 0 },
    { name: 'numeric code', rejection: { code: 7 }, code: 'internal_error', status: 0 },
    { name: 'empty code', rejection: { code: '' }, code: 'internal_error', status: 0 },
    { name: 'code of 61 characters', rejection: { code: 'a'.repeat(61) }, code: 'internal_error', status: 0 },
    { name: 'code of 60 characters', rejection: { code: 'a'.repeat(60) }, code: 'a'.repeat(60), status: 0 },
    { name: 'status passes through', rejection: { code: 'forbidden', status: 403 }, code: 'forbidden', status: 403 },
    { name: 'status given as text', rejection: { code: 'forbidden', status: '403' }, code: 'forbidden', status: 0 },
    { name: 'status not a whole number', rejection: { code: 'forbidden', status: 403.5 }, code: 'forbidden', status: 0 },
    { name: 'status an object', rejection: { code: 'forbidden', status: { value: 403 } }, code: 'forbidden', status: 0 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      rejectWith(c.rejection);
      assert.deepEqual(await failureOf(desktopInvoke('desktop_status')), { code: c.code, status: c.status });
    });
  }

  test('an invoke function that throws synchronously is a rejection too', async () => {
    host(() => {
      throw 'Command nope not found';
    });
    assert.deepEqual(await failureOf(desktopInvoke('nope')), { code: 'gateway_unavailable', status: 0 });
  });
});

describe('gateway requests', () => {
  test('members the caller did not give are left out; the order is operation, params, query, body, remember', async () => {
    const calls = replyWith({ status: 200, body: { ok: 1 } });
    assert.deepEqual(await gateway('health'), { ok: 1 });
    await gateway('login', { remember: false, body: { identifier: 'a', password: 'b' } });
    await gateway('message_list', { query: { limit: 1 }, params: { chat_id: 'c1' }, body: null });
    assert.deepEqual(calls[0], ['gateway_request', { request: { operation: 'health' } }]);
    assert.equal(
      JSON.stringify(calls[1][1]),
      JSON.stringify({ request: { operation: 'login', body: { identifier: 'a', password: 'b' }, remember: false } }),
    );
    assert.equal(
      JSON.stringify(calls[2][1]),
      JSON.stringify({ request: { operation: 'message_list', params: { chat_id: 'c1' }, query: { limit: 1 }, body: null } }),
    );
  });

  const replies = [
    { name: 'empty 2xx body', reply: { status: 204, body: null }, resolves: null },
    { name: '2xx without body member', reply: { status: 200 }, resolves: null },
    { name: '299 is still success', reply: { status: 299, body: [1] }, resolves: [1] },
    { name: 'unknown code with 404', reply: { status: 404, body: { error: 'chat_not_found' } }, code: 'chat_not_found', status: 404 },
    { name: 'error wins over code', reply: { status: 400, body: { error: 'invalid_request', code: 'rate_limited' } }, code: 'invalid_request', status: 400 },
    { name: 'code when error is absent', reply: { status: 429, body: { code: 'rate_limited' } }, code: 'rate_limited', status: 429 },
    { name: 'neither member', reply: { status: 500, body: { message: 'Oops' } }, code: 'internal_error', status: 500 },
    { name: 'body not an object', reply: { status: 502, body: 'Bad gateway' }, code: 'internal_error', status: 502 },
    { name: 'code of 61 to 80 characters', reply: { status: 400, body: { error: 'x'.repeat(70) } }, code: 'internal_error', status: 400 },
    { name: 'status below 200', reply: { status: 101, body: null }, code: 'internal_error', status: 101 },
    { name: 'status as digits', reply: { status: '200', body: {} }, code: 'gateway_unavailable', status: 0 },
    { name: 'fractional status', reply: { status: 200.5, body: {} }, code: 'gateway_unavailable', status: 0 },
    { name: 'no reply at all', reply: undefined, code: 'gateway_unavailable', status: 0 },
    { name: 'reply that is not an object', reply: 'ok', code: 'gateway_unavailable', status: 0 },
  ];
  for (const c of replies) {
    test(c.name, async () => {
      replyWith(c.reply);
      if ('resolves' in c) assert.deepEqual(await gateway('health'), c.resolves);
      else assert.deepEqual(await failureOf(gateway('health')), { code: c.code, status: c.status });
    });
  }

  test('failures of the command itself pass through unchanged', async () => {
    rejectWith({ code: 'gateway_busy' });
    assert.deepEqual(await failureOf(gateway('health')), { code: 'gateway_busy', status: 0 });
  });
});

describe('error keys', () => {
  const named = {
    forbidden: 'denied', membership_required: 'denied', unauthorized: 'sessionEnded', session_expired: 'sessionEnded',
    invalid_request: 'invalid', invalid_credentials: 'invalidLogin', invalid_confirmation_code: 'invalid',
    registration_expired: 'expired', confirmation_expired: 'expired', invalid_token: 'expired', reset_expired: 'expired',
    reset_invalid: 'expired', too_many_requests: 'limited', rate_limited: 'limited', gateway_unavailable: 'offline',
    service_unavailable: 'offline', gateway_not_configured: 'gatewayHint', desktop_unavailable: 'gatewayHint',
    unsupported_operation: 'unsupported',
  };
  test('every named code has its key whatever the status', () => {
    for (const [code, key] of Object.entries(named)) {
      assert.equal(errorKey(new GatewayFailure(code, 500), 'expired'), key, code);
    }
  });

  const cases = [
    { name: 'code decides before status', error: new GatewayFailure('session_expired', 403), key: 'sessionEnded' },
    { name: 'unnamed code with 403', error: new GatewayFailure('chat_not_found', 403), key: 'denied' },
    { name: 'unnamed code with 429', error: new GatewayFailure('slow_down', 429), key: 'limited' },
    { name: 'unnamed code with 404', error: new GatewayFailure('chat_not_found', 404), key: 'linkUnavailable' },
    { name: 'internal_error with 0', error: new GatewayFailure({}), key: 'linkUnavailable' },
    { name: 'a native code without text', error: new GatewayFailure('gateway_busy'), key: 'linkUnavailable' },
    { name: 'inherited member names are no codes', error: new GatewayFailure('constructor'), key: 'linkUnavailable' },
    { name: '__proto__ is no code either', error: new GatewayFailure('__proto__'), key: 'linkUnavailable' },
    { name: 'plain Error that looks like a code', error: new Error('forbidden'), key: 'linkUnavailable' },
    { name: 'a thrown string', error: 'forbidden', key: 'linkUnavailable' },
  ];
  for (const c of cases) {
    test(c.name, () => assert.equal(errorKey(c.error, 'linkUnavailable'), c.key));
  }

  test('the fallback defaults to failed', () => {
    assert.equal(errorKey(new Error('x')), 'failed');
    assert.equal(errorKey(new GatewayFailure('chat_not_found', 404)), 'failed');
  });
});

describe('status replies', () => {
  const session = { account_id: 'usr_1', persistence: 'persistent' };
  const cases = [
    { name: 'null', value: null, status: { configured: false, realm: '', session: null } },
    { name: 'a number', value: 5, status: { configured: false, realm: '', session: null } },
    { name: 'configured as text', value: { gateway_configured: 'true', realm: 'origin-a' }, status: { configured: false, realm: 'origin-a', session: null } },
    { name: 'realm not a string', value: { gateway_configured: true, realm: 7 }, status: { configured: true, realm: '', session: null } },
    {
      name: 'full reply',
      value: { gateway_configured: true, realm: 'origin-a', session },
      status: { configured: true, realm: 'origin-a', session: { accountId: 'usr_1', persistence: 'persistent' } },
    },
  ];
  for (const c of cases) {
    test(`desktopStatus of ${c.name}`, () => assert.deepEqual(desktopStatus(c.value), c.status));
  }

  const sessions = [
    { name: '200 characters', value: { account_id: 'a'.repeat(200), persistence: 'persistent' }, result: { accountId: 'a'.repeat(200), persistence: 'persistent' } },
    { name: '201 characters', value: { account_id: 'a'.repeat(201), persistence: 'persistent' }, result: null },
    { name: 'empty id', value: { account_id: '' }, result: null },
    { name: 'numeric id', value: { account_id: 12 }, result: null },
    { name: 'persistence in other case', value: { account_id: 'u', persistence: 'Persistent' }, result: { accountId: 'u', persistence: 'session_only' } },
    { name: 'persistence missing', value: { account_id: 'u' }, result: { accountId: 'u', persistence: 'session_only' } },
    { name: 'not an object', value: 'usr_1', result: null },
  ];
  for (const c of sessions) {
    test(`validatedSession with ${c.name}`, () => assert.deepEqual(validatedSession(c.value), c.result));
  }
});
