// @ts-check
// The page's state for one signed-in account of one realm: the conversation list, the contacts, the
// account's profile and discovery consent, the tab, the open dialogs and the settings state. It owns
// the conversation pane (Thread) and the realtime client, and renders the three columns of the
// signed-in screen. The chat list's paging (chat-paging.js), the people and avatar caches
// (people-cache.js), the list search (list-search.js) and the dialog framework (dialogs.js) are
// written in modules of their own, whose functions take this workspace; its methods of those names
// call them.
// The realtime client (integrations/realtime.js) derives the desktop context from this state; the
// workspace asks it to send the context after each render and whenever a dialog opens or closes.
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
/** @typedef {import('./chat-paging.js').ListCursor} ListCursor */

import { GatewayFailure, Scope, errorKey, gateway } from './bridge.js';
import { element } from './dom.js';
import { personRecord, rows, safeText } from './model.js';
import { measureRows, renderNavigator, renderRail } from './navigator.js';
import { renderSettings } from './account.js';
import { Thread } from './thread.js';
import { RealtimeConnection } from '../integrations/realtime.js';
import * as chatPaging from './chat-paging.js';
import * as peopleCache from './people-cache.js';
import * as listSearch from './list-search.js';
import * as dialogs from './dialogs.js';
import { sortByActivity } from './chat-paging.js';
import { searchState } from './list-search.js';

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

  // The chat list's paging: see chat-paging.js.
  /** @param {boolean} [append] a further page */
  loadChats(append) {
    return chatPaging.loadChats(this, append);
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

  /**
   * @param {ConversationRecord} chat
   * @param {{ requireRoster?: boolean, scope?: CancelScope }} [options]
   * @returns {Promise<ConversationRecord>}
   */
  verifyExisting(chat, options) {
    return chatPaging.verifyExisting(this, chat, options);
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

  // ---- People and avatars: see people-cache.js ----

  /** @param {PersonRecord} person */
  rememberPerson(person) {
    return peopleCache.rememberPerson(this, person);
  }

  /** @param {string} id */
  person(id) {
    return peopleCache.person(this, id);
  }

  /** @param {string} id */
  personName(id) {
    return peopleCache.personName(this, id);
  }

  /** @param {ConversationRecord} chat */
  chatName(chat) {
    return peopleCache.chatName(this, chat);
  }

  /**
   * @param {PersonRecord | undefined} person
   * @param {string} [fallback]
   * @param {string} [sizeClass]
   */
  renderAvatar(person, fallback, sizeClass) {
    return peopleCache.renderAvatar(this, person, fallback, sizeClass);
  }

  /**
   * @param {ConversationRecord} chat
   * @param {string} [sizeClass]
   */
  renderChatAvatar(chat, sizeClass) {
    return peopleCache.renderChatAvatar(this, chat, sizeClass);
  }

  /** @param {string} id */
  loadPerson(id) {
    return peopleCache.loadPerson(this, id);
  }

  /**
   * @param {PersonRecord | undefined} person
   * @param {boolean} [replace] fetch again even when cached (after the account changed its picture)
   */
  loadAvatar(person, replace) {
    return peopleCache.loadAvatar(this, person, replace);
  }

  /** @param {string} id */
  dropAvatar(id) {
    return peopleCache.dropAvatar(this, id);
  }

  loadVisiblePeople() {
    return peopleCache.loadVisiblePeople(this);
  }

  // ---- Search: see list-search.js ----

  /**
   * @param {SearchMode} mode
   * @param {string} [query]
   */
  updateSearch(mode, query) {
    return listSearch.updateSearch(this, mode, query);
  }

  /**
   * @param {string} query
   * @param {string} cursor empty for the first page
   * @param {() => boolean} active whether the asker still wants the answer
   */
  findPeople(query, cursor, active) {
    return listSearch.findPeople(this, query, cursor, active);
  }

  /**
   * @param {SearchState} state
   * @param {boolean} [append] a further page of people
   */
  runSearch(state, append) {
    return listSearch.runSearch(this, state, append);
  }

  morePeople() {
    return listSearch.morePeople(this);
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

  // The dialog framework: see dialogs.js.
  /** @param {string} title */
  dialog(title) {
    return dialogs.openDialog(this, title);
  }

  closeDialogs() {
    return dialogs.closeDialogs(this);
  }

  /**
   * @param {DialogSurface} surface
   * @param {(scope: CancelScope) => Promise<unknown>} execute
   * @param {{ closeOnSuccess?: boolean }} [options]
   */
  performDialog(surface, execute, options) {
    return dialogs.performDialog(this, surface, execute, options);
  }

  /**
   * @param {string} message
   * @param {string} label
   * @param {(scope: CancelScope) => Promise<unknown>} execute
   */
  confirm(message, label, execute) {
    return dialogs.confirm(this, message, label, execute);
  }

  renderApp() {
    if (!this.current) return;
    this.thread.checkActiveRecording(this.selected);
    this.app.render();
  }

  render() {
    return element(
      'div',
      { class: 'workspace', key: 'workspace', 'data-detail': this.mobileDetail ? 'true' : 'false', 'data-testid': 'desktop-workspace' },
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
