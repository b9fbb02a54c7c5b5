// Builds the conversation pane from the state of the thread and its workspace: header, in-chat search,
// the message list with day labels, the unread boundary and search hits, the bubbles, and the composer.
// A pure builder: every render draws the whole pane, every text (message bodies included) enters as
// text, and the buttons call the thread's and the workspace's operations. The pane, its header, search
// bar, message list, composer, their fields and buttons carry keys, so a render of the same chat keeps
// them attached (with what the browser holds in them: a caret, a selection, an undo history, an input
// method's composition, a scroll offset, a pressed button) and the shell puts only new and changed rows
// into them; unchanged bubbles are kept as they are. What a render replaces gets focus, caret and
// scroll back from the shell through the data-focus and data-scroll hooks set here.

import { button, element, icon, kept, status } from './dom.js';
import { dateLabel, receiptCaption } from './model.js';
import { editorHeight, fitEditor, pasteWatch, removeFile } from './composer.js';

/** @typedef {import('../../types/contract').ConversationRecord} ConversationRecord */
/** @typedef {import('../../types/contract').MessageRecord} MessageRecord */
/** @typedef {import('../../types/contract').MessageReference} MessageReference */
/** @typedef {import('../../types/contract').Translate} Translate */
/** @typedef {import('./thread.js').Thread} Thread */
/** @typedef {import('./thread.js').MessageWindow} MessageWindow */

/** @type {Intl.DateTimeFormatOptions} */
const dayFormat = { day: 'numeric', month: 'long', year: 'numeric' };
/** @type {Intl.DateTimeFormatOptions} */
const timeFormat = { hour: '2-digit', minute: '2-digit' };
const bodyLimit = 12000;
const receiptMarks = { sent: '✓', delivered: '✓✓', read: '✓✓' };

/** @param {Translate} t */
function renderEmpty(t) {
  return element(
    'section',
    { class: 'conversation', 'aria-label': t('chats') },
    element('div', { class: 'workspace-empty' }, icon('chats'), element('h2', {}, t('emptyTitle')), element('p', {}, t('emptyHint'))),
  );
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {MessageWindow} state
 * @param {string} name
 */
function renderHeader(thread, chat, state, name) {
  const workspace = thread.workspace;
  const { t } = workspace;
  const group = chat.type === 'group';
  const tools = [];
  if (chat.type !== 'secret') {
    tools.push(
      button(t('findInChat'), () => thread.setSearch(chat, '', !state.finding), {
        key: 'search',
        class: 'icon-button',
        'aria-pressed': state.finding ? 'true' : 'false',
        caption: icon('search'),
      }),
    );
  }
  if (group) tools.push(button(t('members'), () => thread.showPersonOrDetails(chat), { key: 'details', class: 'group-members-button' }));
  else tools.push(button(t('more'), () => thread.showPersonOrDetails(chat), { key: 'details', class: 'icon-button', caption: '⋯' }));
  return element(
    'header',
    { class: group ? 'conversation-head group-conversation-head' : 'conversation-head', key: 'head' },
    button(
      t('back'),
      () => {
        thread.cancelRecording();
        workspace.mobileDetail = false;
        workspace.renderApp();
      },
      { key: 'back', class: 'icon-button mobile-back', caption: '‹' },
    ),
    workspace.renderChatAvatar(chat),
    element(
      'div',
      { class: 'conversation-title' },
      element('h1', { class: 'ellipsize' }, name),
      element('p', { class: 'ellipsize muted' }, chat.description || t(chat.type)),
    ),
    element('div', { class: 'conversation-tools', key: 'tools' }, tools),
  );
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {MessageWindow} state
 */
function renderSearch(thread, chat, state) {
  const { t } = thread.workspace;
  const input = element('input', {
    key: 'query',
    type: 'search',
    'data-focus': 'thread-search',
    'aria-label': t('findInChat'),
    placeholder: t('findInChat'),
    maxlength: 254,
    value: state.search,
    on: { input: (/** @type {Event} */ event) => thread.setSearch(chat, /** @type {HTMLInputElement} */ (event.currentTarget).value) },
  });
  return element(
    'div',
    { class: 'thread-search', key: 'search' },
    element('div', { class: 'search-wrap', key: 'field' }, icon('search'), input),
    button(t('cancel'), () => thread.setSearch(chat, '', false), { key: 'cancel' }),
  );
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {MessageReference} reference
 * @param {string} label
 */
function renderReference(thread, chat, reference, label) {
  const { t } = thread.workspace;
  return button(t('messageJump'), () => thread.jumpTo(thread.listed(chat), reference), {
    key: label,
    class: 'quote',
    caption: [element('b', {}, t(label)), reference.body_preview ? element('span', {}, reference.body_preview) : null],
  });
}

// A bubble is drawn again only when its message record or what it shows of the chat and the window
// changed; otherwise the element of the last render stays in the list where it is. Most renders of a
// busy chat change a few messages of the 240 held. A chat record replaced by one that differs only in
// what bubbles do not show (its read position, its unread count) keeps them: their buttons act on the
// chat's present record, which they look up when pressed. A bubble drawn again while it is on the page
// keeps its element too: the drawing carries the message's key and is merged into it, so its buttons
// stay (a press held on one lands) and that element is the one kept for later renders.
/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {MessageWindow} state
 * @param {MessageRecord} message
 * @param {boolean} searching
 * @returns {Node}
 */
function renderBubble(thread, chat, state, message, searching) {
  const workspace = thread.workspace;
  const mine = message.sender_user_id === workspace.accountId;
  const context = [
    chat.chat_id,
    chat.type,
    chat.lifecycle_state,
    workspace.app.locale,
    state.highlight === message.message_id,
    searching,
    mine ? receiptCaption(state.participants, workspace.accountId, message.sequence) : '',
    !mine && (chat.type === 'group' || chat.type === 'channel') ? workspace.personName(message.sender_user_id) : '',
  ].join('|');
  const drawn = thread.bubbles.get(message);
  if (drawn && drawn.state === state && drawn.context === context) return kept(drawn.node);
  const node = drawBubble(thread, chat, state, message, searching);
  thread.bubbles.set(message, { state, context, node: shownBubble(thread, chat, message) ?? node });
  return node;
}

// The bubble of `message` in the chat's list on the page, which this drawing of the list is merged
// into; null when the list does not show it.
/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {MessageRecord} message
 * @returns {HTMLElement | null}
 */
function shownBubble(thread, chat, message) {
  const shown = thread.workspace.app.root.ownerDocument.getElementById(`desktop-message-${message.message_id}`);
  return shown?.closest('.thread')?.getAttribute('data-scroll') === `thread-${chat.chat_id}` ? shown : null;
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {MessageWindow} state
 * @param {MessageRecord} message
 * @param {boolean} searching
 */
function drawBubble(thread, chat, state, message, searching) {
  const workspace = thread.workspace;
  const { t } = workspace;
  const mine = message.sender_user_id === workspace.accountId;
  const classes = ['bubble'];
  if (mine) classes.push('mine');
  if (state.highlight === message.message_id) classes.push('highlighted');
  const caption = message.deleted ? t('removedMessage') : message.secret ? t('secretMessage') : message.body;
  const meta = [];
  if (message.edit_version > 0 && !message.deleted) meta.push(element('span', {}, t('editedMessage')));
  const time = dateLabel(message.created_at, workspace.app.locale, timeFormat);
  if (time) meta.push(element('time', { datetime: message.created_at }, time));
  if (mine) {
    const receipt = receiptCaption(state.participants, workspace.accountId, message.sequence);
    meta.push(element('span', { class: 'receipt', title: t(receipt), 'aria-label': t(receipt) }, receiptMarks[receipt]));
  }
  if (searching && message.body) meta.push(button(t('messageJump'), () => thread.jumpTo(thread.listed(chat), message), { key: 'jump', caption: '↪' }));
  if (!message.deleted && !message.secret && chat.lifecycle_state !== 'unverified') {
    meta.push(button(t('more'), () => thread.showMessageActions(thread.listed(chat), message), { key: 'more', caption: '⋯' }));
  }
  return element(
    'article',
    {
      key: message.message_id,
      id: `desktop-message-${message.message_id}`,
      class: classes.join(' '),
      'data-overflow': '',
      'data-message-sequence': String(message.sequence),
    },
    !mine && (chat.type === 'group' || chat.type === 'channel')
      ? element('div', { class: 'bubble-author', key: 'author' }, workspace.personName(message.sender_user_id))
      : null,
    message.reply_to ? renderReference(thread, chat, message.reply_to, 'replyTo') : null,
    message.forwarded_from ? renderReference(thread, chat, message.forwarded_from, 'forwarding') : null,
    caption ? element('p', { class: message.deleted ? 'bubble-body muted' : 'bubble-body clamped', key: 'body' }, caption) : null,
    message.body
      ? button(t('readFull'), () => thread.showFull(message), { key: 'read-full', class: 'read-full', 'data-overflow-button': '', hidden: true })
      : null,
    message.attachments.map((attachment, index) => {
      const voice = attachment.kind === 'voice';
      return element(
        'div',
        { class: 'attachment', key: `attachment-${index}` },
        button(t(voice ? 'voice' : 'openFile'), () => thread.showAttachment(thread.listed(chat), attachment), {
          key: 'open',
          caption: [icon(voice ? 'mic' : 'attach'), t(voice ? 'voice' : 'attachment')],
        }),
      );
    }),
    element('div', { class: 'bubble-meta', key: 'meta' }, meta),
  );
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {MessageWindow} state
 */
function renderMessages(thread, chat, state) {
  const workspace = thread.workspace;
  const { t } = workspace;
  const term = state.finding ? state.search.trim().toLowerCase() : '';
  const listed = term ? state.messages.filter((message) => !message.deleted && message.body.toLowerCase().includes(term)) : state.messages;
  // Hits add jump buttons for messages not listed here; a hit for a message held as deleted is stale.
  const held = new Map(state.messages.map((message) => [message.message_id, message]));
  const shownIds = new Set(listed.map((message) => message.message_id));
  const hits = state.finding ? state.searchHits.filter((hit) => !shownIds.has(hit.message_id) && !held.get(hit.message_id)?.deleted) : [];

  const inner = [];
  if (state.loaded && !state.end && state.before > 1) {
    inner.push(
      button(t(state.finding ? 'searchOlder' : 'loadOlder'), () => thread.load(chat, state, true), {
        key: 'older',
        class: 'list-more',
        disabled: state.loading,
      }),
    );
  }
  for (const hit of hits) {
    inner.push(
      button(t('messageJump'), () => thread.jumpTo(chat, { ...hit, reauthorize: true }), {
        key: `hit-${hit.message_id}`,
        class: 'search-hit',
        caption: hit.snippet || t('messageJump'),
      }),
    );
  }
  if (term && state.searchMore) {
    inner.push(button(t('moreResults'), () => thread.searchMessages(chat, state, true), { key: 'more-hits', class: 'list-more', disabled: state.searchBusy }));
  }

  const locale = workspace.app.locale;
  let day = '';
  let boundary = term !== '' || !(chat.unread_count > 0);
  for (const message of listed) {
    const label = dateLabel(message.created_at, locale, dayFormat);
    if (label && label !== day) {
      day = label;
      inner.push(element('div', { class: 'thread-day', key: `day-${label}` }, label));
    }
    if (!boundary && message.sender_user_id !== workspace.accountId && !message.deleted && message.sequence > chat.read_sequence) {
      boundary = true;
      inner.push(element('div', { class: 'unread-boundary', key: 'unread' }, t('unread')));
    }
    inner.push(renderBubble(thread, chat, state, message, state.finding));
  }

  if (listed.length === 0 && hits.length === 0) {
    let text;
    if (state.searchBusy) text = 'loading';
    else if (term) text = 'noMatches';
    else if (state.loaded) text = 'noMessages';
    else text = state.error || 'loading';
    inner.push(
      element(
        'div',
        { class: 'list-message', key: 'empty' },
        status(t(text), Boolean(state.error), true),
        state.error && !state.loaded ? button(t('retry'), () => thread.refresh(chat), { key: 'retry' }) : null,
      ),
    );
  }
  if (!state.current) inner.push(button(t('latestMessages'), () => thread.refresh(chat), { key: 'latest', class: 'list-more' }));

  // The listener reads the list it is called on: a later render keeps this element and gives it that
  // render's listener.
  return element(
    'div',
    {
      class: 'thread',
      key: chat.chat_id,
      role: 'region',
      'aria-label': t('inConversations'),
      'data-scroll': `thread-${chat.chat_id}`,
      'data-searching': state.finding ? 'true' : 'false',
      on: { scroll: (/** @type {Event} */ event) => thread.syncReceipts(chat, state, /** @type {HTMLElement} */ (event.currentTarget)) },
    },
    element('div', { class: state.finding ? 'thread-inner finding' : 'thread-inner', key: 'messages' }, inner),
  );
}

/**
 * @param {Translate} t
 * @param {string} key
 * @param {string} text
 * @param {string} label
 * @param {() => void} cancel
 * @param {boolean} disabled
 */
function contextLine(t, key, text, label, cancel, disabled) {
  return element(
    'div',
    { class: 'composer-context', key },
    element('span', { class: 'ellipsize' }, text),
    button(t(label), cancel, { key: 'cancel', caption: '×', disabled }),
  );
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 */
function renderComposer(thread, chat) {
  const workspace = thread.workspace;
  const { t } = workspace;
  const draft = thread.draft(chat.chat_id);
  if (!thread.canCompose(chat, draft)) {
    const key = chat.lifecycle_state === 'closed' ? 'closedChat' : chat.lifecycle_state === 'unverified' ? 'unverifiedConversation' : 'channelReadOnly';
    return element('footer', { class: 'thread-footer', key: 'composer' }, status(t(key), false, true));
  }
  const recording = Boolean(draft.recording);
  const busy = draft.sending || recording;
  const channel = chat.type === 'channel';
  const sendCaption = draft.editing ? 'save' : channel ? (draft.reply ? 'publishReply' : 'publish') : 'send';

  const lines = [];
  /** @type {[import('./composer.js').DraftContext, string][]} */
  const contexts = [
    ['reply', 'replyTo'],
    ['forward', 'forwarding'],
    ['editing', 'editing'],
  ];
  for (const [key, label] of contexts) {
    const item = draft[key];
    if (!item) continue;
    lines.push(contextLine(t, key, `${t(label)} · ${item.body || t('attachment')}`, 'cancel', () => thread.clearDraftContext(draft, key), draft.sending));
  }
  draft.attachments.forEach((attachment, index) => {
    const name = attachment.kind === 'voice' ? t('voice') : attachment.name;
    lines.push(contextLine(t, `file-${index}`, name, 'removeFile', () => removeFile(thread, draft, index), draft.sending));
  });
  if (draft.error) lines.push(status(t(draft.error), true, true));
  if (draft.cut) lines.push(status(t('pasteCut'), false, true));
  if (recording) {
    lines.push(
      element(
        'div',
        { class: 'composer-context', key: 'recording' },
        status(t('recording'), false, true),
        button(t('cancel'), () => {
          thread.cancelRecording();
          workspace.renderApp();
        }, { key: 'cancel' }),
      ),
    );
  }
  const input = thread.chooser(chat, draft);

  const paste = pasteWatch(thread, draft);
  const editor = element('textarea', {
    key: 'editor',
    rows: 1,
    maxlength: bodyLimit,
    'aria-label': t('message'),
    placeholder: t('message'),
    'data-focus': 'composer',
    disabled: busy,
    value: draft.body,
    on: {
      input: (/** @type {Event} */ event) => {
        const field = /** @type {HTMLTextAreaElement} */ (event.currentTarget);
        thread.updateDraft(draft, { body: field.value });
        fitEditor(field, draft);
        paste.input(event);
      },
      paste: paste.paste,
      keydown: (/** @type {KeyboardEvent} */ event) => {
        if (event.key !== 'Enter' || event.shiftKey || event.isComposing || draft.sending || draft.recording) return;
        event.preventDefault();
        thread.send(chat, draft);
      },
    },
  });
  const height = editorHeight(draft);
  if (height) editor.style.height = height;

  // The file chooser has no key: each render puts in the one whose change this render's draft takes,
  // and the attach button opens that one.
  return element(
    'footer',
    { class: 'thread-footer', key: 'composer' },
    lines,
    input,
    element(
      'div',
      { class: 'composer', key: 'row' },
      button(t('chooseFile'), () => input.click(), { key: 'attach', class: 'icon-button', caption: icon('attach'), disabled: busy || Boolean(draft.editing) }),
      editor,
      button(
        t(recording ? 'stopRecording' : 'startRecording'),
        (event) => {
          if (event.isTrusted) thread.toggleRecording(chat, draft);
        },
        {
          key: 'mic',
          class: 'icon-button',
          caption: icon('mic'),
          disabled: draft.sending || Boolean(draft.editing),
          'aria-pressed': recording ? 'true' : 'false',
        },
      ),
      button(t(draft.sending ? 'sending' : sendCaption), () => thread.send(chat, draft), {
        key: 'send',
        class: 'primary send-button',
        disabled: busy,
        caption: [icon('send', '➤'), t(sendCaption)],
      }),
    ),
  );
}

/**
 * The conversation pane of the chat, or the empty pane when there is none.
 * @param {Thread} thread
 * @param {ConversationRecord | undefined} chat
 * @returns {HTMLElement}
 */
export function renderConversation(thread, chat) {
  const workspace = thread.workspace;
  const { t } = workspace;
  if (!chat) return renderEmpty(t);
  const state = thread.state(chat.chat_id);
  const name = workspace.chatName(chat);
  return element(
    'section',
    { class: 'conversation', key: chat.chat_id, 'aria-label': name, 'data-testid': 'desktop-conversation' },
    renderHeader(thread, chat, state, name),
    state.finding ? renderSearch(thread, chat, state) : null,
    state.error ? status(t(state.error), true, true) : null,
    renderMessages(thread, chat, state),
    chat.type === 'secret'
      ? element('footer', { class: 'thread-footer', key: 'composer' }, status(t('secretReadOnly'), false, true))
      : renderComposer(thread, chat),
  );
}
