// The composing half of the conversation thread against a scripted workspace and bridge: who may write,
// which operation a draft is sent with, idempotent resends, a send overtaken by a realtime
// revalidation, and the microphone toggle.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { fallbackFilename, newDraft } from '../../ui/dist/messenger/composer.js';
import { NodeHost, flush } from './support/node-host.mjs';
import { accountId, chatRecord, historyGateway, installFileReader, rawMessages, scriptedWorkspace } from './support/thread-fixture.mjs';

let host;
beforeEach(() => {
  host = new NodeHost();
  installFileReader();
});
afterEach(() => host.uninstall());

const direct = chatRecord({ chat_id: 'dch_1' });
const channelOf = (fields) => chatRecord({ chat_id: 'chn_1', type: 'channel', owner_user_id: 'usr_owner', ...fields });
const message = (fields = {}) => ({ message_id: 'msg_1', chat_id: 'dch_1', sequence: 4, body: 'hello', root_post_id: '', deleted: false, secret: false, ...fields });

function open(chat = direct) {
  const workspace = scriptedWorkspace([chat]);
  workspace.thread.chatId = chat.chat_id;
  return { workspace, thread: workspace.thread, draft: workspace.thread.draft(chat.chat_id) };
}

const voiceNote = () => ({ blob: new Blob([new Uint8Array([1, 2, 3])], { type: 'audio/wav' }), kind: 'voice', mime: 'audio/wav', name: 'voice', metadata: { duration_millis: 900, codec: 'opus' } });

describe('who may write', () => {
  const reader = [{ user_id: accountId, role: 'subscriber' }];
  const cases = [
    { name: 'a direct chat', chat: direct, compose: true, reply: true },
    { name: 'a closed group', chat: chatRecord({ chat_id: 'grp_1', type: 'group', lifecycle_state: 'closed' }), compose: false, reply: false },
    { name: 'an unverified direct chat', chat: chatRecord({ chat_id: 'dch_1', lifecycle_state: 'unverified' }), compose: false, reply: false },
    { name: 'a secret chat', chat: chatRecord({ chat_id: 'sec_1', type: 'secret' }), compose: false, reply: false },
    { name: 'a channel read by a subscriber', chat: channelOf({ memberships: reader }), compose: false, reply: true, composeWithReply: true },
    { name: 'a closed channel read by a subscriber', chat: channelOf({ memberships: reader, lifecycle_state: 'closed' }), compose: false, reply: false, composeWithReply: false },
    { name: 'a channel published by the account', chat: channelOf({ memberships: [{ user_id: accountId, role: 'publisher' }] }), compose: true, reply: true },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const { thread } = open(c.chat);
      assert.equal(thread.canCompose(c.chat, newDraft()), c.compose);
      assert.equal(thread.canReply(c.chat, message()), c.reply);
      if (c.composeWithReply !== undefined) assert.equal(thread.canCompose(c.chat, { ...newDraft(), reply: message() }), c.composeWithReply);
    });
  }

  test('deleted and secret messages cannot be answered', () => {
    const { thread } = open();
    assert.equal(thread.canReply(direct, message({ deleted: true })), false);
    assert.equal(thread.canReply(direct, message({ secret: true })), false);
  });
});

describe('the operation a draft is sent with', () => {
  const cases = [
    { name: 'a plain message', chat: direct, draft: { body: ' hi ' }, operation: 'message_send', params: { chat_id: 'dch_1' }, body: { body: ' hi ', idempotency_key: 'K', attachments: [] } },
    {
      name: 'a reply with a forward',
      chat: direct,
      draft: { body: 'x', reply: message({ message_id: 'msg_r' }), forward: message({ message_id: 'msg_f', chat_id: 'dch_9' }) },
      operation: 'message_send',
      params: { chat_id: 'dch_1' },
      body: { body: 'x', idempotency_key: 'K', attachments: [], reply_to_message_id: 'msg_r', forward_from_chat_id: 'dch_9', forward_from_message_id: 'msg_f' },
    },
    {
      name: 'an edit sends only the new body',
      chat: direct,
      draft: { body: 'fixed', editing: message({ message_id: 'msg_e' }), reply: message() },
      operation: 'message_edit',
      params: { chat_id: 'dch_1', message_id: 'msg_e' },
      body: { body: 'fixed' },
    },
    { name: 'a channel post', chat: channelOf({ owner_user_id: accountId }), draft: { body: 'p' }, operation: 'channel_post', params: { channel_id: 'chn_1' }, body: { body: 'p', idempotency_key: 'K', attachments: [] } },
    {
      name: 'a comment on a post',
      chat: channelOf(),
      draft: { body: 'c', reply: message({ message_id: 'msg_post' }) },
      operation: 'channel_comment',
      params: { channel_id: 'chn_1', message_id: 'msg_post' },
      body: { body: 'c', idempotency_key: 'K', attachments: [] },
    },
    {
      name: 'a comment on a comment goes to its post',
      chat: channelOf(),
      draft: { body: 'c', reply: message({ message_id: 'msg_comment', root_post_id: 'msg_post' }) },
      operation: 'channel_comment',
      params: { channel_id: 'chn_1', message_id: 'msg_post' },
      body: { body: 'c', idempotency_key: 'K', attachments: [] },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      host.gateway(c.operation, null);
      const { thread } = open(c.chat);
      await thread.sendBody(c.chat, { ...newDraft(), key: 'K', ...c.draft }, []);
      const { request } = host.calls[0].args;
      assert.deepEqual([request.operation, request.params, request.body], [c.operation, c.params, c.body]);
    });
  }
});

describe('sending', () => {
  const sent = (body, sequence = 7) => ({ message_id: `msg_${sequence}`, chat_id: 'dch_1', sender_user_id: accountId, sequence, body });

  test('what counts as something to send', async () => {
    host.gateway('message_send', (request) => sent(request.body.body));
    const { thread, draft } = open();
    thread.updateDraft(draft, { body: ' \n\t ' });
    await thread.send(direct, draft);
    assert.equal(host.calls.length, 0);
    thread.updateDraft(draft, { forward: message({ chat_id: 'dch_9' }) });
    await thread.send(direct, draft);
    assert.equal(host.calls[0].args.request.body.body, ' \n\t ');
    assert.equal(thread.drafts.has('dch_1'), false);
  });

  test('an unchanged resend reuses its key and its uploads; any change gives a new key', async () => {
    host.gateway('media_begin', { upload_id: 'up_1' });
    host.gateway('media_upload', null);
    host.gateway('media_finalize', { asset_id: 'med_1', status: 'ready' });
    host.gateway('message_send', { error: 'service_unavailable' }, 503);
    const { thread, draft, workspace } = open();
    thread.updateDraft(draft, { body: 'hello', attachments: [voiceNote()] });
    await thread.send(direct, draft);
    const key = draft.key;
    assert.match(key, /^desktop_[0-9a-f]{32}$/);
    assert.deepEqual([draft.error, draft.sending, draft.attachments[0].asset], ['offline', false, { media_id: 'med_1', kind: 'voice' }]);

    await thread.send(direct, draft);
    const sends = host.callsOf('gateway:message_send');
    assert.equal(sends[1].args.request.body.idempotency_key, key);
    assert.deepEqual(sends[1].args.request.body.attachments, [{ media_id: 'med_1', kind: 'voice' }]);
    assert.equal(host.callsOf('gateway:media_begin').length, 1, 'nothing uploaded twice');

    thread.updateDraft(draft, { body: 'hello!' });
    assert.deepEqual([draft.key, draft.error], ['', '']);
    host.gateway('message_send', sent('hello!'));
    await thread.send(direct, draft);
    const last = host.callsOf('gateway:message_send').at(-1).args.request.body.idempotency_key;
    assert.notEqual(last, key);
    assert.match(last, /^desktop_[0-9a-f]{32}$/);
    assert.equal(workspace.thread.drafts.has('dch_1'), false);
    assert.ok(workspace.log.some((entry) => entry[0] === 'loadChats'));
  });

  test('the sent message joins the current window at once', async () => {
    host.gateway('message_send', sent('hello'));
    const { thread, draft } = open();
    const state = thread.state('dch_1');
    thread.updateDraft(draft, { body: 'hello' });
    await thread.send(direct, draft);
    assert.deepEqual(state.messages.map((record) => record.message_id), ['msg_7']);
  });

  test('a sent message after messages the window has not seen comes with the newest page, without a gap', async () => {
    for (const [held, pages] of [
      [6, 1],
      [5, 2],
    ]) {
      historyGateway(host, { dch_1: held });
      host.gateway('message_send', sent('hello'));
      const { thread, draft } = open();
      const state = thread.state('dch_1');
      await thread.refresh(direct);
      historyGateway(host, { dch_1: 7 });
      thread.updateDraft(draft, { body: 'hello' });
      await thread.send(direct, draft);
      assert.deepEqual(state.messages.map((record) => record.sequence), [1, 2, 3, 4, 5, 6, 7], `${held} held`);
      assert.equal(host.callsOf('gateway:message_list').length, pages, `${held} held`);
      host.calls.length = 0;
    }
  });

  test('a sent message changed elsewhere before its reply came is read back with the newest page', async () => {
    historyGateway(host, { dch_1: 6 });
    const { thread, draft } = open();
    const state = thread.state('dch_1');
    await thread.refresh(direct);
    host.handlers.delete('gateway:message_send');
    thread.updateDraft(draft, { body: 'hello' });
    const sending = thread.send(direct, draft);
    await flush();
    // Its creation was missed (the window showed a jump then); the edit from another device is not.
    thread.applyRealtime(direct, { type: 'message.updated', chat_id: 'dch_1', message_id: 'msg_7', sequence: 7, body: 'edited', edit_version: 1 });
    host.gateway('message_list', { messages: rawMessages('dch_1', 1, 7).map((raw) => (raw.sequence === 7 ? { ...raw, body: 'edited', edit_version: 1 } : raw)) });
    await host.answer('gateway:message_send', { reply: { status: 200, body: sent('hello') } });
    await sending;
    assert.deepEqual([state.messages.at(-1).body, state.messages.length], ['edited', 7]);
  });

  test('an accepted message leaves no draft behind when a revalidation emptied the list meanwhile', async () => {
    const { thread, draft, workspace } = open();
    thread.updateDraft(draft, { body: 'hello' });
    const sending = thread.send(direct, draft);
    await flush();
    // A new realtime epoch: the list is emptied until it is read again; the selection is kept pending.
    workspace.chats.clear();
    workspace.pendingSelection = direct;
    await host.answer('gateway:message_send', { reply: { status: 200, body: sent('hello') } });
    await sending;
    assert.equal(thread.drafts.has('dch_1'), false);
    assert.equal(draft.error, '');
  });

  test('an upload overtaken by a revalidation goes on for the pending selection', async () => {
    host.gateway('media_upload', null);
    host.gateway('media_finalize', { asset_id: 'med_1', status: 'ready' });
    host.gateway('message_send', sent('hello'));
    const { thread, draft, workspace } = open();
    thread.updateDraft(draft, { body: 'hello', attachments: [voiceNote()] });
    const sending = thread.send(direct, draft);
    await flush();
    workspace.chats.clear();
    workspace.pendingSelection = direct;
    await host.answer('gateway:media_begin', { reply: { status: 200, body: { upload_id: 'up_1' } } });
    await sending;
    assert.equal(host.callsOf('gateway:message_send').length, 1);
    assert.equal(thread.drafts.has('dch_1'), false);
  });

  test('a chat that lost write permission during an upload fails as denied and keeps the draft', async () => {
    const { thread, draft, workspace } = open();
    thread.updateDraft(draft, { body: 'hello', attachments: [voiceNote()] });
    const sending = thread.send(direct, draft);
    await flush();
    workspace.chats.set('dch_1', { ...direct, lifecycle_state: 'closed' });
    await host.answer('gateway:media_begin', { reply: { status: 200, body: { upload_id: 'up_1' } } });
    await sending;
    assert.deepEqual([draft.error, thread.drafts.get('dch_1'), host.callsOf('gateway:message_send').length], ['denied', draft, 0]);
    assert.match(draft.key, /^desktop_/);
  });

  test('nothing is sent while sending, while recording, or when the draft may not be sent', async () => {
    const { thread, draft } = open();
    thread.updateDraft(draft, { body: 'hello' });
    const first = thread.send(direct, draft);
    await thread.send(direct, draft);
    assert.equal(host.calls.length, 1);
    await host.answer('gateway:message_send', { reply: { status: 200, body: sent('hello') } });
    await first;
    const second = open();
    second.thread.updateDraft(second.draft, { body: 'hello' });
    second.draft.recording = 'rec_1';
    await second.thread.send(direct, second.draft);
    await second.thread.send(chatRecord({ chat_id: 'dch_1', lifecycle_state: 'closed' }), second.draft);
    assert.equal(host.calls.length, 1);
  });
});

describe('files', () => {
  test('a draft takes eight attachments and refuses a ninth', () => {
    const { thread, draft } = open();
    const photo = (n) => new File([new Uint8Array([n])], `photo${n}.png`, { type: 'image/png' });
    for (let n = 1; n <= 8; n += 1) thread.addFile(draft, photo(n));
    assert.deepEqual([draft.attachments.length, draft.error], [8, '']);
    thread.addFile(draft, photo(9));
    assert.deepEqual([draft.attachments.map((attachment) => attachment.name).at(-1), draft.attachments.length, draft.error], ['photo8.png', 8, 'fileRejected']);
  });
});

describe('voice notes', () => {
  const wav = (fields = {}) => ({ bytes_base64: 'UklGRg==', content_type: 'audio/wav', duration_millis: 1500, ...fields });

  async function armed() {
    const context = open();
    host.on('microphone_arm', () => ({ recording_id: 'rec_1' }));
    host.on('microphone_disarm', () => null);
    await context.thread.toggleRecording(direct, context.draft);
    assert.equal(context.draft.recording, 'rec_1');
    return context;
  }

  const disarmed = () => host.callsOf('microphone_disarm').map((call) => call.args.recordingId);

  test('arm, then stop adds the clip with its duration and releases the recording', async () => {
    const { thread, draft } = await armed();
    assert.deepEqual(host.callsOf('microphone_arm')[0].args, { chatId: 'dch_1' });
    host.on('microphone_stop', () => wav({ content_type: 'Audio/WAV; codecs=1' }));
    await thread.toggleRecording(direct, draft);
    assert.deepEqual(host.callsOf('microphone_stop')[0].args, { recordingId: 'rec_1' });
    assert.equal(draft.recording, '');
    assert.deepEqual(
      draft.attachments.map((attachment) => [attachment.kind, attachment.mime, attachment.blob.size, attachment.metadata]),
      [['voice', 'audio/wav', 4, { duration_millis: 1500, codec: 'opus' }]],
    );
    assert.deepEqual(disarmed(), ['rec_1']);
  });

  // The native side cuts a recording at its limit and then hands over exactly 120000 ms.
  for (const duration of [1, 120000]) {
    test(`a clip of ${duration} ms is added`, async () => {
      const { thread, draft } = await armed();
      host.on('microphone_stop', () => wav({ duration_millis: duration }));
      await thread.toggleRecording(direct, draft);
      assert.deepEqual([draft.attachments.map((attachment) => attachment.metadata.duration_millis), draft.error], [[duration], '']);
    });
  }

  const refused = [
    { name: 'longer than 120000 ms', reply: wav({ duration_millis: 120001 }) },
    { name: 'no duration', reply: wav({ duration_millis: 0 }) },
    { name: 'a fractional duration', reply: wav({ duration_millis: 10.5 }) },
    { name: 'empty', reply: wav({ bytes_base64: '' }) },
    { name: 'not WAV', reply: wav({ content_type: 'audio/ogg' }) },
    { name: 'not base64', reply: wav({ bytes_base64: '%%%' }) },
    { name: 'no reply', reply: null },
  ];
  for (const c of refused) {
    test(`a clip that is ${c.name} adds nothing and is released`, async () => {
      const { thread, draft } = await armed();
      host.on('microphone_stop', () => c.reply);
      await thread.toggleRecording(direct, draft);
      assert.deepEqual([draft.attachments.length, draft.error, draft.recording], [0, 'microphoneUnavailable', '']);
      assert.deepEqual(disarmed(), ['rec_1']);
    });
  }

  test('a failed or unusable arm shows microphoneUnavailable', async () => {
    for (const arm of [() => ({ recording_id: 'bad id' }), () => { throw { code: 'microphone_unavailable' }; }]) {
      const { thread, draft } = open();
      host.on('microphone_arm', arm);
      await thread.toggleRecording(direct, draft);
      assert.deepEqual([draft.recording, draft.error], ['', 'microphoneUnavailable']);
    }
  });

  test('a cancellation during an arm in flight releases what it armed and adds nothing', async () => {
    const { thread, draft } = open();
    host.on('microphone_disarm', () => null);
    const toggling = thread.toggleRecording(direct, draft);
    assert.equal(thread.cancelRecording(), true, 'a running microphone command counts as active');
    await host.answer('microphone_arm', { reply: { recording_id: 'rec_2' } });
    await toggling;
    assert.deepEqual([draft.recording, draft.error, disarmed()], ['', '', ['rec_2']]);
  });

  test('a send while the microphone is arming leaves no recording armed without the draft that shows it', async () => {
    const { thread, draft } = open();
    host.on('microphone_disarm', () => null);
    thread.updateDraft(draft, { body: 'hello' });
    const toggling = thread.toggleRecording(direct, draft);
    // Enter (or the send button) while the arm is still on its way.
    const sending = thread.send(direct, draft);
    await host.answer('microphone_arm', { reply: { recording_id: 'rec_1' } });
    if (host.waiting.some((call) => call.key === 'gateway:message_send')) {
      await host.answer('gateway:message_send', { reply: { status: 200, body: { message_id: 'msg_7', chat_id: 'dch_1', sender_user_id: accountId, sequence: 7, body: 'hello' } } });
    }
    await Promise.all([toggling, sending]);
    const shown = thread.drafts.get('dch_1')?.recording ?? '';
    const stillArmed = disarmed().includes('rec_1') ? '' : 'rec_1';
    assert.equal(stillArmed, shown, 'an armed recording is one the draft shows, else it was released');
    assert.deepEqual([host.callsOf('gateway:message_send').length, thread.drafts.get('dch_1'), draft.body, draft.recording], [0, draft, 'hello', 'rec_1']);
  });

  test('selecting another chat during a stop in flight adds nothing', async () => {
    const { thread, draft, workspace } = await armed();
    const other = chatRecord({ chat_id: 'dch_2' });
    workspace.chats.set('dch_2', other);
    host.gateway('message_list', { messages: [] });
    host.gateway('receipts_summary', { participants: [] });
    const toggling = thread.toggleRecording(direct, draft);
    thread.select(other);
    await host.answer('microphone_stop', { reply: wav() });
    await toggling;
    assert.deepEqual([draft.attachments.length, draft.recording], [0, '']);
    assert.deepEqual(disarmed(), ['rec_1', 'rec_1']);
  });

  test('one microphone command at a time; none with eight attachments', async () => {
    const { thread, draft } = open();
    const first = thread.toggleRecording(direct, draft);
    await thread.toggleRecording(direct, draft);
    assert.equal(host.callsOf('microphone_arm').length, 1);
    await host.answer('microphone_arm', { reply: { recording_id: 'rec_1' } });
    await first;
    const full = open();
    full.draft.attachments = Array.from({ length: 8 }, voiceNote);
    await full.thread.toggleRecording(direct, full.draft);
    assert.equal(host.callsOf('microphone_arm').length, 1);
  });

  test('a recording is released when the draft may no longer be written', async () => {
    const { thread, workspace } = await armed();
    workspace.chats.set('dch_1', { ...direct, lifecycle_state: 'closed' });
    thread.checkActiveRecording(workspace.chats.get('dch_1'));
    assert.deepEqual(disarmed(), ['rec_1']);
    assert.equal(thread.drafts.get('dch_1').recording, '');
  });
});

describe('names of saved attachments the service left unnamed', () => {
  const cases = [
    ['voice', 'audio/wav', 'voice.wav'],
    ['voice', undefined, 'voice.wav'],
    ['photo', 'image/png', 'photo.png'],
    ['photo', 'IMAGE/JPEG; q=1', 'photo.jpg'],
    ['photo', 'image/unknown', 'photo.jpg'],
    ['video', 'video/webm', 'video.webm'],
    ['video', undefined, 'video.mp4'],
    ['file', 'application/pdf', 'attachment.pdf'],
    ['file', undefined, 'attachment'],
  ];
  for (const [kind, type, name] of cases) {
    test(`${kind} ${type ?? 'without a type'} → ${name}`, () => assert.equal(fallbackFilename(kind, type), name));
  }
});
