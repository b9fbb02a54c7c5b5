// @ts-check
// Group and channel administration: creating and editing groups and channels, the contact pickers, a
// group's roster with its member picker (contacts and a people search), and closing, removing or
// hiding a conversation. Works on the workspace it is given: its request, its dialogs and its list
// operations.

/** @typedef {import('../../types/contract').WorkspaceApi} WorkspaceApi */
/** @typedef {import('../../types/contract').ConversationRecord} ConversationRecord */
/** @typedef {import('../../types/contract').PersonRecord} PersonRecord */
/** @typedef {import('../../types/contract').DialogSurface} DialogSurface */
/** @typedef {import('./navigator.js').Navigable} Navigable */

import { GatewayFailure, errorKey } from './bridge.js';
import { button, element, form, status } from './dom.js';
import { clientId, conversationRecord, identifier, personRecord, publicName } from './model.js';

export const contactPageSize = 25;
export const profileBatchSize = 3;
const channelPublisherLimit = 100;
const nativeIdLimit = 128;
const queryLimit = 254;

/** @param {unknown} error */
function statusOf(error) {
  return error instanceof GatewayFailure ? error.status : 0;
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
    null,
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
    null,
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
    null,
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
