// @ts-check
// The page's state for one signed-in account of one realm: the conversation list, the contacts, the
// caches of people and avatars, the list search, the open dialogs and the settings state. It owns the
// conversation pane (Thread) and the realtime client, and renders the three columns of the signed-in
// screen. The realtime client (integrations/realtime.js) derives the desktop context from this state;
// the workspace asks it to send the context after each render and whenever a dialog opens or closes.
//
// Every gateway operation of the signed-in screen passes through `request`, bound to this workspace
// being current: the workspace's scope closes on dispose, so a reply that arrives later fails with
// "workspace_closed" where it lands. Dialogs have scopes of their own, children of the workspace's.

/** @typedef {import('../../types/contract').WorkspaceApi} WorkspaceApi */
/** @typedef {import('../../types/contract').Shell} Shell */
/** @typedef {import('../../types/contract').SessionRecord} SessionRecord */
/** @typedef {import('../../types/contract').ConversationRecord} ConversationRecord */
/** @typedef {import('../../types/contract').PersonRecord} PersonRecord */
/** @typedef {import('../../types/contract').SearchState} SearchState */
/** @typedef {import('../../types/contract').SearchMode} SearchMode */
/** @typedef {import('../../types/contract').SettingsState} SettingsState */
/** @typedef {import('../../types/contract').DialogSurface} DialogSurface */
/** @typedef {import('../../types/contract').CancelScope} CancelScope */
/** @typedef {import('../../types/contract').GatewayOptions} GatewayOptions */
/** @typedef {import('../../types/contract').Tab} Tab */
/** @typedef {import('../../types/contract').Thread} ThreadApi */
/** @typedef {import('../../types/contract').ThreadConstructor} ThreadConstructor */
/** @typedef {import('../../types/contract').RealtimeConnection} RealtimeConnectionApi */
/** @typedef {import('../../types/contract').RealtimeConnectionConstructor} RealtimeConnectionConstructor */
/** @typedef {{ before_created_at: string, before_conversation_id: string }} ListCursor */

import { GatewayFailure, Scope, errorKey, gateway } from './bridge.js';
import { avatar, button, element } from './dom.js';
import { conversationRecord, identifier, peerID, personRecord, publicName, publicProfileRecord, rows, safeText } from './model.js';
import { decodeMedia } from '../integrations/media.js';
import { measureRows, renderNavigator, renderRail } from './navigator.js';
import { renderSettings } from './account.js';
import { Thread } from './thread.js';
import { RealtimeConnection } from '../integrations/realtime.js';

export const pageSize = 40;
export const maxPeople = 180;
export const maxAvatars = 55;
export const peopleBatch = 3;
export const searchDelay = 275;
export const searchLimit = 30;
const queryLimit = 254;
const cursorLimit = 1024;
const cursorTimeLimit = 40;
const avatarTypes = new Set(['image/jpeg', 'image/png', 'image/webp']);
const phonePattern = /^\+?[\d\s()-]{7,}$/;

/** @param {string} text an optional "+" and at least 7 digits, spaces, parentheses or hyphens */
export function phoneLike(text) {
  return phonePattern.test(text);
}

/** @param {string} query people queries that name one account exactly: an id, an address or a number */
export function exactQuery(query) {
  return query.startsWith('usr_') || query.includes('@') || phoneLike(query);
}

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

/**
 * @param {SearchMode} mode
 * @param {string} query
 * @returns {SearchState}
 */
function searchState(mode, query) {
  return { mode, query, results: [], loading: false, error: '', cursor: '' };
}

/** @param {unknown} error */
function lostAccess(error) {
  return error instanceof GatewayFailure && (error.status === 403 || error.status === 404);
}

/** @implements {WorkspaceApi} */
export class Workspace {
  /**
   * @param {Shell} app
   * @param {SessionRecord} session
   * @param {string} realm
   * @param {{ Thread?: ThreadConstructor, RealtimeConnection?: RealtimeConnectionConstructor }} [parts] stand-ins for tests
   */
  constructor(app, session, realm, parts = {}) {
    this.app = app;
    this.accountId = session.accountId;
    this.persistence = session.persistence;
    this.realm = realm;
    this.scope = new Scope('workspace_closed');
    /** @type {Map<string, ConversationRecord>} */
    this.chats = new Map();
    /** @type {Map<string, PersonRecord>} */
    this.contacts = new Map();
    /** @type {Map<string, PersonRecord>} least recently remembered first */
    this.people = new Map();
    /** @type {Map<string, string>} user id → object URL, oldest first */
    this.avatars = new Map();
    /** @type {Set<string>} */
    this.loadingPeople = new Set();
    /** @type {Set<string>} */
    this.loadingAvatars = new Set();
    /** @type {Set<HTMLDialogElement>} */
    this.dialogs = new Set();
    /** @type {Tab} */
    this.tab = 'chats';
    this.mobileDetail = false;
    this.search = searchState('local', '');
    /** @type {SettingsState} */
    this.settings = { profile: null, consent: null, pending: null, consentPending: null, notifications: false, error: '', consentError: '' };
    this.ready = false;
    this.lastRefresh = 0;
    this.listRevision = 0;
    // Raised by every local change of the contacts; a contacts reply started under an older value is
    // discarded, so it cannot undo a contact just added or removed.
    this.contactRevision = 0;
    this.listError = '';
    // Whether listError came from a further page, so that its retry asks for that page again.
    this.listErrorFurther = false;
    this.contactError = '';
    this.feedback = '';
    /** @type {Promise<boolean> | null} */
    this.refreshing = null;
    /** @type {Promise<boolean> | null} the consent load in flight, shared by every caller */
    this.consentLoading = null;
    this.listLoading = false;
    /** @type {ListCursor | null} */
    this.cursor = null;
    this.paged = false;
    this.revalidating = false;
    /** @type {ConversationRecord | null} */
    this.pendingSelection = null;
    /** @type {ReturnType<typeof setTimeout> | null} */
    this.searchTimer = null;
    /** @type {Set<string>} user ids whose direct chat a list row is opening */
    this.openingDirect = new Set();
    /** @type {Map<string, number>} scroll offset of each list column, by its scroll key */
    this.listScroll = new Map();
    /** @type {Map<string, number>} measured distance between two rows of each list */
    this.rowPitch = new Map();
    /** @type {WeakMap<ConversationRecord, { peer: PersonRecord | undefined, locale: string, text: string }>} lower-cased names for the list filter */
    this.filterNames = new WeakMap();
    /** @type {WeakMap<ConversationRecord, number>} each record's activity time, parsed once */
    this.activityTimes = new WeakMap();
    /** @type {Map<string, Intl.DateTimeFormat>} the list's clock format by language, made once */
    this.clockFormats = new Map();
    this.disposed = false;
    /** @type {ThreadApi} */
    this.thread = new (parts.Thread ?? Thread)(this);
    /** @type {RealtimeConnectionApi} */
    this.realtime = new (parts.RealtimeConnection ?? RealtimeConnection)(this);
  }

  get t() {
    return this.app.t;
  }

  /** @returns {boolean} */
  get current() {
    return !this.scope.closed && this.app.workspace === this;
  }

  get selected() {
    return this.thread.chatId ? this.chats.get(this.thread.chatId) : undefined;
  }

  get jumpTarget() {
    return this.thread.jumpTarget;
  }

  get prepending() {
    return this.thread.prepending;
  }

  // ---- Life cycle ----

  async initialize() {
    this.realtime.start();
    await Promise.all([this.refresh(), this.loadProfile()]);
  }

  dispose() {
    this.disposed = true;
    this.scope.close();
    if (this.searchTimer) clearTimeout(this.searchTimer);
    this.searchTimer = null;
    this.realtime.stop();
    this.thread.dispose();
    this.closeDialogs();
    for (const url of this.avatars.values()) URL.revokeObjectURL(url);
    this.avatars.clear();
    this.chats.clear();
    this.people.clear();
    this.contacts.clear();
    this.search = searchState(this.search.mode, '');
    this.settings = {};
  }

  assertCurrent() {
    if (!this.current) throw new GatewayFailure('workspace_closed');
  }

  // ---- Requests ----

  // A dialog's scope only keeps a closed dialog from starting requests. Its reply is still returned:
  // the service has carried the action out, so the caller applies it locally and merely skips drawing
  // into the closed dialog.
  /**
   * @param {string} operation
   * @param {GatewayOptions} [options]
   * @param {CancelScope} [scope] a narrower scope (a dialog's): once it has closed nothing is sent
   */
  async request(operation, options, scope) {
    this.assertCurrent();
    scope?.check();
    try {
      const body = await this.scope.guard(gateway(operation, options));
      this.assertCurrent();
      return body;
    } catch (error) {
      const ended = error instanceof GatewayFailure && (error.status === 401 || error.code === 'session_expired');
      if (ended && this.current) this.app.closeWorkspace('sessionEnded');
      throw error;
    }
  }

  // ---- Refresh and lists ----

  /**
   * @param {boolean} [periodic]
   * @returns {Promise<boolean>}
   */
  refresh(periodic = false) {
    if (!this.current) return Promise.resolve(false);
    if (!this.refreshing) {
      this.refreshing = this.readCurrent(periodic).finally(() => {
        this.refreshing = null;
      });
    }
    return this.refreshing;
  }

  /**
   * @param {boolean} periodic
   * @returns {Promise<boolean>}
   */
  async readCurrent(periodic) {
    const revision = this.listRevision;
    const [chats, contacts] = await Promise.all([this.loadChats(), this.loadContacts()]);
    let thread = true;
    const selected = this.selected;
    if (this.current && selected) {
      try {
        thread = await this.thread.refresh(selected, periodic);
      } catch {
        thread = false;
      }
    }
    const complete = this.current && chats && contacts && thread && this.listRevision === revision && !this.revalidating;
    if (complete) this.lastRefresh = Date.now();
    if (!this.ready && this.current) {
      this.ready = true;
      this.renderApp();
    }
    return complete;
  }

  /** @param {boolean} [append] a further page */
  async loadChats(append = false) {
    if (this.listLoading || (append && !this.cursor)) return false;
    this.listLoading = true;
    const revision = this.listRevision;
    const previousError = this.listError;
    const used = append ? this.cursor : null;
    this.listError = '';
    if (append) this.renderApp();
    try {
      /** @type {Record<string, string | number>} */
      const query = { limit: pageSize };
      if (used) Object.assign(query, used);
      const reply = await this.request('conversations_list', { query });
      if (this.listRevision !== revision) return false;
      const page = new Map();
      for (const record of rows(reply, 'conversations').map(conversationRecord)) {
        if (record) page.set(record.chat_id, record);
      }
      let next = listCursor(reply);
      // A continuation that repeats the one just used would show the same page forever.
      if (next && used && next.before_created_at === used.before_created_at && next.before_conversation_id === used.before_conversation_id) next = null;
      if (!append) {
        for (const chat of [...this.chats.values()]) {
          if (!page.has(chat.chat_id) && coveredByFirstPage(chat, next)) this.forgetChat(chat.chat_id);
        }
      }
      for (const record of page.values()) this.chats.set(record.chat_id, record);
      if (this.revalidating) {
        const pending = this.pendingSelection;
        if (pending && pending.chat_id === this.thread.chatId && !page.has(pending.chat_id)) {
          try {
            const verified = await this.verifyExisting(pending);
            if (this.listRevision !== revision) return false;
            if (this.thread.chatId === pending.chat_id) this.chats.set(verified.chat_id, verified);
          } catch (error) {
            if (this.listRevision !== revision || !this.current) return false;
            if (!lostAccess(error)) throw error;
            this.forgetChat(pending.chat_id);
          }
        }
        this.pendingSelection = null;
        this.revalidating = false;
      }
      if (append || !this.paged) this.cursor = next;
      if (append) this.paged = true;
      // The loading mark goes before the render, so the "more" button is not left disabled.
      this.listLoading = false;
      if (!append) this.renderApp();
      this.loadVisiblePeople();
      return true;
    } catch (error) {
      if (!this.current) return false;
      this.listError = errorKey(error);
      this.listErrorFurther = append;
      this.listLoading = false;
      if (this.listError !== previousError && !append) this.renderApp();
      return false;
    } finally {
      this.listLoading = false;
      if (append) this.renderApp();
    }
  }

  async loadContacts() {
    const previousError = this.contactError;
    const revision = this.contactRevision;
    try {
      const reply = await this.request('contacts_list');
      if (this.contactRevision !== revision) return false;
      const contacts = new Map();
      for (const person of rows(reply, 'contacts').map(personRecord)) {
        if (!person) continue;
        contacts.set(person.user_id, person);
        this.rememberPerson(person);
      }
      this.contacts = contacts;
      this.contactError = '';
      if (this.tab === 'contacts' || this.search.mode === 'people' || previousError) this.renderApp();
      return true;
    } catch (error) {
      if (!this.current) return false;
      this.contactError = errorKey(error);
      if (this.tab === 'contacts' && this.contactError !== previousError) this.renderApp();
      return false;
    }
  }

  async loadProfile() {
    try {
      const reply = await this.request('profile_get');
      const profile = personRecord(reply);
      if (!profile || profile.user_id !== this.accountId) throw new GatewayFailure('invalid_profile');
      this.rememberPerson(profile);
      this.settings.profile = profile;
      // The form edits the account's own values as received: the record drops labels that look like
      // an address or a number, and saving those dropped values would erase them on the service.
      this.settings.raw = {
        display_name: safeText(reply.display_name, 64),
        nickname: safeText(reply.nickname, 64),
        status_text: safeText(reply.status_text, 140),
      };
      this.settings.error = '';
      const theme = reply.theme === 'light' || reply.theme === 'dark';
      const locale = reply.locale === 'ru' || reply.locale === 'en';
      if (theme || locale) this.app.applyAppearance(reply.theme, reply.locale);
      this.renderApp();
      this.loadAvatar(profile);
      return true;
    } catch (error) {
      if (!this.current) return false;
      this.settings.error = errorKey(error);
      this.renderApp();
      return false;
    }
  }

  // One consent load at a time. A save stores what the gateway answered it and raises the settings'
  // consentRevision; a load that started before that answer is older and changes nothing.
  loadConsent() {
    if (!this.consentLoading) {
      this.consentLoading = this.readConsent().finally(() => {
        this.consentLoading = null;
      });
    }
    return this.consentLoading;
  }

  async readConsent() {
    const settings = this.settings;
    const revision = settings.consentRevision ?? 0;
    try {
      const reply = await this.request('discovery_consent_get');
      if ((settings.consentRevision ?? 0) === revision) {
        settings.consent = { email: reply?.email === true, phone: reply?.phone === true };
        settings.consentError = '';
      }
    } catch (error) {
      if (!this.current) return false;
      if ((settings.consentRevision ?? 0) === revision) settings.consentError = errorKey(error);
    }
    this.renderApp();
    return Boolean(settings.consent);
  }

  // Reads one chat again. The gateway lists chats by creation time descending and, at equal times, by id
  // ascending, with an exclusive cursor: a cursor of the chat's own creation time and its id less the
  // last character starts the page at this very chat.
  /**
   * @param {ConversationRecord} chat
   * @param {{ requireRoster?: boolean, scope?: CancelScope }} [options]
   * @returns {Promise<ConversationRecord>}
   */
  async verifyExisting(chat, { requireRoster = false, scope } = {}) {
    const exact = Boolean(chat.created_at) && chat.chat_id.length > 1;
    if (exact || requireRoster) {
      /** @type {ListCursor | null} */
      let cursor = exact ? { before_created_at: chat.created_at, before_conversation_id: chat.chat_id.slice(0, -1) } : null;
      const created = instant(chat.created_at);
      for (;;) {
        const reply = await this.request('conversations_list', { query: { limit: pageSize, ...(cursor ?? {}) } }, scope);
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
    await this.request('message_list', { params: { chat_id: chat.chat_id }, query: { limit: 1 } }, scope);
    return { ...chat, owner_user_id: '', memberships: [], lifecycle_state: 'unverified' };
  }

  sortedChats() {
    return sortByActivity([...this.chats.values()], this.activityTimes);
  }

  /** @param {ConversationRecord | undefined} chat */
  selectChat(chat) {
    this.assertCurrent();
    if (!chat) return;
    if (!this.chats.has(chat.chat_id)) this.chats.set(chat.chat_id, chat);
    const stored = /** @type {ConversationRecord} */ (this.chats.get(chat.chat_id));
    this.tab = 'chats';
    this.mobileDetail = true;
    this.feedback = '';
    this.thread.select(stored);
    this.loadVisiblePeople();
  }

  /** @param {ConversationRecord} chat */
  addChat(chat) {
    this.listRevision += 1;
    this.chats.set(chat.chat_id, chat);
    this.selectChat(chat);
  }

  /** @param {string} id */
  forgetChat(id) {
    this.chats.delete(id);
    this.thread.forget(id);
  }

  /** @param {string} id */
  removeChat(id) {
    this.listRevision += 1;
    if (this.pendingSelection?.chat_id === id) this.pendingSelection = null;
    this.forgetChat(id);
  }

  /** @param {PersonRecord} person */
  addContact(person) {
    this.contactRevision += 1;
    this.contacts.set(person.user_id, person);
  }

  /** @param {string} id */
  removeContact(id) {
    this.contactRevision += 1;
    this.contacts.delete(id);
  }

  /** @param {ConversationRecord} chat */
  markClosed(chat) {
    this.listRevision += 1;
    this.chats.set(chat.chat_id, { ...chat, lifecycle_state: 'closed' });
  }

  revalidateMembership() {
    this.listRevision += 1;
    this.revalidating = true;
    this.pendingSelection = this.selected ?? this.pendingSelection;
    if (this.searchTimer) clearTimeout(this.searchTimer);
    this.searchTimer = null;
    this.search = searchState(this.search.mode, this.search.query);
    this.chats.clear();
    this.cursor = null;
    this.paged = false;
    this.thread.invalidateHistory();
    this.closeDialogs();
    this.renderApp();
  }

  // ---- People and avatars ----

  /** @param {PersonRecord} person */
  rememberPerson(person) {
    this.people.delete(person.user_id);
    this.people.set(person.user_id, person);
    if (this.people.size > maxPeople) this.people.delete(/** @type {string} */ (this.people.keys().next().value));
  }

  /** @param {string} id */
  person(id) {
    return this.contacts.get(id) ?? this.people.get(id);
  }

  /** @param {string} id */
  personName(id) {
    return publicName(this.person(id), this.t('participant'));
  }

  /** @param {ConversationRecord} chat */
  chatName(chat) {
    const own = publicName(chat, this.t(chat.type));
    if (chat.type !== 'direct' && chat.type !== 'secret') return own;
    return publicName(this.person(peerID(chat, this.accountId)), own);
  }

  /**
   * @param {PersonRecord | undefined} person
   * @param {string} [fallback]
   * @param {string} [sizeClass]
   */
  renderAvatar(person, fallback = '', sizeClass = '') {
    const name = person ? publicName(person, fallback) : fallback;
    return avatar(name, person ? this.avatars.get(person.user_id) : undefined, sizeClass);
  }

  /**
   * @param {ConversationRecord} chat
   * @param {string} [sizeClass]
   */
  renderChatAvatar(chat, sizeClass = '') {
    const peer = this.person(peerID(chat, this.accountId));
    return avatar(this.chatName(chat), peer ? this.avatars.get(peer.user_id) : undefined, sizeClass);
  }

  /** @param {string} id */
  async loadPerson(id) {
    if (!id || this.person(id) || this.loadingPeople.size >= peopleBatch || this.loadingPeople.has(id) || !this.current) return;
    this.loadingPeople.add(id);
    try {
      const record = publicProfileRecord(await this.request('profile_public', { params: { user_id: id } }), id);
      if (record?.user_id !== id) return;
      this.rememberPerson(record);
      this.renderApp();
      this.loadAvatar(record);
    } catch {
      // Initials and neutral labels stay.
    } finally {
      this.loadingPeople.delete(id);
    }
  }

  /**
   * @param {PersonRecord | undefined} person
   * @param {boolean} [replace] fetch again even when cached (after the account changed its picture)
   */
  async loadAvatar(person, replace = false) {
    if (!this.current || !person?.has_avatar || this.loadingAvatars.has(person.user_id)) return;
    if (!replace && (this.avatars.has(person.user_id) || this.loadingAvatars.size >= peopleBatch)) return;
    const id = person.user_id;
    this.loadingAvatars.add(id);
    try {
      const blob = decodeMedia(await this.request('profile_avatar', { params: { user_id: id } }));
      if (!avatarTypes.has(blob.type)) return;
      this.dropAvatar(id);
      this.avatars.set(id, URL.createObjectURL(blob));
      if (this.avatars.size > maxAvatars) this.dropAvatar(/** @type {string} */ (this.avatars.keys().next().value));
      this.renderApp();
    } catch {
      // Initials stay.
    } finally {
      this.loadingAvatars.delete(id);
    }
  }

  /** @param {string} id */
  dropAvatar(id) {
    const url = this.avatars.get(id);
    if (url === undefined) return;
    this.avatars.delete(id);
    URL.revokeObjectURL(url);
  }

  // Profiles and pictures for what the lists show first; the 3-load limits make most calls no-ops.
  loadVisiblePeople() {
    if (!this.current) return;
    const selected = this.selected;
    const chats = this.sortedChats().slice(0, pageSize);
    if (selected) chats.unshift(selected);
    for (const chat of chats) {
      const id = peerID(chat, this.accountId);
      const known = this.person(id);
      if (known) this.loadAvatar(known);
      else this.loadPerson(id);
    }
    if (this.tab !== 'contacts' && this.search.mode !== 'people') return;
    // A blank people query shows the contacts (on their tab), not results.
    const found = this.search.mode === 'people' && this.search.query.trim() !== '';
    const people = found ? /** @type {PersonRecord[]} */ (this.search.results) : [...this.contacts.values()];
    for (const person of people.slice(0, pageSize)) this.loadAvatar(person);
  }

  // ---- Search ----

  /**
   * @param {SearchMode} mode
   * @param {string} [query]
   */
  updateSearch(mode, query = this.search.query) {
    if (this.searchTimer) clearTimeout(this.searchTimer);
    this.searchTimer = null;
    const state = searchState(mode || 'local', query);
    this.search = state;
    if (mode && mode !== 'local' && query.trim().length >= 2) {
      state.loading = true;
      this.searchTimer = setTimeout(() => {
        this.searchTimer = null;
        this.runSearch(state);
      }, searchDelay);
    }
    this.renderApp();
  }

  /**
   * @param {string} query
   * @param {string} cursor empty for the first page
   * @param {() => boolean} active whether the asker still wants the answer
   */
  async findPeople(query, cursor, active) {
    const exact = exactQuery(query);
    /** @type {Record<string, unknown>} */
    const body = { q: query, limit: searchLimit };
    if (!exact) body.mode = 'display_name';
    if (cursor) body.cursor = cursor;
    let reply = await this.request('people_search', { body });
    if (!cursor && !exact && rows(reply, 'results').length === 0 && active()) {
      reply = await this.request('people_search', { body: { q: query, limit: searchLimit } });
    }
    if (!active()) return null;
    return {
      people: rows(reply, 'results').map(personRecord).filter((person) => person !== null),
      cursor: safeText(reply?.next_cursor, cursorLimit),
    };
  }

  /**
   * @param {SearchState} state
   * @param {boolean} [append] a further page of people
   */
  async runSearch(state, append = false) {
    const query = state.query.trim().slice(0, queryLimit);
    if (append && !state.cursor) return;
    const active = () => this.current && this.search === state;
    try {
      if (state.mode === 'people') {
        const page = await this.findPeople(query, append ? state.cursor : '', active);
        if (!page || !active()) return;
        const results = append ? /** @type {PersonRecord[]} */ ([...state.results]) : [];
        const seen = new Set(results.map((person) => person.user_id));
        for (const person of page.people) {
          if (seen.has(person.user_id)) continue;
          seen.add(person.user_id);
          results.push(person);
        }
        for (const person of page.people) this.rememberPerson(person);
        state.results = results;
        state.cursor = page.cursor;
      } else {
        const reply = await this.request('conversations_search', { query: { q: query, type: state.mode, limit: searchLimit } });
        if (!active()) return;
        state.results = rows(reply, 'results').map(conversationRecord).filter((chat) => chat !== null);
        state.cursor = '';
      }
      this.loadVisiblePeople();
    } catch (error) {
      if (active()) state.error = errorKey(error);
    } finally {
      if (active()) {
        state.loading = false;
        this.renderApp();
      }
    }
  }

  morePeople() {
    const state = this.search;
    if (state.loading || !state.cursor) return;
    state.loading = true;
    this.renderApp();
    this.runSearch(state, true);
  }

  // ---- Tabs, dialogs and rendering ----

  /** @param {Tab} tab */
  changeTab(tab) {
    if (tab !== 'chats') this.thread.cancelRecording();
    this.tab = tab;
    this.mobileDetail = tab === 'settings';
    this.feedback = '';
    if (this.searchTimer) clearTimeout(this.searchTimer);
    this.searchTimer = null;
    this.search = searchState(tab === 'contacts' ? 'people' : 'local', '');
    if (tab === 'settings' && !this.settings.consent) this.loadConsent();
    this.renderApp();
    this.loadVisiblePeople();
  }

  /** @param {string} title */
  dialog(title) {
    const scope = this.scope.child('dialog_closed');
    const body = element('div', { class: 'dialog-body' });
    const node = /** @type {HTMLDialogElement} */ (element('dialog', { 'aria-label': title }));
    const close = () => {
      if (node.open) node.close();
      else node.dispatchEvent(new Event('close'));
    };
    node.append(
      element('header', { class: 'dialog-head' }, element('h2', {}, title), button(this.t('close'), close, { caption: '×', class: 'icon-button' })),
      body,
    );
    node.addEventListener(
      'close',
      () => {
        scope.close();
        this.dialogs.delete(node);
        node.remove();
        this.realtime.context();
      },
      { once: true },
    );
    document.body.append(node);
    this.dialogs.add(node);
    this.realtime.context();
    node.showModal();
    /** @type {DialogSurface} */
    const surface = { body, close, dialog: node, scope, busy: false };
    return surface;
  }

  closeDialogs() {
    for (const node of [...this.dialogs]) {
      if (node.open) node.close();
      else node.dispatchEvent(new Event('close'));
    }
  }

  /**
   * @param {DialogSurface} surface
   * @param {(scope: CancelScope) => Promise<unknown>} execute
   * @param {{ closeOnSuccess?: boolean }} [options]
   */
  async performDialog(surface, execute, { closeOnSuccess = true } = {}) {
    if (surface.busy) return;
    surface.busy = true;
    /** @type {(HTMLButtonElement | HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement)[]} */
    const disabled = [];
    for (const control of surface.body.querySelectorAll('button, input, select, textarea')) {
      const field = /** @type {HTMLButtonElement} */ (control);
      if (field.disabled) continue;
      field.disabled = true;
      disabled.push(field);
    }
    surface.body.querySelector(':scope > .dialog-error')?.remove();
    try {
      await execute(surface.scope);
      if (closeOnSuccess && surface.dialog.open) surface.close();
    } catch (error) {
      if (this.current && surface.dialog.open) {
        const line = element('p', { class: 'status error dialog-error', role: 'alert' }, this.t(errorKey(error)));
        surface.body.append(line);
      }
    } finally {
      surface.busy = false;
      for (const field of disabled) field.disabled = false;
    }
  }

  /**
   * @param {string} message
   * @param {string} label
   * @param {(scope: CancelScope) => Promise<unknown>} execute
   */
  confirm(message, label, execute) {
    const surface = this.dialog(this.t(message));
    surface.body.append(
      element(
        'div',
        { class: 'inline-actions' },
        button(this.t(label), () => this.performDialog(surface, execute), { class: 'danger' }),
        button(this.t('cancel'), surface.close, { class: 'quiet' }),
      ),
    );
    return surface;
  }

  renderApp() {
    if (!this.current) return;
    this.thread.checkActiveRecording(this.selected);
    this.app.render();
  }

  render() {
    return element(
      'div',
      { class: 'workspace', 'data-detail': this.mobileDetail ? 'true' : 'false', 'data-testid': 'desktop-workspace' },
      renderRail(this),
      renderNavigator(this),
      this.tab === 'settings' ? renderSettings(this) : this.thread.render(this.selected),
    );
  }

  afterRender() {
    this.thread.afterRender();
    this.realtime.context();
    if (this.current && measureRows(this, this.app.root)) this.renderApp();
  }
}
