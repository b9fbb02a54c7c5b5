// @ts-check
// The people and avatar caches of the signed-in screen: the contacts and up to 180 other people
// recently seen, the names and pictures drawn from them, and the loads that fill them a few at a time
// (profiles, and avatars kept as object URLs, at most 55, the oldest revoked first). Each function
// takes the Workspace it works for; nothing runs at import.

/** @typedef {import('./workspace.js').Workspace} Workspace */
/** @typedef {import('../../types/contract').ConversationRecord} ConversationRecord */
/** @typedef {import('../../types/contract').PersonRecord} PersonRecord */

import { avatar } from './dom.js';
import { peerID, publicName, publicProfileRecord } from './model.js';
import { decodeMedia } from '../integrations/media.js';
import { pageSize } from './chat-paging.js';

export const maxPeople = 180;
export const maxAvatars = 55;
export const peopleBatch = 3;
const avatarTypes = new Set(['image/jpeg', 'image/png', 'image/webp']);

/**
 * @param {Workspace} workspace
 * @param {PersonRecord} person
 */
export function rememberPerson(workspace, person) {
  workspace.people.delete(person.user_id);
  workspace.people.set(person.user_id, person);
  if (workspace.people.size > maxPeople) workspace.people.delete(/** @type {string} */ (workspace.people.keys().next().value));
}

/**
 * @param {Workspace} workspace
 * @param {string} id
 */
export function person(workspace, id) {
  return workspace.contacts.get(id) ?? workspace.people.get(id);
}

/**
 * @param {Workspace} workspace
 * @param {string} id
 */
export function personName(workspace, id) {
  return publicName(workspace.person(id), workspace.t('participant'));
}

/**
 * @param {Workspace} workspace
 * @param {ConversationRecord} chat
 */
export function chatName(workspace, chat) {
  const own = publicName(chat, workspace.t(chat.type));
  if (chat.type !== 'direct' && chat.type !== 'secret') return own;
  return publicName(workspace.person(peerID(chat, workspace.accountId)), own);
}

/**
 * @param {Workspace} workspace
 * @param {PersonRecord | undefined} person
 * @param {string} [fallback]
 * @param {string} [sizeClass]
 */
export function renderAvatar(workspace, person, fallback = '', sizeClass = '') {
  const name = person ? publicName(person, fallback) : fallback;
  return avatar(name, person ? workspace.avatars.get(person.user_id) : undefined, sizeClass);
}

/**
 * @param {Workspace} workspace
 * @param {ConversationRecord} chat
 * @param {string} [sizeClass]
 */
export function renderChatAvatar(workspace, chat, sizeClass = '') {
  const peer = workspace.person(peerID(chat, workspace.accountId));
  return avatar(workspace.chatName(chat), peer ? workspace.avatars.get(peer.user_id) : undefined, sizeClass);
}

/**
 * @param {Workspace} workspace
 * @param {string} id
 */
export async function loadPerson(workspace, id) {
  if (!id || workspace.person(id) || workspace.loadingPeople.size >= peopleBatch || workspace.loadingPeople.has(id) || !workspace.current) return;
  workspace.loadingPeople.add(id);
  try {
    const record = publicProfileRecord(await workspace.request('profile_public', { params: { user_id: id } }), id);
    if (record?.user_id !== id) return;
    workspace.rememberPerson(record);
    workspace.renderApp();
    workspace.loadAvatar(record);
  } catch {
    // Initials and neutral labels stay.
  } finally {
    workspace.loadingPeople.delete(id);
  }
}

/**
 * @param {Workspace} workspace
 * @param {PersonRecord | undefined} person
 * @param {boolean} [replace] fetch again even when cached (after the account changed its picture)
 */
export async function loadAvatar(workspace, person, replace = false) {
  if (!workspace.current || !person?.has_avatar || workspace.loadingAvatars.has(person.user_id)) return;
  if (!replace && (workspace.avatars.has(person.user_id) || workspace.loadingAvatars.size >= peopleBatch)) return;
  const id = person.user_id;
  workspace.loadingAvatars.add(id);
  try {
    const blob = decodeMedia(await workspace.request('profile_avatar', { params: { user_id: id } }));
    if (!avatarTypes.has(blob.type)) return;
    workspace.dropAvatar(id);
    workspace.avatars.set(id, URL.createObjectURL(blob));
    if (workspace.avatars.size > maxAvatars) workspace.dropAvatar(/** @type {string} */ (workspace.avatars.keys().next().value));
    workspace.renderApp();
  } catch {
    // Initials stay.
  } finally {
    workspace.loadingAvatars.delete(id);
  }
}

/**
 * @param {Workspace} workspace
 * @param {string} id
 */
export function dropAvatar(workspace, id) {
  const url = workspace.avatars.get(id);
  if (url === undefined) return;
  workspace.avatars.delete(id);
  URL.revokeObjectURL(url);
}

// Profiles and pictures for what the lists show first; the 3-load limits make most calls no-ops.
/** @param {Workspace} workspace */
export function loadVisiblePeople(workspace) {
  if (!workspace.current) return;
  const selected = workspace.selected;
  const chats = workspace.sortedChats().slice(0, pageSize);
  if (selected) chats.unshift(selected);
  for (const chat of chats) {
    const id = peerID(chat, workspace.accountId);
    const known = workspace.person(id);
    if (known) workspace.loadAvatar(known);
    else workspace.loadPerson(id);
  }
  if (workspace.tab !== 'contacts' && workspace.search.mode !== 'people') return;
  // A blank people query shows the contacts (on their tab), not results.
  const found = workspace.search.mode === 'people' && workspace.search.query.trim() !== '';
  const people = found ? /** @type {PersonRecord[]} */ (workspace.search.results) : [...workspace.contacts.values()];
  for (const person of people.slice(0, pageSize)) workspace.loadAvatar(person);
}
