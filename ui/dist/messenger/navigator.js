// @ts-check
// The two left columns of the signed-in screen: the rail and the list column. The rail switches tabs
// and the theme; the list column draws the chat list, the contacts, the list search with its modes and
// the discovery results, and opens the new-chat menu. The dialogs these open are written elsewhere:
// a person's card in people-dialogs.js, a found group or channel in discovery.js, and creating,
// editing and managing groups and channels in administration.js. Works entirely on the workspace: its
// state for display, its request, dialogs, search and list operations for action.
//
// The columns, the search field, the scrolling list and every row carry keys (a row the chat's or the
// person's id), so a render keeps them attached: what is typed or composed in the field, a press on a
// row and a drag of the list's scroll bar go on across renders (see dom.js updateChildren).

/** @typedef {import('../../types/contract').WorkspaceApi} WorkspaceApi */
/** @typedef {import('../../types/contract').ConversationRecord} ConversationRecord */
/** @typedef {import('../../types/contract').PersonRecord} PersonRecord */
/** @typedef {import('../../types/contract').SearchMode} SearchMode */
/** @typedef {import('../../types/contract').Tab} Tab */
/**
 * The workspace as the navigator drives it: the shared interface plus its list search.
 * @typedef {WorkspaceApi & {
 *   search: import('../../types/contract').SearchState,
 *   listError: string, listErrorFurther: boolean, contactError: string, listLoading: boolean, cursor: object | null,
 *   updateSearch(mode: SearchMode, query?: string): void, morePeople(): void,
 *   listScroll: Map<string, number>, rowPitch: Map<string, number>, openingDirect: Set<string>,
 *   filterNames: WeakMap<ConversationRecord, { peer: PersonRecord | undefined, locale: string, text: string }>,
 *   clockFormats: Map<string, Intl.DateTimeFormat>,
 * }} Navigable
 */

import { brand, button, element, icon, status } from './dom.js';
import { peerID, publicName } from './model.js';
import { openDirect, showPerson } from './people-dialogs.js';
import { showDiscovery } from './discovery.js';
import { editConversation } from './administration.js';

/** @type {{ mode: SearchMode, label: string }[]} */
export const modes = [
  { mode: 'local', label: 'allChats' },
  { mode: 'people', label: 'people' },
  { mode: 'group', label: 'groups' },
  { mode: 'channel', label: 'channels' },
];
/** @type {{ tab: Tab, icon: string, symbol: string }[]} */
export const navigation = [
  { tab: 'chats', icon: 'chats', symbol: '' },
  { tab: 'contacts', icon: 'person', symbol: '' },
  { tab: 'settings', icon: 'settings', symbol: '⚙' },
];
const queryLimit = 254;
const phonePattern = /^\+?[\d\s()-]{7,}$/;
// Long lists draw only the rows around what is in view, between two spacers that keep the list's full
// height; scrolling past the drawn rows draws the list again.
const windowThreshold = 120;
const overscan = 10;
const defaultPitch = 70;

// Hours and minutes in the page's language; a formatter is costly to make, so the workspace keeps one.
/** @param {Navigable} workspace */
function clockFormat(workspace) {
  const locale = workspace.app.locale;
  let format = workspace.clockFormats.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale === 'en' ? 'en-GB' : 'ru-RU', { hour: '2-digit', minute: '2-digit' });
    workspace.clockFormats.set(locale, format);
  }
  return format;
}

/**
 * @param {Intl.DateTimeFormat} format
 * @param {string} raw
 */
function clockLabel(format, raw) {
  if (!raw) return '';
  const date = new Date(raw);
  return Number.isNaN(date.getTime()) ? '' : format.format(date);
}

/**
 * @param {Navigable} workspace
 * @param {string} key the list's scroll key
 * @param {number} count
 */
function rowWindow(workspace, key, count) {
  if (count <= windowThreshold) return { start: 0, end: count, pitch: 0 };
  const pitch = workspace.rowPitch.get(key) ?? defaultPitch;
  const first = Math.floor((workspace.listScroll.get(key) ?? 0) / pitch);
  const visible = Math.ceil((globalThis.innerHeight || 800) / pitch);
  const start = Math.max(0, Math.min(count, first - overscan));
  return { start, end: Math.min(count, first + visible + overscan), pitch };
}

/**
 * @param {string} key
 * @param {number} height
 */
function spacer(key, height) {
  if (height <= 0) return null;
  const node = element('div', { key, 'aria-hidden': 'true', 'data-spacer': '' });
  node.style.height = `${height}px`;
  node.style.flex = 'none';
  return node;
}

/**
 * The rows of a long list that are in view or near it, between spacers.
 * @template T
 * @param {Navigable} workspace
 * @param {string} key
 * @param {T[]} items
 * @param {(item: T) => HTMLElement} build
 * @returns {(HTMLElement | HTMLElement[] | null)[]} children for element()
 */
function windowedRows(workspace, key, items, build) {
  const { start, end, pitch } = rowWindow(workspace, key, items.length);
  if (pitch === 0) return items.map(build);
  return [spacer('before', start * pitch), items.slice(start, end).map(build), spacer('after', (items.length - end) * pitch)];
}

/**
 * After a render: the distance between two rows of the shown list, which the window relies on.
 * Answers whether it changed (the list is then drawn again).
 * @param {WorkspaceApi} workspace
 * @param {ParentNode} root
 */
export function measureRows(workspace, root) {
  const navigable = /** @type {Navigable} */ (workspace);
  const scroller = root.querySelector('.navigator-scroll[data-scroll]');
  const rows = scroller ? scroller.querySelectorAll(':scope > .conversation-row, :scope > .result-row') : [];
  if (!scroller || rows.length < 2) return false;
  const pitch = /** @type {HTMLElement} */ (rows[1]).offsetTop - /** @type {HTMLElement} */ (rows[0]).offsetTop;
  const key = /** @type {string} */ (scroller.getAttribute('data-scroll'));
  if (pitch <= 0 || Math.abs((navigable.rowPitch.get(key) ?? defaultPitch) - pitch) < 1) return false;
  navigable.rowPitch.set(key, pitch);
  return true;
}

// ---- Rail ----

/** @param {WorkspaceApi} workspace */
export function renderRail(workspace) {
  const { t, app } = workspace;
  const dark = app.theme === 'dark';
  const other = dark ? 'light' : 'dark';
  return element(
    'nav',
    { class: 'rail', key: 'rail', 'aria-label': t('navigation') },
    brand(true),
    navigation.map(({ tab, icon: name, symbol }) =>
      button(t(tab), () => workspace.changeTab(tab), {
        key: tab,
        class: 'rail-button',
        'aria-current': workspace.tab === tab ? 'page' : undefined,
        caption: [icon(name, symbol), element('span', {}, t(tab))],
      }),
    ),
    element('div', { class: 'rail-bottom', key: 'bottom' }, button(t(other), () => app.setTheme(other), { key: 'theme', class: 'rail-button', caption: icon('theme', dark ? '☼' : '☾') })),
  );
}

// ---- List column ----

/**
 * @param {WorkspaceApi} workspace
 * @param {string} key
 * @param {(() => void) | null} [retry]
 */
function emptyList(workspace, key, retry = null) {
  return element('div', { class: 'list-message', key: `message-${key}` }, status(workspace.t(key), Boolean(retry), true), retry ? button(workspace.t('retry'), retry) : null);
}

/** @param {Navigable} workspace */
export function focusPeopleSearch(workspace) {
  workspace.updateSearch('people', '');
  workspace.app.renderNow();
  /** @type {HTMLElement | null} */ (document.querySelector('[data-focus="list-search"]'))?.focus();
}

/** @param {WorkspaceApi} workspace */
export function renderNavigator(workspace) {
  const navigable = /** @type {Navigable} */ (workspace);
  const { t } = workspace;
  if (workspace.tab === 'settings') {
    return element(
      'aside',
      { class: 'navigator', key: 'navigator', 'aria-label': t('settings') },
      element('div', { class: 'navigator-head' }, element('h1', {}, t('settings'))),
      element(
        'div',
        { class: 'navigator-scroll', key: 'settings' },
        button(t('profile'), () => {
          workspace.mobileDetail = true;
          workspace.renderApp();
        }, { key: 'profile', class: 'settings-nav-button' }),
        button(t('logout'), () => workspace.confirm('logoutPrompt', 'logout', () => workspace.app.logout(workspace)), { key: 'logout', class: 'settings-nav-button' }),
      ),
    );
  }
  const search = navigable.search;
  const query = search.query.trim();
  const contactsTab = workspace.tab === 'contacts';
  const scrollKey = `navigator-${workspace.tab}`;
  /** @type {Map<string, { start: number, end: number, count: number }>} what this render drew of each long list */
  const drawn = new Map();
  let list;
  if (search.mode !== 'local') list = searchRows(navigable, query, drawn);
  else if (contactsTab) list = contactRows(navigable, drawn);
  else list = chatRows(navigable, query, drawn);

  const field = element('input', {
    key: 'query',
    type: 'search',
    'aria-label': t('search'),
    'data-focus': 'list-search',
    placeholder: t('searchPlaceholder'),
    value: search.query,
    maxlength: queryLimit,
    on: {
      input: (/** @type {Event} */ event) => {
        const text = /** @type {HTMLInputElement} */ (event.target).value;
        let mode = navigable.search.mode;
        if (mode === 'local' && (text.includes('@') || phonePattern.test(text.trim()))) mode = 'people';
        navigable.updateSearch(mode, text);
      },
    },
  });
  const showModes = search.query !== '' || contactsTab || search.mode !== 'local';
  return element(
    'aside',
    { class: 'navigator', key: 'navigator', 'aria-label': t(contactsTab ? 'contacts' : 'chatList') },
    element(
      'div',
      { class: 'navigator-head', key: 'head' },
      element(
        'div',
        { class: 'navigator-title', key: 'title' },
        element('h1', {}, t(workspace.tab)),
        contactsTab
          ? button(t('findContact'), () => focusPeopleSearch(navigable), { key: 'find', class: 'icon-button primary', caption: '+' })
          : button(t('newChat'), () => showCreation(navigable), { key: 'create', class: 'icon-button primary', caption: '+' }),
      ),
      element('div', { class: 'search-wrap', key: 'search' }, icon('search'), field),
      showModes
        ? element(
            'div',
            { class: 'choice-list', key: 'modes' },
            modes.map(({ mode, label }) =>
              button(t(label), () => navigable.updateSearch(mode, navigable.search.query), { key: mode, 'aria-pressed': (search.mode || 'local') === mode ? 'true' : 'false' }),
            ),
          )
        : null,
      workspace.app.offline ? status(t('offline'), false, true) : null,
      workspace.feedback ? status(t(workspace.feedback), false, true) : null,
    ),
    element('div', {
      class: 'navigator-scroll',
      key: scrollKey,
      'data-scroll': scrollKey,
      on: {
        scroll: (/** @type {Event} */ event) => {
          const top = /** @type {HTMLElement} */ (event.target).scrollTop;
          navigable.listScroll.set(scrollKey, top);
          const shown = drawn.get(scrollKey);
          if (!shown) return;
          const now = rowWindow(navigable, scrollKey, shown.count);
          if (now.start < shown.start || now.end > shown.end) workspace.renderApp();
        },
      },
    }, list),
  );
}

/**
 * @param {Navigable} workspace
 * @param {string} query the trimmed list filter
 * @param {Map<string, { start: number, end: number, count: number }>} drawn
 */
function chatRows(workspace, query, drawn) {
  const { app } = workspace;
  const needle = query.toLocaleLowerCase(app.locale);
  const format = clockFormat(workspace);
  // Names are worked out for every chat only when filtering; otherwise for the drawn rows alone.
  let found = workspace.sortedChats();
  if (needle) found = found.filter((chat) => filterName(workspace, chat).includes(needle));
  const key = 'navigator-chats';
  drawn.set(key, { ...rowWindow(workspace, key, found.length), count: found.length });
  const rows = windowedRows(workspace, key, found, (chat) => chatRow(workspace, chat, workspace.chatName(chat), format));
  if (found.length === 0) {
    if (workspace.listError) return emptyList(workspace, workspace.listError, () => workspace.loadChats());
    if (workspace.ready && !workspace.revalidating) return emptyList(workspace, query ? 'searchEmpty' : 'noChats');
    return emptyList(workspace, 'loading');
  }
  // A failed refresh or further page while rows are held: the error and its retry go below them. The
  // retry of a further page (while there still is one) stands in for the "more" button.
  const further = Boolean(workspace.listError) && workspace.listErrorFurther && Boolean(workspace.cursor);
  if (workspace.listError) rows.push(emptyList(workspace, workspace.listError, () => workspace.loadChats(further)));
  if (workspace.cursor && !further) {
    rows.push(button(workspace.t('moreResults'), () => workspace.loadChats(true), { key: 'more', class: 'list-more', disabled: workspace.listLoading }));
  }
  return rows;
}

// A chat's name lower-cased for the list filter, kept per record while its peer's record is the same,
// so that a keystroke does not work out two thousand names again.
/**
 * @param {Navigable} workspace
 * @param {ConversationRecord} chat
 */
function filterName(workspace, chat) {
  const peer = chat.type === 'direct' || chat.type === 'secret' ? workspace.person(peerID(chat, workspace.accountId)) : undefined;
  const locale = workspace.app.locale;
  const known = workspace.filterNames.get(chat);
  if (known && known.peer === peer && known.locale === locale) return known.text;
  const text = workspace.chatName(chat).toLocaleLowerCase(locale);
  workspace.filterNames.set(chat, { peer, locale, text });
  return text;
}

/**
 * @param {WorkspaceApi} workspace
 * @param {ConversationRecord} chat
 * @param {string} name
 * @param {Intl.DateTimeFormat} format
 */
function chatRow(workspace, chat, name, format) {
  const { t } = workspace;
  const last = workspace.thread.lastMessage(chat.chat_id);
  let preview = chat.description || t(chat.type);
  if (last) {
    if (last.secret) preview = t('secretMessage');
    else if (last.deleted) preview = t('removedMessage');
    else if (last.body) preview = last.body;
    else preview = t(last.attachments[0]?.kind === 'voice' ? 'voice' : 'attachment');
  }
  const time = clockLabel(format, last?.created_at || chat.updated_at || chat.created_at);
  const unread = chat.unread_count;
  return button(name, () => workspace.selectChat(chat), {
    key: `chat-${chat.chat_id}`,
    class: 'conversation-row',
    'data-chat-row': chat.chat_id,
    'aria-current': workspace.thread.chatId === chat.chat_id ? 'true' : undefined,
    caption: [
      workspace.renderChatAvatar(chat),
      element('span', { class: 'conversation-label' }, element('b', { class: 'ellipsize' }, name), element('span', { class: 'ellipsize muted' }, preview)),
      element(
        'span',
        { class: 'conversation-meta muted' },
        time ? element('time', {}, time) : null,
        unread > 0 ? element('span', { class: 'unread', 'aria-label': `${t('unread')} ${unread}` }, unread > 99 ? '99+' : unread) : null,
      ),
    ],
  });
}

/**
 * @param {Navigable} workspace
 * @param {Map<string, { start: number, end: number, count: number }>} drawn
 */
function contactRows(workspace, drawn) {
  const collator = new Intl.Collator(workspace.app.locale);
  const fallback = workspace.t('participant');
  const people = [...workspace.contacts.values()]
    .map((person) => ({ person, name: publicName(person, fallback) }))
    .sort((a, b) => collator.compare(a.name, b.name));
  if (people.length === 0) {
    if (workspace.contactError) return emptyList(workspace, workspace.contactError, () => workspace.loadContacts());
    return emptyList(workspace, workspace.ready ? 'noContacts' : 'loading');
  }
  const key = 'navigator-contacts';
  drawn.set(key, { ...rowWindow(workspace, key, people.length), count: people.length });
  return windowedRows(workspace, key, people, ({ person }) => personRow(workspace, person));
}

/**
 * @param {Navigable} workspace
 * @param {string} query the trimmed search text
 * @param {Map<string, { start: number, end: number, count: number }>} drawn
 */
function searchRows(workspace, query, drawn) {
  const { search, t } = workspace;
  if (search.loading && search.results.length === 0) return emptyList(workspace, 'loading');
  if (search.error) return emptyList(workspace, search.error, () => workspace.updateSearch(search.mode));
  if (search.mode === 'people' && !query) return [emptyList(workspace, 'searchHint'), workspace.tab === 'contacts' ? contactRows(workspace, drawn) : null];
  if (search.results.length === 0) return emptyList(workspace, query ? 'searchEmpty' : 'search');
  if (search.mode === 'people') {
    return [
      /** @type {PersonRecord[]} */ (search.results).map((person) => personRow(workspace, person)),
      search.cursor ? button(t('moreResults'), () => workspace.morePeople(), { key: 'more', class: 'list-more', disabled: search.loading }) : null,
    ];
  }
  return /** @type {ConversationRecord[]} */ (search.results).map((chat) => discoveryRow(workspace, chat));
}

/**
 * @param {Navigable} workspace
 * @param {PersonRecord} person
 */
function personRow(workspace, person) {
  const { t } = workspace;
  const name = publicName(person, t('participant'));
  const opening = workspace.openingDirect;
  // One direct_open per person at a time: a double click would otherwise send it twice.
  const openChat = async () => {
    if (opening.has(person.user_id)) return;
    opening.add(person.user_id);
    workspace.renderApp();
    try {
      await openDirect(workspace, person);
    } catch {
      showPerson(workspace, person, 'failed');
    } finally {
      opening.delete(person.user_id);
      workspace.renderApp();
    }
  };
  return element(
    'div',
    { class: 'result-row', key: `person-${person.user_id}` },
    button(name, () => showPerson(workspace, person), {
      key: 'person',
      class: 'result-leading',
      caption: [
        workspace.renderAvatar(person, name),
        element('span', { class: 'conversation-label' }, element('b', { class: 'ellipsize' }, name), element('span', { class: 'ellipsize muted' }, person.status_text || person.nickname)),
      ],
    }),
    person.user_id === workspace.accountId
      ? null
      : button(t('openChat'), openChat, { key: 'chat', class: 'icon-button', caption: icon('chats'), disabled: opening.has(person.user_id) }),
  );
}

/**
 * @param {WorkspaceApi} workspace
 * @param {ConversationRecord} chat
 */
function discoveryRow(workspace, chat) {
  const name = workspace.chatName(chat);
  return element(
    'div',
    { class: 'result-row', key: `found-${chat.chat_id}` },
    button(name, () => {
      const known = workspace.chats.get(chat.chat_id);
      if (known) workspace.selectChat(known);
      else showDiscovery(workspace, chat);
    }, {
      key: 'open',
      class: 'result-leading',
      caption: [
        workspace.renderChatAvatar(chat),
        element('span', { class: 'conversation-label' }, element('b', { class: 'ellipsize' }, name), element('span', { class: 'ellipsize muted' }, chat.description || workspace.t(chat.type))),
      ],
    }),
  );
}

// ---- The new-chat menu: a person to write to, or a new group or channel ----

/** @param {Navigable} workspace */
export function showCreation(workspace) {
  const { t } = workspace;
  const surface = workspace.dialog(t('newChat'));
  const then = (/** @type {() => void} */ next) => () => {
    surface.close();
    next();
  };
  surface.body.append(
    element(
      'div',
      { class: 'field-list' },
      button(t('findContact'), then(() => focusPeopleSearch(workspace)), { class: 'primary' }),
      button(t('newGroup'), then(() => editConversation(workspace, 'group'))),
      button(t('newChannel'), then(() => editConversation(workspace, 'channel'))),
    ),
  );
  return surface;
}
