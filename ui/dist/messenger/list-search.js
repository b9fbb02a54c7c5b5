// @ts-check
// The list column's search: filtering the held chats locally, or asking the gateway for people, groups
// or channels after a short pause in typing, with further pages of people. Each function takes the
// Workspace it works for; nothing runs at import.

/** @typedef {import('./workspace.js').Workspace} Workspace */
/** @typedef {import('../../types/contract').PersonRecord} PersonRecord */
/** @typedef {import('../../types/contract').SearchState} SearchState */
/** @typedef {import('../../types/contract').SearchMode} SearchMode */

import { errorKey } from './bridge.js';
import { conversationRecord, personRecord, rows, safeText } from './model.js';

export const searchDelay = 275;
export const searchLimit = 30;
const queryLimit = 254;
const cursorLimit = 1024;
const phonePattern = /^\+?[\d\s()-]{7,}$/;

/** @param {string} text an optional "+" and at least 7 digits, spaces, parentheses or hyphens */
export function phoneLike(text) {
  return phonePattern.test(text);
}

/** @param {string} query people queries that name one account exactly: an id, an address or a number */
export function exactQuery(query) {
  return query.startsWith('usr_') || query.includes('@') || phoneLike(query);
}

/**
 * @param {SearchMode} mode
 * @param {string} query
 * @returns {SearchState}
 */
export function searchState(mode, query) {
  return { mode, query, results: [], loading: false, error: '', cursor: '' };
}

/**
 * @param {Workspace} workspace
 * @param {SearchMode} mode
 * @param {string} [query]
 */
export function updateSearch(workspace, mode, query = workspace.search.query) {
  if (workspace.searchTimer) clearTimeout(workspace.searchTimer);
  workspace.searchTimer = null;
  const state = searchState(mode || 'local', query);
  workspace.search = state;
  if (mode && mode !== 'local' && query.trim().length >= 2) {
    state.loading = true;
    workspace.searchTimer = setTimeout(() => {
      workspace.searchTimer = null;
      workspace.runSearch(state);
    }, searchDelay);
  }
  workspace.renderApp();
}

/**
 * @param {Workspace} workspace
 * @param {string} query
 * @param {string} cursor empty for the first page
 * @param {() => boolean} active whether the asker still wants the answer
 */
export async function findPeople(workspace, query, cursor, active) {
  const exact = exactQuery(query);
  /** @type {Record<string, unknown>} */
  const body = { q: query, limit: searchLimit };
  if (!exact) body.mode = 'display_name';
  if (cursor) body.cursor = cursor;
  let reply = await workspace.request('people_search', { body });
  if (!cursor && !exact && rows(reply, 'results').length === 0 && active()) {
    reply = await workspace.request('people_search', { body: { q: query, limit: searchLimit } });
  }
  if (!active()) return null;
  return {
    people: rows(reply, 'results').map(personRecord).filter((person) => person !== null),
    cursor: safeText(reply?.next_cursor, cursorLimit),
  };
}

/**
 * @param {Workspace} workspace
 * @param {SearchState} state
 * @param {boolean} [append] a further page of people
 */
export async function runSearch(workspace, state, append = false) {
  const query = state.query.trim().slice(0, queryLimit);
  if (append && !state.cursor) return;
  const active = () => workspace.current && workspace.search === state;
  try {
    if (state.mode === 'people') {
      const page = await workspace.findPeople(query, append ? state.cursor : '', active);
      if (!page || !active()) return;
      const results = append ? /** @type {PersonRecord[]} */ ([...state.results]) : [];
      const seen = new Set(results.map((person) => person.user_id));
      for (const person of page.people) {
        if (seen.has(person.user_id)) continue;
        seen.add(person.user_id);
        results.push(person);
      }
      for (const person of page.people) workspace.rememberPerson(person);
      state.results = results;
      state.cursor = page.cursor;
    } else {
      const reply = await workspace.request('conversations_search', { query: { q: query, type: state.mode, limit: searchLimit } });
      if (!active()) return;
      state.results = rows(reply, 'results').map(conversationRecord).filter((chat) => chat !== null);
      state.cursor = '';
    }
    workspace.loadVisiblePeople();
  } catch (error) {
    if (active()) state.error = errorKey(error);
  } finally {
    if (active()) {
      state.loading = false;
      workspace.renderApp();
    }
  }
}

/** @param {Workspace} workspace */
export function morePeople(workspace) {
  const state = workspace.search;
  if (state.loading || !state.cursor) return;
  state.loading = true;
  workspace.renderApp();
  workspace.runSearch(state, true);
}
