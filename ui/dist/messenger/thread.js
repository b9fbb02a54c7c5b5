// The controller of the conversation pane of one workspace. It knows which chat is shown and keeps at
// most ten per-chat message windows of at most 240 messages each: it loads the newest page and older
// ones, applies realtime changes, searches inside a conversation, jumps to a message through the
// gateway's message context and reports delivery and read receipts. The same class holds the composing
// half (drafts, sending, message actions, attachments, voice notes), written in composer.js.
//
// Every asynchronous step keeps the window object it started with and its counters (`revision`,
// `searchRevision`, `jump`) and changes nothing after a wait unless they still hold, so replies for a
// closed workspace, a forgotten chat, a dropped window or a superseded search or jump change nothing.

import { GatewayFailure, errorKey } from './bridge.js';
import { MAX_CACHED_MESSAGES, identifier, mergeMessages, messageRecord, rows, safeText, sequence } from './model.js';
import * as composer from './composer.js';
import { renderConversation } from './thread-view.js';

/** @typedef {import('../../types/contract').ConversationRecord} ConversationRecord */
/** @typedef {import('../../types/contract').MessageRecord} MessageRecord */
/** @typedef {import('../../types/contract').WorkspaceApi} WorkspaceApi */
/** @typedef {import('../../types/contract').DialogSurface} DialogSurface */
/** @typedef {import('../../types/contract').JumpReference} JumpReference */
/** @typedef {import('../../types/contract').RealtimeEvent} RealtimeEvent */
/** @typedef {import('./composer.js').ComposerDraft} ComposerDraft */
/** @typedef {import('./composer.js').DraftContext} DraftContext */
/** @typedef {import('./composer.js').MessageAttachment} MessageAttachment */

/** @typedef {{ chat_id: string, message_id: string, sequence: number, snippet: string }} SearchHit */

/**
 * One chat's message window: one unbroken run of at most 240 of its messages, with the state of its
 * loads, its receipts and its search.
 * @typedef {object} MessageWindow
 * @property {MessageRecord[]} messages
 * @property {Record<string, unknown>[]} participants receipt rows of the chat's members, as the service sent them
 * @property {boolean} loading
 * @property {boolean} loadingOlder the running load is of an older page
 * @property {boolean} olderAsked "load older" was pressed while the newest page was loading
 * @property {boolean} loaded
 * @property {boolean} end no older messages exist
 * @property {number} before the sequence the next older page ends below
 * @property {string} search
 * @property {boolean} finding
 * @property {boolean} current the window holds the newest messages
 * @property {string} error
 * @property {number} receiptDelivered
 * @property {number} receiptRead
 * @property {boolean} receiptBusy
 * @property {number} jump
 * @property {number} revision
 * @property {boolean} searchBusy
 * @property {SearchHit[]} searchHits
 * @property {number} searchOffset
 * @property {boolean} searchMore
 * @property {number} searchRevision
 * @property {string} highlight
 */

export const pageSize = 45;
export const cacheThreads = 10;
export const searchLimit = 20;
export const maxAttachments = composer.maxAttachments;
export const searchDelay = 275;
export const contextSpan = 20;
// Scrolled to within this many pixels of its end, the message list counts as read to the bottom.
export const readDistance = 36;
const profilesAhead = 12;
// How many times an older page is asked for when the window moved while it was on its way.
const olderAttempts = 3;
const snippetLimit = 500;
const queryLimit = 254;

// One chat's message window.
/** @returns {MessageWindow} */
export function newState() {
  return {
    messages: [],
    participants: [],
    loading: false,
    loaded: false,
    end: false,
    before: 0,
    loadingOlder: false,
    olderAsked: false,
    search: '',
    finding: false,
    current: true,
    error: '',
    receiptDelivered: 0,
    receiptRead: 0,
    receiptBusy: false,
    jump: 0,
    revision: 0,
    searchBusy: false,
    searchHits: [],
    searchOffset: 0,
    searchMore: false,
    searchRevision: 0,
    highlight: '',
  };
}

/**
 * @param {unknown} value
 * @returns {value is Record<string, unknown>}
 */
function isObject(value) {
  return value !== null && typeof value === 'object';
}

// Message records of one chat from a reply. A record without a sequence cannot be placed in the
// conversation's order and counts as invalid, like one that names another chat.
/**
 * @param {unknown} reply
 * @param {ConversationRecord} chat
 * @returns {MessageRecord[]}
 */
export function pageRecords(reply, chat) {
  return rows(reply, 'messages')
    .map((value) => messageRecord(value, chat))
    .filter(/** @returns {record is MessageRecord} */ (record) => record !== null && record.sequence > 0);
}

/**
 * @param {readonly MessageRecord[]} messages
 * @returns {MessageRecord | null}
 */
function newest(messages) {
  return messages.length > 0 ? messages[messages.length - 1] : null;
}

// `before` is the sequence of the oldest held message, so that the next older page joins what is held.
// Keeping the newest messages can push the oldest ones out of the window; the next older page must then
// start right below what is still held, or the pushed-out messages would never be shown again. A window
// that has no position yet (nothing merged from a page) keeps none.
/** @param {MessageWindow} state */
function followOldest(state) {
  const oldest = state.messages[0];
  if (!oldest || (state.before === 0 && !state.end)) return;
  if (oldest.sequence > state.before) state.end = state.before === 0 && oldest.sequence <= 1;
  state.before = oldest.sequence;
}

// Whether a message can be put into the window without breaking its one unbroken run of the chat: the
// window holds nothing yet, holds the message already, or the message lies within what is held or right
// after it.
/**
 * @param {MessageWindow} state
 * @param {MessageRecord} record
 */
function joinsWindow(state, record) {
  const oldest = state.messages[0];
  const top = newest(state.messages);
  if (!oldest || !top) return true;
  if (state.messages.some((held) => held.message_id === record.message_id)) return true;
  return record.sequence >= oldest.sequence && record.sequence <= top.sequence + 1;
}

// Whether a jump's context reaches the chat's newest message: the service sent fewer messages after the
// target than were asked for, so there are no more, or the newest of them is the newest the list knows.
// Rows are counted as sent, usable or not, so that a dropped row never makes the context look shorter.
/**
 * @param {unknown} reply the message_context reply
 * @param {number} around the target's sequence
 * @param {ConversationRecord} chat
 * @param {MessageRecord | null} top the newest message of the context
 */
function reachesNewest(reply, around, chat, top) {
  const after = rows(reply, 'messages').filter((row) => sequence(isObject(row) ? row.sequence : 0) > around).length;
  return after < contextSpan || (top !== null && chat.latest_sequence > 0 && top.sequence >= chat.latest_sequence);
}

// The "load older" control is offered for this window.
/** @param {MessageWindow} state */
function offersOlder(state) {
  return state.loaded && !state.end && state.before > 1;
}

/**
 * @param {MessageRecord} a
 * @param {MessageRecord} b
 */
function sameMessage(a, b) {
  return (
    a.message_id === b.message_id &&
    a.edit_version === b.edit_version &&
    a.deleted === b.deleted &&
    a.updated_at === b.updated_at &&
    a.body === b.body
  );
}

/**
 * @param {readonly MessageRecord[]} before
 * @param {readonly MessageRecord[]} after
 */
function listChanged(before, after) {
  return before.length !== after.length || after.some((record, index) => !sameMessage(record, before[index]));
}

// Receipt rows of a summary. A row never moves a participant's receipts back behind what this window
// already saw for them: receipts only ever advance, so a lower value is stale.
/**
 * @param {unknown} reply
 * @param {readonly Record<string, unknown>[]} held
 * @returns {Record<string, unknown>[]}
 */
function receiptRows(reply, held) {
  const previous = new Map(held.filter(isObject).map((row) => [row.user_id, row]));
  return rows(reply, 'participants')
    .filter(isObject)
    .map((row) => {
      const seen = previous.get(row.user_id);
      if (!seen) return row;
      return {
        ...row,
        delivered_seq: Math.max(sequence(row.delivered_seq), sequence(seen.delivered_seq)),
        read_seq: Math.max(sequence(row.read_seq), sequence(seen.read_seq)),
      };
    });
}

/**
 * @param {string} chatId
 * @returns {HTMLElement | null}
 */
function messageList(chatId) {
  const doc = globalThis.document;
  if (!doc) return null;
  const lists = /** @type {NodeListOf<HTMLElement>} */ (doc.querySelectorAll('.thread[data-scroll]'));
  return [...lists].find((node) => node.getAttribute('data-scroll') === `thread-${chatId}`) ?? null;
}

// Focuses the element the view marked with this data-focus value, once the page shows the last change
// (renders are drawn at the next frame; the element may be new in this one).
/**
 * @param {WorkspaceApi} workspace
 * @param {string} name
 */
function focusMarked(workspace, name) {
  workspace.app.renderNow();
  const node = /** @type {HTMLElement | null | undefined} */ (globalThis.document?.querySelector(`[data-focus="${name}"]`));
  node?.focus();
}

/** @param {Element} node */
function laidOut(node) {
  return Boolean(node?.isConnected) && node.getClientRects().length > 0;
}

function documentVisible() {
  const doc = globalThis.document;
  return Boolean(doc) && !doc.hidden && doc.hasFocus();
}

/** @param {Element} node */
function nearEnd(node) {
  return node.scrollHeight - node.clientHeight - node.scrollTop < readDistance;
}

export class Thread {
  /** @param {WorkspaceApi} workspace */
  constructor(workspace) {
    this.workspace = workspace;
    this.chatId = '';
    /** @type {Map<string, MessageWindow>} the windows by chat id, least recently used first */
    this.windows = new Map();
    /** @type {Map<string, ComposerDraft>} */
    this.drafts = new Map();
    this.voiceRevision = 0;
    this.voicePending = false;
    this.jumpTarget = '';
    this.prepending = false;
    /** @type {ReturnType<typeof setTimeout> | null} */
    this.searchTimer = null;
    this.renderQueued = false;
    // The view's elements of recently drawn messages, by message record (see thread-view.js).
    /** @type {WeakMap<MessageRecord, { state: MessageWindow, context: string, node: HTMLElement }>} */
    this.bubbles = new WeakMap();
  }

  /** @param {ConversationRecord | undefined} chat */
  render(chat) {
    return renderConversation(this, chat);
  }

  // The chat's window, made the most recently used; the least recently used beyond ten is dropped.
  /**
   * @param {string} id
   * @returns {MessageWindow}
   */
  state(id) {
    let window = this.windows.get(id);
    if (window) this.windows.delete(id);
    else window = newState();
    this.windows.set(id, window);
    while (this.windows.size > cacheThreads) this.windows.delete(/** @type {string} */ (this.windows.keys().next().value));
    return window;
  }

  // The workspace's present record of the chat, or the given one when the list no longer has it.
  /**
   * @param {ConversationRecord} chat
   * @returns {ConversationRecord}
   */
  listed(chat) {
    return this.workspace.chats?.get(chat.chat_id) ?? chat;
  }

  /** @param {ConversationRecord | undefined} chat */
  select(chat) {
    if (!chat) return;
    if (chat.chat_id !== this.chatId) {
      clearTimeout(this.searchTimer ?? undefined);
      this.searchTimer = null;
      const previous = this.windows.get(this.chatId);
      if (previous) previous.searchBusy = false;
      this.cancelRecording();
      this.chatId = chat.chat_id;
      this.jumpTarget = '';
      this.prepending = false;
    }
    this.workspace.renderApp();
    this.refresh(chat);
  }

  /** @param {string} id */
  forget(id) {
    // The recording belongs to the shown chat's draft, so it is released before the draft goes.
    if (id === this.chatId) this.cancelRecording();
    this.windows.delete(id);
    this.drafts.delete(id);
    if (id !== this.chatId) return;
    this.chatId = '';
    this.jumpTarget = '';
    this.workspace.mobileDetail = false;
    for (const dialog of [...(this.workspace.dialogs ?? [])]) dialog.close?.();
  }

  /** @param {string} id */
  lastMessage(id) {
    const window = this.windows.get(id);
    return window?.current ? newest(window.messages) : null;
  }

  /**
   * @param {ConversationRecord | undefined} chat
   * @returns {Promise<boolean>}
   */
  async refresh(chat, periodic = false) {
    if (!chat || chat.chat_id !== this.chatId) return true;
    const state = this.state(chat.chat_id);
    if (periodic && !state.current) return true;
    return this.load(chat, state);
  }

  /**
   * @param {ConversationRecord | undefined} chat
   * @param {MessageWindow} state
   */
  live(chat, state) {
    const workspace = this.workspace;
    return Boolean(workspace.current && chat && workspace.chats?.has(chat.chat_id) && this.windows.get(chat.chat_id) === state);
  }

  /**
   * Loads the newest page of the chat into its window, or with `older` the page below what it holds;
   * answers whether the window took the page.
   * @param {ConversationRecord} chat
   * @param {MessageWindow} state
   * @returns {Promise<boolean>}
   */
  async load(chat, state, older = false) {
    if (older && state.end) return false;
    if (state.loading) {
      // Drawings wait for the next frame, so "load older" can still be pressed in the moment between a
      // newest page's start and the drawing that disables the control: that press is carried out once
      // the page is in. A second press while an older page loads is the one already running.
      if (older && !state.loadingOlder) state.olderAsked = true;
      return false;
    }
    const workspace = this.workspace;
    const chatId = chat.chat_id;
    state.loading = true;
    state.loadingOlder = older;
    const hadError = state.error;
    state.error = '';
    const firstLoad = !state.loaded;
    // Whatever starts the load, the pane shows it: "load older" is disabled while any page loads.
    const shown = firstLoad || older || offersOlder(state);
    if (shown) workspace.renderApp();
    const revision = state.revision;
    let rendered = false;
    try {
      const receipts =
        !older && chat.type !== 'secret'
          ? workspace.request('receipts_summary', { params: { chat_id: chatId } }).catch(() => null)
          : Promise.resolve(null);
      let reply;
      for (let attempt = 1; ; attempt += 1) {
        // An older page must join the oldest held message. New messages can push held ones out of a
        // full window while the page is on its way; the page then ends below a hole and is asked again
        // from the new position.
        if (older) followOldest(state);
        const asked = state.before;
        /** @type {Record<string, number>} */
        const query = { limit: pageSize };
        if (older && asked > 0) query.before_sequence = asked;
        reply = await workspace.request('message_list', { params: { chat_id: chatId }, query });
        if (!this.live(chat, state) || state.revision !== revision) return false;
        if (!older || (state.messages[0]?.sequence ?? 0) <= asked) break;
        if (attempt === olderAttempts) return false;
      }

      const page = pageRecords(reply, chat);
      // Whether older messages exist follows from what the service sent, not from what was usable of it.
      const full = rows(reply, 'messages').length >= pageSize;
      const first = page.reduce((lowest, record) => (lowest === 0 || record.sequence < lowest ? record.sequence : lowest), 0);
      const lastPage = !full || first <= 1;
      const held = newest(state.messages);
      // A full newest page that starts above the newest held message leaves a gap that paging back would
      // never fill: the window then starts afresh from this page.
      const gap = !older && state.current && held !== null && full && first > held.sequence + 1;
      const restart = !older && (!state.current || gap);
      if (older || firstLoad || restart) {
        if (page.length > 0) state.before = first;
        state.end = lastPage;
      }
      const previous = state.messages;
      if (restart) {
        state.messages = [];
        state.current = true;
      }
      state.messages = mergeMessages(state.messages, page, older ? 'older' : 'latest');
      if (older && page.length > 0) {
        // Paging back past the cap pushes the newest messages out: the window then shows history.
        const pushedOut = held !== null && !state.messages.some((record) => record.message_id === held.message_id);
        if (pushedOut && state.messages.length >= MAX_CACHED_MESSAGES) state.current = false;
        if (chatId === this.chatId) this.prepending = true;
      }
      followOldest(state);

      const summary = await receipts;
      if (!this.live(chat, state) || state.revision !== revision) return false;
      const participants = summary === null ? state.participants : receiptRows(summary, state.participants);
      const changed =
        shown ||
        Boolean(hadError) ||
        listChanged(previous, state.messages) ||
        JSON.stringify(participants) !== JSON.stringify(state.participants);
      state.participants = participants;
      state.loaded = true;
      for (const record of state.messages.slice(-profilesAhead)) workspace.loadPerson?.(record.sender_user_id);
      // The loading mark goes before the render, so one render shows the page and the enabled controls.
      state.loading = false;
      if (changed) {
        workspace.renderApp();
        rendered = true;
      }
      const list = messageList(chatId);
      if (list) this.syncReceipts(chat, state, list);
      return true;
    } catch (error) {
      if (this.live(chat, state)) {
        state.loading = false;
        if (error instanceof GatewayFailure && (error.status === 403 || error.status === 404)) {
          workspace.removeChat(chatId);
          workspace.feedback = 'denied';
        } else {
          state.error = errorKey(error);
        }
        workspace.renderApp();
        rendered = true;
      }
      return false;
    } finally {
      state.loading = false;
      state.loadingOlder = false;
      if (shown && !rendered) workspace.renderApp();
      if (state.olderAsked) {
        state.olderAsked = false;
        if (this.live(chat, state)) void this.load(this.listed(chat), state, true);
      }
    }
  }

  // Puts a message this page sent, edited or deleted into the window when it joins what is held; answers
  // whether it did. One that does not join comes with the newest page or its event.
  /**
   * @param {MessageWindow} state
   * @param {MessageRecord | null} record
   */
  holdOwn(state, record) {
    if (!record || record.sequence === 0 || !joinsWindow(state, record)) return false;
    state.messages = mergeMessages(state.messages, [record]);
    followOldest(state);
    return true;
  }

  invalidateHistory() {
    this.cancelRecording();
    for (const window of this.windows.values()) window.revision += 1;
    this.windows.clear();
  }

  /**
   * @param {ConversationRecord} chat
   * @param {RealtimeEvent} event
   */
  applyRealtime(chat, event) {
    const state = this.windows.get(chat.chat_id);
    const type = event?.type;
    if (!state || chat.type === 'secret' || type === 'receipt.updated') return;
    if (type === 'message.created' && !state.current) return;
    const messageId = identifier(event.message_id);
    const held = messageId ? state.messages.find((record) => record.message_id === messageId) : undefined;
    let record = messageRecord(event, chat);
    // Events of a held message may leave out what cannot change: its place, its sender, its time.
    if (record && held) {
      record = {
        ...record,
        sequence: record.sequence || held.sequence,
        sender_user_id: record.sender_user_id || held.sender_user_id,
        created_at: record.created_at || held.created_at,
      };
    }

    // A new message right after everything held changes nothing a running load, search or jump relies
    // on; anything else does.
    const top = newest(state.messages);
    const appended = type === 'message.created' && record !== null && !held && (top === null || record.sequence === top.sequence + 1);
    if (!appended) state.revision += 1;
    if (messageId && state.searchHits.some((hit) => hit.message_id === messageId)) {
      state.searchHits = state.searchHits.filter((hit) => hit.message_id !== messageId);
    }

    if ((type === 'message.updated' || type === 'message.deleted') && !held) return;
    if (record === null || record.sequence === 0) return;
    // The window holds one unbroken run of the chat. A new message that does not join it (one below it,
    // or one after messages this page has not seen yet) stays out: paging back shows the older one, and
    // the refresh that every event brings loads the newest page with the missing ones.
    if (!joinsWindow(state, record)) return;
    if (type === 'message.updated' && held) {
      record = {
        ...record,
        reply_to: held.reply_to,
        forwarded_from: held.forwarded_from,
        attachments: held.attachments,
        created_at: held.created_at,
        root_post_id: held.root_post_id,
      };
    } else if (type === 'message.deleted') {
      record = { ...record, deleted: true, body: '', attachments: [], reply_to: null, forwarded_from: null };
    }
    if (appended) {
      // After everything held: no merge needed, which keeps a burst of new messages cheap.
      const kept = state.messages.length >= MAX_CACHED_MESSAGES ? state.messages.slice(1) : state.messages.slice();
      kept.push(record);
      state.messages = kept;
    } else {
      state.messages = mergeMessages(state.messages, [record]);
    }
    followOldest(state);
    this.renderSoon();
  }

  // One render for all the changes made in the current task: the host delivers realtime frames in
  // batches, and a render per event would hold the page for the whole batch. The render still comes
  // before the next paint.
  renderSoon() {
    if (this.renderQueued) return;
    this.renderQueued = true;
    queueMicrotask(() => {
      this.renderQueued = false;
      this.workspace.renderApp();
    });
  }

  /**
   * @param {ConversationRecord} chat
   * @param {unknown} value
   */
  setSearch(chat, value, open = true) {
    const state = this.state(chat.chat_id);
    const opening = open && !state.finding;
    clearTimeout(this.searchTimer ?? undefined);
    this.searchTimer = null;
    state.finding = open;
    state.search = typeof value === 'string' ? value : '';
    state.searchHits = [];
    state.searchOffset = 0;
    state.searchMore = false;
    state.searchBusy = false;
    state.searchRevision += 1;
    if (open && state.search.trim() && chat.type !== 'secret') {
      state.searchBusy = true;
      this.searchTimer = setTimeout(() => {
        this.searchTimer = null;
        this.searchMessages(chat, state);
      }, searchDelay);
    }
    this.workspace.renderApp();
    if (opening) focusMarked(this.workspace, 'thread-search');
  }

  /**
   * @param {ConversationRecord} chat
   * @param {MessageWindow} state
   * @returns {Promise<void>}
   */
  async searchMessages(chat, state, append = false) {
    if (!this.live(chat, state) || !state.finding) return;
    const workspace = this.workspace;
    const searchRevision = state.searchRevision;
    const revision = state.revision;
    const offset = append ? state.searchOffset : 0;
    const unchanged = () => this.live(chat, state) && state.searchRevision === searchRevision;
    let again = false;
    state.searchBusy = true;
    if (append) workspace.renderApp();
    try {
      const reply = await workspace.request('message_search', {
        query: { q: state.search.trim().slice(0, queryLimit), chat_id: chat.chat_id, limit: searchLimit, offset },
      });
      if (!unchanged()) return;
      // The messages changed while the hits were on their way (an edit or a deletion may have taken a
      // hit away or made one): the same search is asked again rather than showing no hits.
      if (state.revision !== revision) {
        again = true;
        return;
      }
      const returned = rows(reply, 'hits');
      const found = returned
        .filter(isObject)
        .map((hit) => ({
          chat_id: identifier(hit.chat_id),
          message_id: identifier(hit.message_id),
          sequence: sequence(hit.sequence),
          snippet: safeText(hit.snippet, snippetLimit),
        }))
        .filter((hit) => hit.chat_id === chat.chat_id && hit.message_id && hit.sequence > 0);
      const hits = new Map((append ? state.searchHits : []).map((hit) => [hit.message_id, hit]));
      for (const hit of found) hits.set(hit.message_id, hit);
      state.searchHits = [...hits.values()];
      state.searchOffset = offset + returned.length;
      const total = reply?.estimated_total_hits;
      state.searchMore = returned.length === searchLimit && typeof total === 'number' && total > state.searchOffset;
    } catch (error) {
      if (unchanged() && error instanceof GatewayFailure && error.status === 403) workspace.removeChat(chat.chat_id);
    } finally {
      if (again) this.searchMessages(chat, state, append);
      else if (unchanged()) {
        state.searchBusy = false;
        workspace.renderApp();
      }
    }
  }

  /**
   * @param {ConversationRecord} chat
   * @param {JumpReference} reference
   * @returns {Promise<void>}
   */
  async jumpTo(chat, reference) {
    const workspace = this.workspace;
    const state = this.state(chat.chat_id);
    state.jump += 1;
    const jump = state.jump;
    const revision = state.revision;
    const target = identifier(reference?.chat_id);
    if (target && target !== chat.chat_id) {
      const other = workspace.chats.get(target);
      if (other) {
        workspace.selectChat(other);
        this.jumpTo(other, reference);
      } else {
        workspace.feedback = 'linkUnavailable';
      }
      workspace.renderApp();
      return;
    }
    if (!this.live(chat, state) || chat.chat_id !== this.chatId) return;
    const messageId = identifier(reference?.message_id);
    if (reference?.reauthorize !== true && messageId && state.messages.some((record) => record.message_id === messageId)) {
      this.highlight(state, messageId);
      return;
    }
    const around = sequence(reference?.sequence);
    if (around === 0) {
      state.error = 'linkUnavailable';
      workspace.renderApp();
      return;
    }
    try {
      const reply = await workspace.request('message_context', {
        params: { chat_id: chat.chat_id },
        query: { around_sequence: around, before: contextSpan, after: contextSpan },
      });
      if (!this.live(chat, state) || chat.chat_id !== this.chatId || state.jump !== jump) return;
      if (state.revision !== revision) throw new GatewayFailure('message_unavailable');
      const records = pageRecords(reply, this.listed(chat));
      const found = (messageId && records.find((record) => record.message_id === messageId)) || records.find((record) => record.sequence === around);
      if (!found) throw new GatewayFailure('message_unavailable');
      state.revision += 1;
      state.messages = mergeMessages([], records);
      // A context that ends at the chat's newest message is the live view: new messages join it and
      // refreshes keep it up to date. Only one that stops short of the newest is history.
      state.current = reachesNewest(reply, around, this.listed(chat), newest(state.messages));
      state.before = state.messages.length > 0 ? state.messages[0].sequence : 0;
      state.end = state.before <= 1;
      state.loaded = true;
      state.error = '';
      this.highlight(state, found.message_id);
    } catch (error) {
      if (!this.live(chat, state)) return;
      state.error = errorKey(error, 'linkUnavailable');
      workspace.renderApp();
    }
  }

  /**
   * @param {MessageWindow} state
   * @param {string} id
   */
  highlight(state, id) {
    state.finding = false;
    state.search = '';
    state.searchHits = [];
    state.searchOffset = 0;
    state.searchMore = false;
    state.searchBusy = false;
    state.searchRevision += 1;
    state.highlight = id;
    this.jumpTarget = id;
    this.workspace.renderApp();
  }

  afterRender() {
    const chat = this.chatId ? this.workspace.chats?.get(this.chatId) : undefined;
    const state = chat ? this.windows.get(chat.chat_id) : undefined;
    if (this.jumpTarget && state) {
      globalThis.document?.getElementById(`desktop-message-${this.jumpTarget}`)?.scrollIntoView({ block: 'center' });
    }
    this.jumpTarget = '';
    this.prepending = false;
    if (chat && state) {
      const list = messageList(chat.chat_id);
      if (list) this.syncReceipts(chat, state, list);
    }
    this.refitComposer();
  }

  // Gives the open chat's editor the height its text needs at the width it has now (after a drawing or
  // a resize of the window), where the browser does not size it by its content.
  refitComposer() {
    const chat = this.chatId ? this.workspace.chats?.get(this.chatId) : undefined;
    const editor = chat ? globalThis.document?.querySelector('.conversation textarea[data-focus="composer"]') : null;
    if (chat && editor) composer.refitEditor(/** @type {HTMLTextAreaElement} */ (editor), this.draft(chat.chat_id));
  }

  // Reports delivery while the chat is loaded and reading while its list is seen to the bottom. The
  // window's marks and the list's unread count move only after the gateway took the receipt, so a
  // failed report is made again by the next load, render or scroll.
  /**
   * @param {ConversationRecord} chat
   * @param {MessageWindow} state
   * @param {HTMLElement} scroll the chat's message list
   */
  async syncReceipts(chat, state, scroll) {
    if (!this.live(chat, state) || chat.chat_id !== this.chatId || state.receiptBusy || !state.loaded || chat.type === 'secret') return;
    const workspace = this.workspace;
    const chatId = chat.chat_id;
    let latest = 0;
    for (let index = state.messages.length - 1; index >= 0; index -= 1) {
      const record = state.messages[index];
      if (record.sender_user_id !== workspace.accountId && !record.deleted) {
        latest = record.sequence;
        break;
      }
    }
    const own = state.participants.find((row) => isObject(row) && row.user_id === workspace.accountId);
    const readable = () =>
      this.live(chat, state) &&
      this.chatId === chatId &&
      documentVisible() &&
      laidOut(scroll) &&
      !state.finding &&
      state.current &&
      nearEnd(scroll);
    const deliveryDue = latest > state.receiptDelivered && latest > sequence(own?.delivered_seq);
    const readDue = latest > state.receiptRead && latest > this.listed(chat).read_sequence && latest > sequence(own?.read_seq) && readable();
    if (!deliveryDue && !readDue) return;
    state.receiptBusy = true;
    try {
      if (deliveryDue) {
        await workspace.request('receipt_receive', { params: { chat_id: chatId }, body: { sequence: latest } });
        state.receiptDelivered = Math.max(state.receiptDelivered, latest);
      }
      if (readDue && readable()) {
        await workspace.request('receipt_read', { params: { chat_id: chatId }, body: { sequence: latest } });
        state.receiptRead = Math.max(state.receiptRead, latest);
        const record = workspace.chats.get(chatId);
        const top = newest(state.messages);
        if (record && top && record.latest_sequence <= top.sequence) {
          workspace.chats.set(chatId, { ...record, read_sequence: Math.max(record.read_sequence, latest), unread_count: 0 });
          workspace.renderApp();
        }
      }
    } catch {
      // Reported again by the next load, render or scroll.
    } finally {
      state.receiptBusy = false;
    }
  }

  dispose() {
    clearTimeout(this.searchTimer ?? undefined);
    this.searchTimer = null;
    this.cancelRecording();
    this.windows.clear();
    this.drafts.clear();
    this.chatId = '';
  }

  // --- Composing: see composer.js ---

  /**
   * @param {ConversationRecord | null | undefined} chat
   * @param {ComposerDraft | undefined} draft
   */
  canCompose(chat, draft) {
    return composer.canCompose(this, chat, draft);
  }

  /**
   * @param {ConversationRecord | null | undefined} chat
   * @param {MessageRecord | null | undefined} item
   */
  canReply(chat, item) {
    return composer.canReply(this, chat, item);
  }

  /**
   * The chat's draft, made when it has none.
   * @param {string} id
   * @returns {ComposerDraft}
   */
  draft(id) {
    let draft = this.drafts.get(id);
    if (!draft) {
      draft = composer.newDraft();
      this.drafts.set(id, draft);
    }
    return draft;
  }

  /**
   * @param {ComposerDraft} draft
   * @param {Partial<ComposerDraft>} changes
   */
  updateDraft(draft, changes) {
    composer.updateDraft(draft, changes);
  }

  /**
   * @param {ConversationRecord} chat
   * @param {MessageRecord} item
   * @param {DraftContext} kind
   */
  prepareDraft(chat, item, kind) {
    composer.prepareDraft(this, chat, item, kind);
  }

  focusComposer() {
    focusMarked(this.workspace, 'composer');
  }

  /**
   * @param {ComposerDraft} draft
   * @param {DraftContext} key
   */
  clearDraftContext(draft, key) {
    composer.clearDraftContext(this, draft, key);
  }

  /**
   * @param {ComposerDraft} draft
   * @param {unknown} file
   */
  addFile(draft, file) {
    composer.addFile(draft, file);
  }

  /**
   * @param {ConversationRecord} chat
   * @param {ComposerDraft} draft
   */
  chooser(chat, draft) {
    return composer.chooser(this, chat, draft);
  }

  /**
   * @param {ConversationRecord} chat
   * @param {ComposerDraft} draft
   */
  send(chat, draft) {
    return composer.send(this, chat, draft);
  }

  /**
   * @param {ConversationRecord} chat
   * @param {ComposerDraft} draft
   * @param {import('../integrations/media.js').UploadedAsset[]} attachments
   */
  sendBody(chat, draft, attachments) {
    return composer.sendBody(this, chat, draft, attachments);
  }

  /**
   * @param {ConversationRecord} chat
   * @param {MessageRecord} item
   */
  showMessageActions(chat, item) {
    composer.showMessageActions(this, chat, item);
  }

  /** @param {MessageRecord} item */
  showForward(item) {
    composer.showForward(this, item);
  }

  /** @param {MessageRecord} item */
  showFull(item) {
    composer.showFull(this, item);
  }

  /** @param {ConversationRecord} chat */
  showPersonOrDetails(chat) {
    return composer.showPersonOrDetails(this, chat);
  }

  /**
   * @param {ConversationRecord} chat
   * @param {MessageAttachment} attachment
   */
  showAttachment(chat, attachment) {
    return composer.showAttachment(this, chat, attachment);
  }

  /**
   * @param {DialogSurface} surface
   * @param {ConversationRecord} chat
   * @param {MessageAttachment} attachment
   * @param {string} filename
   */
  saveAttachment(surface, chat, attachment, filename) {
    return composer.saveAttachment(this, surface, chat, attachment, filename);
  }

  /**
   * @param {ConversationRecord} chat
   * @param {ComposerDraft} draft
   */
  toggleRecording(chat, draft) {
    return composer.toggleRecording(this, chat, draft);
  }

  // Answers whether a recording was armed or a microphone command was running.
  cancelRecording() {
    const draft = this.chatId ? this.drafts.get(this.chatId) : undefined;
    const recording = draft?.recording ?? '';
    const active = Boolean(recording) || this.voicePending;
    this.voiceRevision += 1;
    if (draft) draft.recording = '';
    if (recording) this.disarmRecording(recording);
    return active;
  }

  /** @param {string} recordingId */
  disarmRecording(recordingId) {
    composer.disarm(recordingId);
  }

  /** @param {ConversationRecord | undefined} chat */
  checkActiveRecording(chat) {
    const shown = this.chatId ? this.drafts.get(this.chatId) : undefined;
    if (!this.voicePending && !shown?.recording) return;
    const draft = chat ? this.drafts.get(chat.chat_id) : undefined;
    if (!draft || !this.canCompose(chat, draft)) this.cancelRecording();
  }
}
