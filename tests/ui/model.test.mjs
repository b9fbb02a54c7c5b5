// The record model: scalar rules, the builders that rebuild service JSON, and the shared rules for
// merging messages, writing, receipts, dates, reset tokens and new identifiers.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  MAX_CACHED_MESSAGES,
  canWrite,
  clientId,
  conversationRecord,
  dateLabel,
  identifier,
  mergeMessages,
  messageRecord,
  peerID,
  personRecord,
  publicName,
  publicProfileRecord,
  receiptCaption,
  resetToken,
  rows,
  safeText,
  sequence,
} from '../../ui/dist/messenger/model.js';

function table(name, cases, run) {
  describe(name, () => {
    for (const c of cases) test(c.name, () => run(c));
  });
}

table('identifier', [
  { name: 'trimmed', value: '  usr_1  ', result: 'usr_1' },
  { name: '180 characters kept', value: 'a'.repeat(180), result: 'a'.repeat(180) },
  { name: '181 characters refused', value: 'a'.repeat(181), result: '' },
  { name: 'dot', value: 'a.b', result: '' },
  { name: 'inner space', value: 'a b', result: '' },
  { name: 'non-ASCII letter', value: 'ид', result: '' },
  { name: 'number', value: 12, result: '' },
  { name: 'hyphen and underscore', value: 'A-b_9', result: 'A-b_9' },
], (c) => assert.equal(identifier(c.value), c.result));

table('sequence', [
  { name: '-1', value: -1, result: 0 },
  { name: '1.5', value: 1.5, result: 0 },
  { name: 'beyond a safe integer', value: 9007199254740992, result: 0 },
  { name: 'largest safe integer', value: 9007199254740991, result: 9007199254740991 },
  { name: 'digits as text', value: '12', result: 0 },
  { name: 'zero', value: 0, result: 0 },
  { name: 'NaN', value: Number.NaN, result: 0 },
], (c) => assert.equal(sequence(c.value), c.result));

test('safeText trims, then cuts to the limit', () => {
  assert.equal(safeText('x'.repeat(500)), 'x'.repeat(400));
  assert.equal(safeText('  ab cd  ', 3), 'ab ');
  assert.equal(safeText(null), '');
  assert.equal(safeText({}), '');
});

test('rows accepts a bare array or an object holding one', () => {
  assert.deepEqual(rows([1], 'results'), [1]);
  assert.deepEqual(rows({ results: [2] }, 'results'), [2]);
  assert.deepEqual(rows({ results: 'x' }, 'results'), []);
  assert.deepEqual(rows(null, 'results'), []);
});

table('labels that would expose an address, a number or an identifier are refused', [
  { name: 'at sign', label: 'anna@example.org', kept: false },
  { name: 'seven digits', label: '1234567', kept: false },
  { name: 'phone with plus, spaces and parentheses', label: '+7 (912) 345', kept: false },
  { name: 'internal identifier in upper case', label: 'USR_abc123', kept: false },
  { name: 'internal channel identifier', label: 'chn_x', kept: false },
  { name: 'hexadecimal key with hyphens', label: '0123abcd-0123-abcd-0123-abcdef012345', kept: false },
  { name: 'six digits', label: '123456', kept: true },
  { name: 'ordinary name', label: 'Анна Петрова', kept: true },
  { name: 'word that only starts like an identifier', label: 'user_x', kept: true },
], (c) => assert.equal(publicName({ display_name: c.label }, 'fallback'), c.kept ? c.label : 'fallback'));

test('publicName takes display_name, name, nickname in order, then the fallback', () => {
  assert.equal(publicName({ display_name: 'a@b', name: '1234567', nickname: 'nick' }, 'x'), 'nick');
  assert.equal(publicName({ name: 'Team', nickname: 'nick' }, 'x'), 'Team');
  assert.equal(publicName({ display_name: 'usr_1', name: 'a@b', nickname: '' }, 'Participant'), 'Participant');
  assert.equal(publicName(null, 'Participant'), 'Participant');
});

describe('people', () => {
  test('a person keeps only its listed fields, cut and checked', () => {
    const person = personRecord({
      user_id: ' usr_1 ',
      display_name: 'Anna',
      nickname: 'a@b.c',
      username: 'anna',
      status_text: 's'.repeat(200),
      avatar_url: 'https://cdn/x.png',
      email: 'anna@example.org',
    });
    assert.deepEqual(person, {
      user_id: 'usr_1',
      display_name: 'Anna',
      nickname: '',
      username: 'anna',
      status_text: 's'.repeat(140),
      has_avatar: true,
    });
    assert.equal(personRecord({ user_id: 'bad id' }), null);
    assert.equal(personRecord(null), null);
    assert.equal(personRecord({ user_id: 'u', avatar_url: '' }).has_avatar, false);
  });

  test('a public profile is filed under the id that was asked for', () => {
    assert.equal(publicProfileRecord({ user_id: 'usr_other', display_name: 'Bo' }, 'usr_asked').user_id, 'usr_asked');
    assert.equal(publicProfileRecord('text', 'usr_asked'), null);
    assert.equal(publicProfileRecord({ display_name: 'Bo' }, 'not valid'), null);
  });
});

describe('conversations', () => {
  test('the id is the first present of chat_id, channel_id, group_id; an invalid chat_id is not passed over', () => {
    assert.equal(conversationRecord({ channel_id: 'chn_1', type: 'channel' }).chat_id, 'chn_1');
    assert.equal(conversationRecord({ chat_id: null, group_id: 'grp_1', type: 'group' }).chat_id, 'grp_1');
    assert.equal(conversationRecord({ chat_id: 'bad id', group_id: 'grp_1', type: 'group' }), null);
  });

  test('the type comes from type, else kind, and must be one of four', () => {
    assert.equal(conversationRecord({ chat_id: 'c', kind: 'secret' }).type, 'secret');
    assert.equal(conversationRecord({ chat_id: 'c', type: 'bot' }), null);
    assert.equal(conversationRecord({ chat_id: 'c' }), null);
  });

  test('fields are rebuilt; memberships keep entries with an empty id', () => {
    const chat = conversationRecord({
      chat_id: 'grp_1',
      type: 'group',
      name: 'Team',
      description: 'd'.repeat(300),
      latest_sequence: 5,
      unread_count: '3',
      lifecycle_state: 'closed',
      memberships: [{ user_id: 'usr_1', role: 'admin' }, { user_id: 'bad id', role: 'member' }, null],
      secret_key: 'x',
    });
    assert.equal(chat.description.length, 250);
    assert.equal(chat.latest_sequence, 5);
    assert.equal(chat.unread_count, 0);
    assert.equal(chat.lifecycle_state, 'closed');
    assert.deepEqual(chat.memberships, [{ user_id: 'usr_1', role: 'admin' }, { user_id: '', role: 'member' }]);
    assert.equal('secret_key' in chat, false);
  });
});

describe('messages', () => {
  const direct = conversationRecord({ chat_id: 'dch_1', type: 'direct' });
  const secret = conversationRecord({ chat_id: 'sec_1', type: 'secret' });
  const raw = {
    message_id: 'msg_1',
    sequence: 4,
    body: '  hello  ',
    attachments: [{ media_id: 'm1', kind: 'photo' }, { media_id: 'm2', kind: 'sticker' }, { media_id: '' }, null],
    reply_to: { message_id: 'msg_0', body_preview: 'p'.repeat(200) },
  };

  test('a message keeps its body whole and rebuilds attachments and references', () => {
    const message = messageRecord(raw, direct);
    assert.equal(message.body, '  hello  ');
    assert.equal(message.chat_id, 'dch_1');
    assert.deepEqual(message.attachments, [{ media_id: 'm1', kind: 'photo' }, { media_id: 'm2', kind: 'file' }]);
    assert.equal(message.reply_to.body_preview.length, 160);
    assert.equal(message.deleted, false);
  });

  const deletion = [
    { name: 'zero timestamp means never deleted', extra: { deleted_at: '0001-01-01T00:00:00Z' }, deleted: false },
    { name: 'empty deleted_at', extra: { deleted_at: '' }, deleted: false },
    { name: 'a real deletion time', extra: { deleted_at: '2030-01-01T00:00:00Z' }, deleted: true },
    { name: 'deleted flag', extra: { deleted: true }, deleted: true },
    { name: 'deleted flag as text', extra: { deleted: 'true' }, deleted: false },
  ];
  for (const c of deletion) {
    test(c.name, () => {
      const message = messageRecord({ ...raw, ...c.extra }, direct);
      assert.equal(message.deleted, c.deleted);
      assert.equal(message.body, c.deleted ? '' : raw.body);
      assert.equal(message.attachments.length, c.deleted ? 0 : 2);
      assert.equal(message.reply_to === null, c.deleted);
    });
  }

  test('a secret conversation keeps no content', () => {
    const message = messageRecord(raw, secret);
    assert.equal(message.secret, true);
    assert.equal(message.body, '');
    assert.deepEqual(message.attachments, []);
    assert.equal(message.reply_to, null);
  });

  test('a message of another conversation, or without a valid id, is refused', () => {
    assert.equal(messageRecord({ ...raw, chat_id: 'dch_2' }, direct), null);
    assert.equal(messageRecord({ ...raw, chat_id: 'dch_1' }, direct).chat_id, 'dch_1');
    assert.equal(messageRecord({ ...raw, message_id: 'x y' }, direct), null);
    assert.equal(messageRecord(raw, null), null);
  });
});

describe('merging messages', () => {
  const chat = conversationRecord({ chat_id: 'c', type: 'group' });
  const message = (id, fields = {}) => messageRecord({ message_id: id, sequence: 1, body: 'b', ...fields }, chat);

  const cases = [
    { name: 'a deleted copy with a lower version replaces an edited one', held: { edit_version: 3 }, incoming: { edit_version: 1, deleted: true }, wins: 'incoming' },
    { name: 'an undeleted copy never undoes a deletion', held: { deleted: true }, incoming: { edit_version: 9 }, wins: 'held' },
    { name: 'a lower edit version loses', held: { edit_version: 2 }, incoming: { edit_version: 1, updated_at: '2031-01-01T00:00:00Z' }, wins: 'held' },
    { name: 'a higher edit version wins', held: { edit_version: 1, updated_at: '2031-01-01T00:00:00Z' }, incoming: { edit_version: 2 }, wins: 'incoming' },
    { name: 'equal versions, later update wins', held: { updated_at: '2030-01-02T00:00:00Z' }, incoming: { updated_at: '2030-01-03T00:00:00Z' }, wins: 'incoming' },
    { name: 'equal versions, earlier update loses', held: { updated_at: '2030-01-03T00:00:00Z' }, incoming: { updated_at: '2030-01-02T00:00:00Z' }, wins: 'held' },
    { name: 'equal versions with unreadable times go to the incoming copy', held: { updated_at: 'soon' }, incoming: { updated_at: 'later' }, wins: 'incoming' },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const held = message('m', { ...c.held, body: 'held' });
      const incoming = message('m', { ...c.incoming, body: 'incoming' });
      const [merged] = mergeMessages([held], [incoming]);
      assert.equal(merged, c.wins === 'held' ? held : incoming);
    });
  }

  test('sorted by sequence, ties by id; 240 kept from the end, or from the start for older pages', () => {
    const many = Array.from({ length: 300 }, (_, index) => message(`m${String(index).padStart(3, '0')}`, { sequence: 300 - index }));
    const latest = mergeMessages([], many);
    assert.equal(latest.length, MAX_CACHED_MESSAGES);
    assert.equal(latest[0].sequence, 61);
    assert.equal(latest.at(-1).sequence, 300);
    const older = mergeMessages([], many, 'older');
    assert.equal(older[0].sequence, 1);
    assert.equal(older.at(-1).sequence, 240);
    const tied = mergeMessages([message('b')], [message('a')]);
    assert.deepEqual(tied.map((item) => item.message_id), ['a', 'b']);
  });
});

describe('conversation rules', () => {
  const me = 'usr_me';
  test('peerID finds the other participant', () => {
    assert.equal(peerID({ participant_a_user_id: me, participant_b_user_id: 'usr_b' }, me), 'usr_b');
    assert.equal(peerID({ participant_a_user_id: 'usr_a', participant_b_user_id: me }, me), 'usr_a');
    assert.equal(peerID({ participant_a_user_id: me, participant_b_user_id: '' }, me), '');
    assert.equal(peerID({ memberships: [{ user_id: '' }, { user_id: me }, { user_id: 'usr_c' }] }, me), 'usr_c');
    assert.equal(peerID({ memberships: [] }, me), '');
  });

  const writable = [
    { name: 'direct chat', chat: { type: 'direct' }, result: true },
    { name: 'secret chat', chat: { type: 'secret' }, result: false },
    { name: 'closed group', chat: { type: 'group', lifecycle_state: 'closed' }, result: false },
    { name: 'removed group', chat: { type: 'group', lifecycle_state: 'removed' }, result: false },
    { name: 'unverified group', chat: { type: 'group', lifecycle_state: 'unverified' }, result: false },
    { name: 'channel owner', chat: { type: 'channel', owner_user_id: me }, result: true },
    { name: 'channel publisher', chat: { type: 'channel', memberships: [{ user_id: me, role: 'publisher' }] }, result: true },
    { name: 'channel admin', chat: { type: 'channel', memberships: [{ user_id: me, role: 'admin' }] }, result: true },
    { name: 'channel reader', chat: { type: 'channel', memberships: [{ user_id: me, role: 'member' }] }, result: false },
    { name: 'someone else is admin', chat: { type: 'channel', memberships: [{ user_id: 'usr_x', role: 'admin' }] }, result: false },
    { name: 'no conversation', chat: null, result: false },
  ];
  for (const c of writable) {
    test(`canWrite: ${c.name}`, () => assert.equal(canWrite(c.chat, me), c.result));
  }

  const receipts = [
    { name: 'read at the sequence', peers: [{ user_id: 'usr_b', read_seq: 10, delivered_seq: 10 }], sequence: 10, result: 'read' },
    { name: 'delivered only', peers: [{ user_id: 'usr_b', read_seq: 10, delivered_seq: 11 }], sequence: 11, result: 'delivered' },
    { name: 'neither', peers: [{ user_id: 'usr_b', read_seq: 1, delivered_seq: 1 }], sequence: 2, result: 'sent' },
    { name: 'every peer must have read', peers: [{ user_id: 'a', read_seq: 5, delivered_seq: 5 }, { user_id: 'b', read_seq: 4, delivered_seq: 5 }], sequence: 5, result: 'delivered' },
    { name: 'only the account itself', peers: [{ user_id: me, read_seq: 99 }], sequence: 1, result: 'sent' },
    { name: 'no participants', peers: [], sequence: 1, result: 'sent' },
    { name: 'sequences as text count as 0', peers: [{ user_id: 'b', read_seq: '9', delivered_seq: '9' }], sequence: 9, result: 'sent' },
  ];
  for (const c of receipts) {
    test(`receiptCaption: ${c.name}`, () => assert.equal(receiptCaption(c.peers, me, c.sequence), c.result));
  }
});

test('dateLabel formats in the page language and gives nothing for an invalid date', () => {
  const options = { hour: '2-digit', minute: '2-digit', timeZone: 'UTC' };
  assert.equal(dateLabel('2030-03-04T09:05:00Z', 'en', options), '09:05');
  assert.equal(dateLabel('2030-03-04T09:05:00Z', 'ru', { day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' }), '4 марта 2030 г.');
  assert.equal(dateLabel('2030-03-04T09:05:00Z', 'en', { day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' }), '4 March 2030');
  assert.equal(dateLabel('not a date', 'en', options), '');
  assert.equal(dateLabel(null, 'en', options), '');
  assert.equal(dateLabel('', 'ru', options), '');
});

table('resetToken', [
  { name: 'https link with token in the fragment, decoded', input: ' https://tovin.example/reset#token=ab%2Bc+d&x=1 ', token: 'ab+c d' },
  { name: 'https link without token', input: 'https://tovin.example/reset#other=1', token: '' },
  { name: 'token in the query is not taken', input: 'https://tovin.example/reset?token=abcdefghijklmnop', token: '' },
  { name: 'http link', input: 'http://tovin.example/reset#token=abcdefghijklmnop', token: '' },
  { name: 'other scheme', input: 'javascript:alert(1)#token=abcdefghijklmnop', token: '' },
  { name: 'bare token of 16', input: 'abcdefghij.k_l~-', token: 'abcdefghij.k_l~-' },
  { name: 'bare token of 15', input: 'abcdefghijklmno', token: '' },
  { name: 'bare token of 512', input: 'a'.repeat(512), token: 'a'.repeat(512) },
  { name: 'bare token of 513', input: 'a'.repeat(513), token: '' },
  { name: 'bare token with a space', input: 'abcdefgh ijklmnopq', token: '' },
  { name: 'not a string', input: 42, token: '' },
], (c) => assert.equal(resetToken(c.input), c.token));

test('clientId is the prefix and 32 lower-case hex digits, new each time', () => {
  const first = clientId('desktop_');
  assert.match(first, /^desktop_[0-9a-f]{32}$/);
  assert.equal(first.length, 40);
  assert.notEqual(clientId('desktop_'), first);
});
