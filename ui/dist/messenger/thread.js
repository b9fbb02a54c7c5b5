// The controller of the conversation pane of one workspace. It knows which chat is shown, keeps a
// bounded set of per-chat message windows, and holds the drafts of the composer. This first form has
// the whole interface; loading, realtime changes, search, jumps, receipts, sending, message actions,
// attachments and voice notes follow.

import { canWrite } from './model.js';
import { renderConversation } from './thread-view.js';

export const pageSize = 45;
export const cacheThreads = 10;
export const searchLimit = 20;
export const maxAttachments = 8;

const closedStates = new Set(['closed', 'removed', 'unverified']);

// One chat's message window.
export function newState() {
  return {
    messages: [],
    participants: [],
    loading: false,
    loaded: false,
    end: false,
    before: 0,
    search: '',
    finding: false,
    current: true,
    error: '',
    receiptDelivered: 0,
    receiptRead: 0,
    receiptBusy: false,
    jump: 0,
    revision: 0,
  };
}

// One chat's composer state.
export function newDraft() {
  return { body: '', attachments: [], reply: null, forward: null, editing: null, sending: false, key: '', error: '', recording: '' };
}

export class Thread {
  constructor(workspace) {
    this.workspace = workspace;
    this.chatId = '';
    this.windows = new Map();
    this.drafts = new Map();
    this.voiceRevision = 0;
    this.voicePending = false;
    this.jumpTarget = '';
    this.prepending = false;
    this.searchTimer = null;
  }

  render(chat) {
    return renderConversation(this, chat);
  }

  // The chat's window, made the most recently used; the least recently used beyond ten is dropped.
  state(id) {
    let window = this.windows.get(id);
    if (window) this.windows.delete(id);
    else window = newState();
    this.windows.set(id, window);
    while (this.windows.size > cacheThreads) this.windows.delete(this.windows.keys().next().value);
    return window;
  }

  select(chat) {
    if (!chat) return;
    if (chat.chat_id !== this.chatId) {
      clearTimeout(this.searchTimer);
      this.searchTimer = null;
      this.cancelRecording();
      this.chatId = chat.chat_id;
      this.jumpTarget = '';
      this.prepending = false;
    }
    this.workspace.renderApp();
    this.refresh(chat);
  }

  forget(id) {
    this.windows.delete(id);
    this.drafts.delete(id);
    if (id !== this.chatId) return;
    this.cancelRecording();
    this.chatId = '';
    this.jumpTarget = '';
    this.workspace.mobileDetail = false;
    for (const dialog of [...(this.workspace.dialogs ?? [])]) dialog.close?.();
  }

  lastMessage(id) {
    const window = this.windows.get(id);
    if (!window || !window.current || window.messages.length === 0) return null;
    return window.messages[window.messages.length - 1];
  }

  async refresh(chat, periodic = false) {
    if (!chat || chat.chat_id !== this.chatId) return true;
    const window = this.state(chat.chat_id);
    if (periodic && !window.current) return true;
    return this.load(chat, window);
  }

  async load(chat, state, older = false) {
    return false;
  }

  live(chat, state) {
    return Boolean(this.workspace.current && chat && this.workspace.chats?.has(chat.chat_id) && this.windows.get(chat.chat_id) === state);
  }

  invalidateHistory() {
    this.cancelRecording();
    for (const window of this.windows.values()) window.revision += 1;
    this.windows.clear();
  }

  applyRealtime(chat, event) {}

  setSearch(chat, value, open = true) {}

  async searchMessages(chat, state, append = false) {}

  async jumpTo(chat, reference) {}

  highlight(state, id) {}

  afterRender() {}

  syncReceipts(chat, state, scroll) {}

  dispose() {
    clearTimeout(this.searchTimer);
    this.searchTimer = null;
    this.cancelRecording();
    this.windows.clear();
    this.drafts.clear();
    this.chatId = '';
  }

  // --- Composing ---

  canCompose(chat, draft) {
    if (canWrite(chat, this.workspace.accountId)) return true;
    return chat?.type === 'channel' && !closedStates.has(chat.lifecycle_state) && Boolean(draft?.reply);
  }

  canReply(chat, item) {
    if (!item || item.deleted || item.secret) return false;
    if (chat?.type === 'channel') return !closedStates.has(chat.lifecycle_state);
    return canWrite(chat, this.workspace.accountId);
  }

  draft(id) {
    let draft = this.drafts.get(id);
    if (!draft) {
      draft = newDraft();
      this.drafts.set(id, draft);
    }
    return draft;
  }

  updateDraft(draft, changes) {
    Object.assign(draft, changes, { key: '', error: '' });
  }

  prepareDraft(chat, item, kind) {}

  focusComposer() {}

  clearDraftContext(draft, key) {}

  addFile(draft, file) {}

  chooser(chat, draft) {
    return null;
  }

  async send(chat, draft) {}

  async sendBody(chat, draft, attachments) {}

  showMessageActions(chat, item) {}

  showForward(item) {}

  showFull(item) {}

  showPersonOrDetails(chat) {}

  async showAttachment(chat, attachment) {}

  async saveAttachment(surface, chat, attachment, filename) {}

  async toggleRecording(chat, draft) {}

  cancelRecording() {
    return false;
  }

  disarmRecording(recordingId) {}

  checkActiveRecording(chat) {}
}
