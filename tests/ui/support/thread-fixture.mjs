// A scripted workspace around a real Thread for node tests: gateway operations travel through the real
// bridge to a NodeHost, so each test scripts replies (or holds them) per operation. The workspace keeps
// only what the thread reads of it and logs renders, selections and removals.

import { gateway } from '../../../ui/dist/messenger/bridge.js';
import { conversationRecord } from '../../../ui/dist/messenger/model.js';
import { Thread } from '../../../ui/dist/messenger/thread.js';
import { rawMessages } from './thread-page.mjs';

export { rawMessages };

export const accountId = 'usr_me';

export function chatRecord(fields) {
  return conversationRecord({ type: 'direct', participant_a_user_id: accountId, participant_b_user_id: 'usr_peer', ...fields });
}

// Answers message_list like a gateway holding the sequences 1..count of each chat.
export function historyGateway(host, counts) {
  host.gateway('message_list', (request) => {
    const chatId = request.params.chat_id;
    const count = counts[chatId] ?? 0;
    const before = request.query.before_sequence ?? count + 1;
    const to = Math.min(count, before - 1);
    const from = Math.max(1, to - request.query.limit + 1);
    return { messages: to >= 1 ? rawMessages(chatId, from, to) : [] };
  });
  host.gateway('receipts_summary', { participants: [] });
}

export function scriptedWorkspace(chats = []) {
  const workspace = {
    current: true,
    accountId,
    chats: new Map(chats.map((chat) => [chat.chat_id, chat])),
    dialogs: new Set(),
    feedback: '',
    mobileDetail: false,
    pendingSelection: null,
    renders: 0,
    log: [],
    app: { locale: 'en', renderNow() {} },
    t: (key) => key,
    request: (operation, options) => {
      if (!workspace.current) return Promise.reject(new Error('closed'));
      return gateway(operation, options);
    },
    renderApp() {
      workspace.renders += 1;
    },
    removeChat(id) {
      workspace.log.push(['remove', id]);
      workspace.chats.delete(id);
      workspace.thread.forget(id);
    },
    selectChat(chat) {
      workspace.log.push(['select', chat.chat_id]);
      if (!workspace.chats.has(chat.chat_id)) workspace.chats.set(chat.chat_id, chat);
      workspace.thread.select(workspace.chats.get(chat.chat_id));
    },
    loadChats() {
      workspace.log.push(['loadChats']);
      return Promise.resolve(true);
    },
    loadPerson() {},
  };
  workspace.thread = new Thread(workspace);
  return workspace;
}

// Node has Blob but no FileReader; media.js reads blobs as data URLs through it.
export function installFileReader() {
  if (globalThis.FileReader) return;
  globalThis.FileReader = class {
    readAsDataURL(blob) {
      blob.arrayBuffer().then(
        (buffer) => {
          this.result = `data:${blob.type};base64,${Buffer.from(buffer).toString('base64')}`;
          this.onload?.();
        },
        () => this.onerror?.(),
      );
    }
  };
}
