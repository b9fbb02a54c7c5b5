// @ts-check
// The two left columns of the signed-in screen and every dialog about people and conversations. The
// rail switches tabs and the theme; the list column shows the conversation list, the contacts, the list
// search with its modes and the discovery results; the dialogs open a direct chat, add or remove a
// contact, join a group or subscribe to a channel, create and edit groups and channels, show a group's
// roster with its member picker, and close, remove or hide a conversation. Works entirely on the
// workspace: its state for display, its request, dialogs, search and list operations for action.

/** @typedef {import('../../types/contract').WorkspaceApi} WorkspaceApi */
/** @typedef {import('../../types/contract').ConversationRecord} ConversationRecord */
/** @typedef {import('../../types/contract').PersonRecord} PersonRecord */
/** @typedef {import('../../types/contract').DialogSurface} DialogSurface */
/** @typedef {import('../../types/contract').SearchMode} SearchMode */
/** @typedef {import('../../types/contract').Tab} Tab */
/** @typedef {import('../../types/contract').CancelScope} CancelScope */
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

import { GatewayFailure, errorKey } from './bridge.js';
import { brand, button, element, form, icon, status } from './dom.js';
import { clientId, conversationRecord, identifier, peerID, personRecord, publicName } from './model.js';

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
export const contactPageSize = 25;
export const profileBatchSize = 3;
const channelPublisherLimit = 100;
const nativeIdLimit = 128;
const queryLimit = 254;
const joinedParticipation = new Set(['member', 'subscriber', 'publisher', 'owner', 'admin']);
const phonePattern = /^\+?[\d\s()-]{7,}$/;
// Long lists draw only the rows around what is in view, between two spacers that keep the list's full
// height; scrolling past the drawn rows draws the list again.
const windowThreshold = 120;
const overscan = 10;
const defaultPitch = 70;

/** @param {unknown} error */
function statusOf(error) {
  return error instanceof GatewayFailure ? error.status : 0;
}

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

/** @param {number} height */
function spacer(height) {
  if (height <= 0) return null;
  const node = element('div', { 'aria-hidden': 'true', 'data-spacer': '' });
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
  return [spacer(start * pitch), items.slice(start, end).map(build), spacer((items.length - end) * pitch)];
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
    { class: 'rail', 'aria-label': t('navigation') },
    brand(true),
    navigation.map(({ tab, icon: name, symbol }) =>
      button(t(tab), () => workspace.changeTab(tab), {
        class: 'rail-button',
        'aria-current': workspace.tab === tab ? 'page' : undefined,
        caption: [icon(name, symbol), element('span', {}, t(tab))],
      }),
    ),
    element('div', { class: 'rail-bottom' }, button(t(other), () => app.setTheme(other), { class: 'rail-button', caption: icon('theme', dark ? '☼' : '☾') })),
  );
}

// ---- List column ----

/**
 * @param {WorkspaceApi} workspace
 * @param {string} key
 * @param {(() => void) | null} [retry]
 */
function emptyList(workspace, key, retry = null) {
  return element('div', { class: 'list-message' }, status(workspace.t(key), Boolean(retry), true), retry ? button(workspace.t('retry'), retry) : null);
}

/** @param {Navigable} workspace */
export function focusPeopleSearch(workspace) {
  workspace.updateSearch('people', '');
  /** @type {HTMLElement | null} */ (document.querySelector('[data-focus="list-search"]'))?.focus();
}

/** @param {WorkspaceApi} workspace */
export function renderNavigator(workspace) {
  const navigable = /** @type {Navigable} */ (workspace);
  const { t } = workspace;
  if (workspace.tab === 'settings') {
    return element(
      'aside',
      { class: 'navigator', 'aria-label': t('settings') },
      element('div', { class: 'navigator-head' }, element('h1', {}, t('settings'))),
      element(
        'div',
        { class: 'navigator-scroll' },
        button(t('profile'), () => {
          workspace.mobileDetail = true;
          workspace.renderApp();
        }, { class: 'settings-nav-button' }),
        button(t('logout'), () => workspace.confirm('logoutPrompt', 'logout', () => workspace.app.logout(workspace)), { class: 'settings-nav-button' }),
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
    { class: 'navigator', 'aria-label': t(contactsTab ? 'contacts' : 'chatList') },
    element(
      'div',
      { class: 'navigator-head' },
      element(
        'div',
        { class: 'navigator-title' },
        element('h1', {}, t(workspace.tab)),
        contactsTab
          ? button(t('findContact'), () => focusPeopleSearch(navigable), { class: 'icon-button primary', caption: '+' })
          : button(t('newChat'), () => showCreation(navigable), { class: 'icon-button primary', caption: '+' }),
      ),
      element('div', { class: 'search-wrap' }, icon('search'), field),
      showModes
        ? element(
            'div',
            { class: 'choice-list' },
            modes.map(({ mode, label }) =>
              button(t(label), () => navigable.updateSearch(mode, navigable.search.query), { 'aria-pressed': (search.mode || 'local') === mode ? 'true' : 'false' }),
            ),
          )
        : null,
      workspace.app.offline ? status(t('offline'), false, true) : null,
      workspace.feedback ? status(t(workspace.feedback), false, true) : null,
    ),
    element('div', {
      class: 'navigator-scroll',
      'data-scroll': scrollKey,
      on: {
        scroll: (/** @type {Event} */ event) => {
          const top = /** @type {HTMLElement} */ (event.target).scrollTop;
          navigable.listScroll.set(scrollKey, top);
          const shown = drawn.get(scrollKey);
          if (!shown) return;
          const now = rowWindow(navigable, scrollKey, shown.count);
          // Drawn again at the next frame, once the last render's frame step has put its offsets back,
          // so the render notes the offset the user scrolled to.
          if (now.start < shown.start || now.end > shown.end) requestAnimationFrame(() => workspace.renderApp());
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
    rows.push(button(workspace.t('moreResults'), () => workspace.loadChats(true), { class: 'list-more', disabled: workspace.listLoading }));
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
      search.cursor ? button(t('moreResults'), () => workspace.morePeople(), { class: 'list-more', disabled: search.loading }) : null,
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
    { class: 'result-row' },
    button(name, () => showPerson(workspace, person), {
      class: 'result-leading',
      caption: [
        workspace.renderAvatar(person, name),
        element('span', { class: 'conversation-label' }, element('b', { class: 'ellipsize' }, name), element('span', { class: 'ellipsize muted' }, person.status_text || person.nickname)),
      ],
    }),
    person.user_id === workspace.accountId
      ? null
      : button(t('openChat'), openChat, { class: 'icon-button', caption: icon('chats'), disabled: opening.has(person.user_id) }),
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
    { class: 'result-row' },
    button(name, () => {
      const known = workspace.chats.get(chat.chat_id);
      if (known) workspace.selectChat(known);
      else showDiscovery(workspace, chat);
    }, {
      class: 'result-leading',
      caption: [
        workspace.renderChatAvatar(chat),
        element('span', { class: 'conversation-label' }, element('b', { class: 'ellipsize' }, name), element('span', { class: 'ellipsize muted' }, chat.description || workspace.t(chat.type))),
      ],
    }),
  );
}

// ---- People and direct chats ----

/**
 * @param {WorkspaceApi} workspace
 * @param {PersonRecord} person
 * @param {string} [error] a text key shown under the person's head
 */
export function showPerson(workspace, person, error = '') {
  if (!workspace.current) return;
  const { t } = workspace;
  const name = publicName(person, t('participant'));
  const surface = workspace.dialog(name);
  surface.body.append(
    element(
      'div',
      { class: 'settings-profile-head' },
      workspace.renderAvatar(person, name),
      element('div', {}, element('b', {}, name), person.status_text ? element('p', { class: 'muted safe-wrap' }, person.status_text) : null),
    ),
  );
  if (error) surface.body.append(status(t(error), true));
  if (person.user_id === workspace.accountId) return;
  const contact = workspace.contacts.has(person.user_id);
  surface.body.append(
    element(
      'div',
      { class: 'inline-actions' },
      button(t('openChat'), () => workspace.performDialog(surface, (scope) => openDirect(workspace, person, scope)), { class: 'primary' }),
      button(t(contact ? 'contactRemove' : 'contactAdd'), () =>
        workspace.performDialog(surface, async (scope) => {
          if (contact) {
            await workspace.request('contact_remove', { params: { user_id: person.user_id } }, scope);
            workspace.removeContact(person.user_id);
          } else {
            await workspace.request('contact_add', { body: { user_id: person.user_id } }, scope);
            workspace.addContact(person);
          }
          workspace.feedback = contact ? 'contactRemoved' : 'contactAdded';
          workspace.renderApp();
        }),
      ),
    ),
  );
}

/**
 * @param {WorkspaceApi} workspace
 * @param {PersonRecord} person
 * @param {CancelScope} [scope]
 */
export async function openDirect(workspace, person, scope) {
  const reply = await workspace.request('direct_open', { body: { peer_user_id: person.user_id } }, scope);
  const chat = conversationRecord(reply !== null && typeof reply === 'object' ? { ...reply, type: 'direct' } : null);
  if (!chat) throw new GatewayFailure('invalid_gateway_response');
  workspace.rememberPerson(person);
  workspace.addChat(chat);
  workspace.loadChats();
}

// ---- Discovery ----

/**
 * @param {WorkspaceApi} workspace
 * @param {ConversationRecord} chat
 */
export function showDiscovery(workspace, chat) {
  const { t } = workspace;
  const surface = workspace.dialog(workspace.chatName(chat));
  const joined = joinedParticipation.has(chat.participation);
  const channel = chat.type === 'channel';
  let label = 'openChat';
  if (!joined) label = channel ? 'subscribe' : 'join';
  surface.body.append(
    // The DOM's append takes no placeholders: a null would enter as the text "null".
    ...(chat.description ? [element('p', { class: 'safe-wrap' }, chat.description)] : []),
    button(t(label), () =>
      workspace.performDialog(surface, async (scope) => {
        let record;
        if (joined) {
          record = await workspace.verifyExisting(chat);
        } else {
          const reply = channel
            ? await workspace.request('channel_subscribe', { params: { channel_id: chat.chat_id } }, scope)
            : await workspace.request('group_join', { params: { group_id: chat.chat_id } }, scope);
          record = conversationRecord(reply) ?? (await workspace.verifyExisting(chat));
        }
        if (!surface.dialog.open) return;
        workspace.addChat(record);
        workspace.loadChats();
      }),
      { class: 'primary' },
    ),
  );
  return surface;
}

// ---- Creating and editing groups and channels ----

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

/**
 * The display name and the nickname, each ignored when it is the user id.
 * @param {PersonRecord | undefined} person
 * @param {string} fallback
 */
export function groupPersonLabel(person, fallback) {
  const display = person && person.display_name !== person.user_id ? person.display_name : '';
  const nick = person && person.nickname !== person.user_id ? person.nickname : '';
  if (display && nick && display !== nick) return `${display} (${nick})`;
  return display || nick || fallback;
}

/**
 * @param {PersonRecord} person
 * @param {string} fallback
 * @param {boolean} multiple checkboxes, else required radio buttons
 */
export function memberChoice(person, fallback, multiple) {
  return element(
    'label',
    { class: 'checkbox' },
    element('input', { type: multiple ? 'checkbox' : 'radio', name: 'member', value: person.user_id, required: !multiple }),
    element('span', { class: 'safe-wrap' }, groupPersonLabel(person, fallback)),
  );
}

/**
 * Contacts in pages of 25.
 * @param {WorkspaceApi} workspace
 * @param {PersonRecord[]} contacts
 * @param {boolean} multiple
 */
export function groupContactPicker(workspace, contacts, multiple) {
  const { t } = workspace;
  const fallback = t('participant');
  const fieldset = element('fieldset', { class: 'member-list' }, element('legend', {}, t(multiple ? 'members' : 'eligibleContacts')));
  let shown = 0;
  const more = button(t('moreResults'), () => showMore(true));
  const showMore = (/** @type {boolean} */ focus) => {
    const page = contacts.slice(shown, shown + contactPageSize).map((person) => memberChoice(person, fallback, multiple));
    shown += page.length;
    fieldset.append(...page);
    if (focus) /** @type {HTMLInputElement | null} */ (page[0]?.querySelector('input'))?.focus();
    more.hidden = shown >= contacts.length;
  };
  showMore(false);
  return element('div', { class: 'field-list' }, fieldset, more);
}

/**
 * The contacts a picker may offer: not the account itself, and no id the native side would refuse.
 * @param {WorkspaceApi} workspace
 */
function pickableContacts(workspace) {
  return [...workspace.contacts.values()].filter((person) => person.user_id !== workspace.accountId && person.user_id.length <= nativeIdLimit);
}

/**
 * Reloads the contacts for a picker and hands them over without the account and without ids the
 * native side would refuse.
 * @param {WorkspaceApi} workspace
 * @param {DialogSurface} surface
 * @param {HTMLElement} target
 * @param {(contacts: PersonRecord[]) => void} display
 * @param {HTMLButtonElement | null} submit
 */
export async function loadPickerContacts(workspace, surface, target, display, submit) {
  if (submit) submit.disabled = true;
  target.replaceChildren(status(workspace.t('loading'), false, true));
  const loaded = await workspace.loadContacts();
  if (!workspace.current || !surface.dialog.open || !target.isConnected) return;
  if (submit) submit.disabled = false;
  if (loaded) {
    display(pickableContacts(workspace));
    return;
  }
  const navigable = /** @type {Navigable} */ (workspace);
  target.replaceChildren(
    status(workspace.t(navigable.contactError || 'failed'), true),
    button(workspace.t('retry'), () => loadPickerContacts(workspace, surface, target, display, submit)),
  );
}

/**
 * @param {WorkspaceApi} workspace
 * @param {'group' | 'channel'} type
 * @param {ConversationRecord} [chat] the chat being edited; none to create one
 */
export function editConversation(workspace, type, chat) {
  const { t } = workspace;
  const channel = type === 'channel';
  const editing = Boolean(chat);
  const surface = workspace.dialog(t(editing ? 'editDetails' : channel ? 'newChannel' : 'newGroup'));
  const id = chat ? chat.chat_id : clientId(channel ? 'chn_' : 'grp_');
  const submit = /** @type {HTMLButtonElement} */ (element('button', { type: 'submit', class: 'primary' }, t(editing ? 'save' : 'create')));
  let members = null;
  const publishers = !editing && channel ? pickableContacts(workspace).slice(0, channelPublisherLimit) : [];
  if (publishers.length > 0) {
    const fallback = t('participant');
    members = element(
      'fieldset',
      { class: 'member-list' },
      element('legend', {}, t('members')),
      publishers.map((person) =>
        element(
          'label',
          { class: 'checkbox' },
          element('input', { type: 'checkbox', name: 'member', value: person.user_id }),
          element('span', { class: 'safe-wrap' }, publicName(person, fallback)),
        ),
      ),
    );
  } else if (!editing && !channel) {
    members = element('div', {});
    const area = members;
    loadPickerContacts(
      workspace,
      surface,
      area,
      (contacts) => area.replaceChildren(contacts.length > 0 ? groupContactPicker(workspace, contacts, true) : status(t('noContacts'), false, true)),
      submit,
    );
  }
  const node = form(
    (/** @type {Record<string, string>} */ fields, /** @type {HTMLFormElement} */ formNode) => {
      const name = String(fields.name ?? '').trim().slice(0, 64);
      const description = String(fields.description ?? '').trim().slice(0, 250);
      // Every ticked member: a plain object of the form's entries would keep only the last one.
      const chosen = new FormData(formNode).getAll('member').map((value) => identifier(value)).filter(Boolean);
      workspace.performDialog(surface, async (scope) => {
        let record;
        if (chat) {
          /** @type {Record<string, string>} */
          const params = channel ? { channel_id: id } : { group_id: id };
          await workspace.request(channel ? 'channel_update' : 'group_update', { params, body: { name, description } }, scope);
          record = { ...chat, name, description };
        } else {
          const body = channel
            ? { name, description, publisher_user_ids: chosen, channel_id: id }
            : { name, description, member_user_ids: chosen, chat_id: id };
          const reply = await workspace.request(channel ? 'channel_create' : 'group_create', { body }, scope);
          const raw = { chat_id: id, type, name, description, owner_user_id: workspace.accountId };
          if (!channel) Object.assign(raw, { created_at: /** @type {any} */ (reply)?.created_at });
          record = conversationRecord(raw);
          if (!record) throw new GatewayFailure('invalid_gateway_response');
        }
        workspace.addChat(record);
        workspace.loadChats();
      });
    },
    element('label', { class: 'field' }, element('span', {}, t(channel ? 'channelName' : 'groupName')), element('input', {
      name: 'name', required: true, maxlength: 64, pattern: '\\S+', title: t('nameHint'), value: chat?.name ?? '',
    })),
    element('label', { class: 'field' }, element('span', {}, t('description')), element('textarea', { name: 'description', maxlength: 250, value: chat?.description ?? '' })),
    members,
    submit,
  );
  surface.body.append(node);
  return surface;
}

// ---- Conversation options ----

/**
 * @param {WorkspaceApi} workspace
 * @param {ConversationRecord} chat
 */
export function showConversationOptions(workspace, chat) {
  const group = chat.type === 'group';
  const surface = workspace.dialog(workspace.t(group ? 'members' : 'manageChat'));
  if (group) showGroupOptions(workspace, chat, surface);
  else if (chat.lifecycle_state === 'unverified') surface.body.append(status(workspace.t('unverifiedConversation'), false, true));
  else appendConversationActions(workspace, chat, surface, surface.body);
  return surface;
}

/**
 * The roster and the member picker, re-read from the gateway after every change.
 * @param {WorkspaceApi} workspace
 * @param {ConversationRecord} chat
 * @param {DialogSurface} surface
 */
export function showGroupOptions(workspace, chat, surface) {
  const { t } = workspace;
  const content = element('div', { class: 'dialog-body' });
  surface.body.append(content);
  const active = () => workspace.current && surface.dialog.open && workspace.thread.chatId === chat.chat_id;

  /**
   * @param {'' | 'added' | 'conflict' | 'denied'} [change]
   * @param {string} [userId]
   */
  const refresh = async (change = '', userId = '') => {
    content.replaceChildren(status(t('loading'), false, true));
    let record;
    try {
      record = await workspace.verifyExisting(chat, { requireRoster: true, scope: surface.scope });
    } catch (error) {
      if (!active()) return;
      content.replaceChildren(status(t(errorKey(error)), true), button(t('retry'), () => refresh(change, userId)));
      return;
    }
    if (!active()) return;
    const own = record.memberships.find((entry) => entry.user_id === workspace.accountId);
    if (record.type !== 'group' || !own || record.lifecycle_state === 'removed' || record.lifecycle_state === 'unverified') {
      content.replaceChildren(status(t('denied'), true));
      return;
    }
    const member = record.memberships.some((entry) => entry.user_id === userId);
    /** @type {(Node | null)[]} */
    const parts = [];
    if (change === 'added') parts.push(member ? status(t('memberAdded'), false, true) : status(t('groupChanged'), true, true));
    if (change === 'conflict') parts.push(member ? status(t('memberAlreadyAdded'), false, true) : status(t('groupChanged'), true, true));
    if (change === 'denied') parts.push(status(t('denied'), true, true));
    if (record.lifecycle_state === 'active' && own.role === 'admin') parts.push(groupMemberPicker(workspace, surface, record, active, refresh));
    else if (record.lifecycle_state === 'closed') parts.push(status(t('groupMembersClosed'), false, true));
    else if (record.lifecycle_state === 'active') parts.push(status(t('groupMembersAdminOnly'), false, true));
    content.replaceChildren(...parts.filter((part) => part !== null));
    appendGroupRoster(workspace, content, record, active);
    appendConversationActions(workspace, record, surface, content);
  };
  refresh();
}

/**
 * @param {WorkspaceApi} workspace
 * @param {HTMLElement} content
 * @param {ConversationRecord} chat
 * @param {() => boolean} active
 */
export function appendGroupRoster(workspace, content, chat, active) {
  const { t } = workspace;
  const fallback = t('participant');
  /** @type {Map<string, HTMLElement[]>} */
  const unknown = new Map();
  const items = [];
  for (const membership of chat.memberships) {
    if (!membership.user_id) continue;
    const known = workspace.person(membership.user_id);
    const item = element('li', {}, known ? groupPersonLabel(known, fallback) : fallback);
    items.push(item);
    if (!known) unknown.set(membership.user_id, [...(unknown.get(membership.user_id) ?? []), item]);
  }
  const roster = element('fieldset', { class: 'member-list', tabindex: 0 }, element('legend', {}, t('members')), element('ul', {}, items));
  content.append(roster);
  // Names of members nobody has seen yet, a few at a time; not kept in the workspace's cache.
  (async () => {
    const ids = [...unknown.keys()];
    for (let start = 0; start < ids.length; start += profileBatchSize) {
      if (!active() || !roster.isConnected) return;
      await Promise.all(ids.slice(start, start + profileBatchSize).map(async (id) => {
        try {
          const reply = await workspace.request('profile_public', { params: { user_id: id } });
          const person = personRecord(reply);
          if (person?.user_id !== id || !active() || !roster.isConnected) return;
          const label = groupPersonLabel(person, fallback);
          for (const item of unknown.get(id) ?? []) item.textContent = label;
        } catch {
          // The neutral label stays.
        }
      }));
    }
  })();
}

/**
 * @param {WorkspaceApi} workspace
 * @param {DialogSurface} surface
 * @param {ConversationRecord} current the group as just re-read
 * @param {() => boolean} active
 * @param {(change: 'added' | 'conflict' | 'denied', userId: string) => Promise<void>} refresh
 */
export function groupMemberPicker(workspace, surface, current, active, refresh) {
  const { t } = workspace;
  const fallback = t('participant');
  const memberIds = new Set(current.memberships.map((entry) => entry.user_id));
  const eligible = (/** @type {PersonRecord} */ person) => person.user_id !== workspace.accountId && !memberIds.has(person.user_id) && person.user_id.length <= nativeIdLimit;
  /** @type {{ term: string, people: Map<string, PersonRecord>, loading: boolean } | null} */
  let lookup = null;

  const results = element('div', { hidden: true });
  const contacts = [...workspace.contacts.values()].filter(eligible);
  const listed = new Set(contacts.map((person) => person.user_id));
  const add = /** @type {HTMLButtonElement} */ (element('button', { type: 'submit', class: 'primary', disabled: true }, t('addMember')));

  const query = /** @type {HTMLInputElement} */ (element('input', {
    name: 'query', type: 'search', required: true, minlength: 2, maxlength: queryLimit, placeholder: t('searchPlaceholder'),
    on: {
      input: () => {
        lookup = null;
        results.replaceChildren();
        results.hidden = true;
        add.disabled = !chosenValue();
      },
    },
  }));
  const searchForm = form(
    () => {
      const term = query.value.trim().slice(0, queryLimit);
      if (term.length < 2 || !searchForm.isConnected || !active() || surface.busy) return;
      lookup = { term, people: new Map(), loading: false };
      loadPage(lookup, '');
    },
    element('label', { class: 'field' }, element('span', {}, t('groupFindMember')), query),
    element('button', { type: 'submit' }, t('search')),
  );
  searchForm.classList.add('group-member-search');

  /**
   * @param {{ term: string, people: Map<string, PersonRecord>, loading: boolean }} state
   * @param {string} cursor
   */
  const loadPage = async (state, cursor) => {
    if (lookup !== state || state.loading) return;
    state.loading = true;
    const checked = chosenValue();
    results.hidden = false;
    results.replaceChildren(status(t('loading'), false, true));
    try {
      const page = await workspace.findPeople(state.term, cursor, () => lookup === state && active());
      if (!page || lookup !== state) return;
      for (const person of page.people) if (eligible(person)) state.people.set(person.user_id, person);
      const found = [...state.people.values()];
      const more = page.cursor && page.cursor !== cursor;
      const choices = found.map((person) => memberChoice(person, fallback, false));
      for (const choice of choices) {
        const input = /** @type {HTMLInputElement} */ (choice.querySelector('input'));
        if (input.value === checked) input.checked = true;
      }
      results.replaceChildren(
        found.length > 0 || more
          ? element('fieldset', { class: 'member-list' }, element('legend', {}, t('groupSearchResults')), choices)
          : status(t('searchEmpty'), false, true),
        ...(more ? [button(t('moreResults'), () => loadPage(state, page.cursor), { class: 'list-more' })] : []),
      );
    } catch (error) {
      if (lookup === state) results.replaceChildren(status(t(errorKey(error)), true));
    } finally {
      state.loading = false;
      add.disabled = !chosenValue();
    }
  };

  const addForm = form(
    () => {
      const chosen = chosenValue();
      if (!chosen || !active() || surface.busy) return;
      const found = lookup?.people.get(chosen);
      if (!found && !listed.has(chosen)) return;
      if (!found && !workspace.contacts.has(chosen)) {
        refresh('conflict', chosen);
        return;
      }
      workspace.performDialog(surface, async (scope) => {
        try {
          await workspace.request('group_member_add', { params: { group_id: current.chat_id }, body: { user_id: chosen } }, scope);
        } catch (error) {
          if (statusOf(error) === 409) return void refresh('conflict', chosen);
          if (statusOf(error) === 403 || statusOf(error) === 404) return void refresh('denied', chosen);
          throw error;
        }
        if (found) workspace.rememberPerson(found);
        refresh('added', chosen);
      }, { closeOnSuccess: false });
    },
    results,
    contacts.length > 0 ? groupContactPicker(workspace, contacts, false) : status(t('noEligibleContacts'), false, true),
    add,
  );
  addForm.addEventListener('change', () => {
    add.disabled = !chosenValue();
  });
  function chosenValue() {
    const checked = /** @type {HTMLInputElement | null} */ (addForm?.querySelector('input[name="member"]:checked'));
    return checked ? checked.value : '';
  }
  return element('div', {}, searchForm, addForm);
}

/**
 * @param {WorkspaceApi} workspace
 * @param {ConversationRecord} chat
 * @param {DialogSurface} surface
 * @param {HTMLElement} content
 */
export function appendConversationActions(workspace, chat, surface, content) {
  const { t } = workspace;
  const direct = chat.type === 'direct';
  const owned = chat.owner_user_id !== '' && chat.owner_user_id === workspace.accountId;
  if (!direct && !owned) {
    content.append(element('p', { class: 'safe-wrap' }, chat.description || workspace.chatName(chat)));
    return;
  }
  const channel = chat.type === 'channel';
  /** @type {Record<string, string>} */
  let params = { group_id: chat.chat_id };
  if (direct) params = { chat_id: chat.chat_id };
  else if (channel) params = { channel_id: chat.chat_id };
  const actions = element('div', { class: 'inline-actions' });
  if (owned && !direct) {
    actions.append(
      button(t('editDetails'), () => {
        surface.close();
        editConversation(workspace, channel ? 'channel' : 'group', chat);
      }),
    );
    if (chat.lifecycle_state !== 'closed') {
      actions.append(
        button(t('closeChat'), () => {
          surface.close();
          workspace.confirm('closeChatPrompt', 'closeChat', async (scope) => {
            await workspace.request(channel ? 'channel_close' : 'group_close', { params }, scope);
            workspace.markClosed(workspace.chats.get(chat.chat_id) ?? chat);
            workspace.renderApp();
          });
        }),
      );
    }
  }
  const label = direct ? 'hideChat' : 'removeChat';
  actions.append(
    button(t(label), () => {
      surface.close();
      workspace.confirm('removeChatPrompt', label, async (scope) => {
        let operation = 'group_remove';
        if (direct) operation = 'direct_hide';
        else if (channel) operation = 'channel_remove';
        await workspace.request(operation, { params }, scope);
        workspace.removeChat(chat.chat_id);
        workspace.renderApp();
      });
    }, { class: 'danger' }),
  );
  content.append(actions);
}
