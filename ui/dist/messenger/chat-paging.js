// @ts-check
// Paging of the conversation list. The gateway lists chats by creation time, newest first, in pages
// with a continuation; the first page replaces the chats it covers and a further page adds its chats.
// Also reads one chat again (verifyExisting) and orders the held chats by their latest activity. Each
// function takes the Workspace it works for; nothing runs at import.

/** @typedef {import('./workspace.js').Workspace} Workspace */
/** @typedef {import('../../types/contract').ConversationRecord} ConversationRecord */
/** @typedef {import('../../types/contract').CancelScope} CancelScope */
/** @typedef {{ before_created_at: string, before_conversation_id: string }} ListCursor */

import { GatewayFailure, errorKey } from './bridge.js';
import { conversationRecord, identifier, rows } from './model.js';

export const pageSize = 40;
const cursorTimeLimit = 40;

/** @param {string} text */
function instant(text) {
  return text ? Date.parse(text) : Number.NaN;
}

// Newest activity first. Times are compared as instants, so offsets count; a pair in which either
// value does not parse falls back to comparing the texts.
/**
 * @param {ConversationRecord[]} chats
 * @param {WeakMap<ConversationRecord, number>} [times] parsed times kept per record between calls
 * @returns {ConversationRecord[]}
 */
export function sortByActivity(chats, times = new WeakMap()) {
  const keyed = chats.map((chat) => {
    const text = chat.updated_at || chat.created_at;
    let time = times.get(chat);
    if (time === undefined) {
      time = instant(text);
      times.set(chat, time);
    }
    return { chat, text, time };
  });
  keyed.sort((a, b) => {
    if (!Number.isNaN(a.time) && !Number.isNaN(b.time)) return b.time - a.time;
    if (a.text === b.text) return 0;
    return a.text < b.text ? 1 : -1;
  });
  return keyed.map((entry) => entry.chat);
}

/**
 * The continuation of a list reply, or null when the list is complete.
 * @param {unknown} reply
 * @returns {ListCursor | null}
 */
export function listCursor(reply) {
  const time = /** @type {any} */ (reply)?.next_before_created_at;
  const id = identifier(/** @type {any} */ (reply)?.next_before_conversation_id);
  if (typeof time !== 'string' || !time || time.length > cursorTimeLimit || !id) return null;
  return { before_created_at: time, before_conversation_id: id };
}

// The chats a first page covers: all when the list ends there, else those created strictly after the
// page's continuation. A chat whose creation time does not parse is outside a bounded range.
/**
 * @param {ConversationRecord} chat
 * @param {ListCursor | null} cursor
 */
export function coveredByFirstPage(chat, cursor) {
  if (!cursor) return true;
  const created = instant(chat.created_at);
  const bound = instant(cursor.before_created_at);
  return !Number.isNaN(created) && !Number.isNaN(bound) && created > bound;
}

/** @param {unknown} error */
function lostAccess(error) {
  return error instanceof GatewayFailure && (error.status === 403 || error.status === 404);
}

/**
 * @param {Workspace} workspace
 * @param {boolean} [append] a further page
 */
export async function loadChats(workspace, append = false) {
  if (workspace.listLoading || (append && !workspace.cursor)) return false;
  workspace.listLoading = true;
  const revision = workspace.listRevision;
  const previousError = workspace.listError;
  const used = append ? workspace.cursor : null;
  workspace.listError = '';
  if (append) workspace.renderApp();
  try {
    /** @type {Record<string, string | number>} */
    const query = { limit: pageSize };
    if (used) Object.assign(query, used);
    const reply = await workspace.request('conversations_list', { query });
    if (workspace.listRevision !== revision) return false;
    const page = new Map();
    for (const record of rows(reply, 'conversations').map(conversationRecord)) {
      if (record) page.set(record.chat_id, record);
    }
    let next = listCursor(reply);
    // A continuation that repeats the one just used would show the same page forever.
    if (next && used && next.before_created_at === used.before_created_at && next.before_conversation_id === used.before_conversation_id) next = null;
    if (!append) {
      for (const chat of [...workspace.chats.values()]) {
        if (!page.has(chat.chat_id) && coveredByFirstPage(chat, next)) workspace.forgetChat(chat.chat_id);
      }
    }
    for (const record of page.values()) workspace.chats.set(record.chat_id, record);
    if (workspace.revalidating) {
      const pending = workspace.pendingSelection;
      if (pending && pending.chat_id === workspace.thread.chatId && !page.has(pending.chat_id)) {
        try {
          const verified = await workspace.verifyExisting(pending);
          if (workspace.listRevision !== revision) return false;
          if (workspace.thread.chatId === pending.chat_id) workspace.chats.set(verified.chat_id, verified);
        } catch (error) {
          if (workspace.listRevision !== revision || !workspace.current) return false;
          if (!lostAccess(error)) throw error;
          workspace.forgetChat(pending.chat_id);
        }
      }
      workspace.pendingSelection = null;
      workspace.revalidating = false;
    }
    if (append || !workspace.paged) workspace.cursor = next;
    if (append) workspace.paged = true;
    // The loading mark goes before the render, so the "more" button is not left disabled.
    workspace.listLoading = false;
    if (!append) workspace.renderApp();
    workspace.loadVisiblePeople();
    return true;
  } catch (error) {
    if (!workspace.current) return false;
    workspace.listError = errorKey(error);
    workspace.listErrorFurther = append;
    workspace.listLoading = false;
    if (workspace.listError !== previousError && !append) workspace.renderApp();
    return false;
  } finally {
    workspace.listLoading = false;
    if (append) workspace.renderApp();
  }
}

// Reads one chat again. The gateway lists chats by creation time descending and, at equal times, by id
// ascending, with an exclusive cursor: a cursor of the chat's own creation time and its id less the
// last character starts the page at this very chat.
/**
 * @param {Workspace} workspace
 * @param {ConversationRecord} chat
 * @param {{ requireRoster?: boolean, scope?: CancelScope }} [options]
 * @returns {Promise<ConversationRecord>}
 */
export async function verifyExisting(workspace, chat, { requireRoster = false, scope } = {}) {
  const exact = Boolean(chat.created_at) && chat.chat_id.length > 1;
  if (exact || requireRoster) {
    /** @type {ListCursor | null} */
    let cursor = exact ? { before_created_at: chat.created_at, before_conversation_id: chat.chat_id.slice(0, -1) } : null;
    const created = instant(chat.created_at);
    for (;;) {
      const reply = await workspace.request('conversations_list', { query: { limit: pageSize, ...(cursor ?? {}) } }, scope);
      for (const record of rows(reply, 'conversations').map(conversationRecord)) {
        if (record?.chat_id === chat.chat_id) return record;
      }
      const time = instant(typeof reply?.next_before_created_at === 'string' ? reply.next_before_created_at : '');
      const nextId = identifier(reply?.next_before_conversation_id);
      if (Number.isNaN(time) || (!Number.isNaN(created) && time < created) || (requireRoster && !nextId)) {
        throw new GatewayFailure('forbidden', 403);
      }
      if (!requireRoster) break;
      const next = { before_created_at: reply.next_before_created_at, before_conversation_id: nextId };
      if (cursor && next.before_created_at === cursor.before_created_at && next.before_conversation_id === cursor.before_conversation_id) {
        throw new GatewayFailure('invalid_gateway_response');
      }
      cursor = next;
    }
  }
  await workspace.request('message_list', { params: { chat_id: chat.chat_id }, query: { limit: 1 } }, scope);
  return { ...chat, owner_user_id: '', memberships: [], lifecycle_state: 'unverified' };
}
