// @ts-check
// The page's gate for data from the service. Every person, conversation and message the page keeps is
// rebuilt here from raw JSON: only listed fields survive, each converted to its type and cut to its
// length, identifiers are checked, and labels that would expose an e-mail address, a telephone number
// or an internal identifier are dropped. Also the few rules several views share. Pure: no state, no
// DOM, no native calls; no builder throws for a value of the wrong type.

/** @typedef {import('../../types/contract').PersonRecord} PersonRecord */
/** @typedef {import('../../types/contract').ConversationRecord} ConversationRecord */
/** @typedef {import('../../types/contract').ConversationType} ConversationType */
/** @typedef {import('../../types/contract').MessageRecord} MessageRecord */
/** @typedef {import('../../types/contract').MessageReference} MessageReference */
/** @typedef {MessageRecord['attachments'][number]['kind']} AttachmentKind */

export const MAX_CACHED_MESSAGES = 240;

const identifierPattern = /^[A-Za-z0-9_-]{1,180}$/;
const phoneLike = /^\+?[\d\s()-]{7,}$/;
const internalId = /^(usr|msg|dch|cht|grp|chn|sec)_[A-Za-z0-9_-]+$/i;
const hexKey = /^[0-9a-fA-F-]{32,40}$/;
/** @type {ReadonlySet<unknown>} */
const conversationTypes = new Set(['direct', 'secret', 'group', 'channel']);
/** @type {ReadonlySet<unknown>} */
const attachmentKinds = new Set(['file', 'photo', 'voice', 'video']);
/** @type {ReadonlySet<unknown>} */
const publishingRoles = new Set(['admin', 'owner', 'publisher']);
const neverDeleted = '0001-01-01T00:00:00Z';
const resetTokenPattern = /^[A-Za-z0-9._~-]{16,512}$/;

/**
 * @param {unknown} value
 * @returns {value is Record<string, unknown>}
 */
function isObject(value) {
  return value !== null && typeof value === 'object';
}

// isObject for a value already typed as a record or nothing, keeping its type.
/**
 * @template {object} T
 * @param {T | null | undefined} value
 * @returns {value is T}
 */
function isHeld(value) {
  return value !== null && typeof value === 'object';
}

// Reads one member of anything; primitives and null have none.
/**
 * @param {unknown} value
 * @param {string} key
 * @returns {unknown}
 */
function get(value, key) {
  return isObject(value) ? value[key] : undefined;
}

/** @param {unknown} value */
function present(value) {
  return value !== undefined && value !== null;
}

/**
 * @param {unknown} value
 * @returns {string}
 */
export function safeText(value, limit = 400) {
  return typeof value === 'string' ? value.trim().slice(0, limit) : '';
}

/**
 * @param {unknown} value
 * @returns {string}
 */
export function identifier(value) {
  const text = safeText(value, 200);
  return identifierPattern.test(text) ? text : '';
}

/**
 * @param {unknown} value
 * @returns {number}
 */
export function sequence(value) {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? value + 0 : 0;
}

/**
 * The rows of a reply: the reply itself when it is an array, else its array member `key`.
 * @param {unknown} value
 * @param {string} key
 * @returns {unknown[]}
 */
export function rows(value, key) {
  if (Array.isArray(value)) return value;
  const member = get(value, key);
  return Array.isArray(member) ? member : [];
}

/**
 * @param {unknown} value
 * @returns {string}
 */
function safeLabel(value) {
  const text = safeText(value, 96);
  if (!text || text.includes('@') || phoneLike.test(text) || internalId.test(text) || hexKey.test(text)) return '';
  return text;
}

/**
 * @template F
 * @param {unknown} record
 * @param {F} fallback
 * @returns {string | F}
 */
export function publicName(record, fallback) {
  for (const key of ['display_name', 'name', 'nickname']) {
    const label = safeLabel(get(record, key));
    if (label) return label;
  }
  return fallback;
}

/**
 * @param {unknown} value
 * @param {unknown} userId
 * @returns {PersonRecord | null}
 */
function personFields(value, userId) {
  const id = identifier(userId);
  if (!id) return null;
  const avatarUrl = get(value, 'avatar_url');
  return {
    user_id: id,
    display_name: safeLabel(get(value, 'display_name')),
    nickname: safeLabel(get(value, 'nickname')),
    username: safeLabel(get(value, 'username')),
    status_text: safeText(get(value, 'status_text'), 140),
    has_avatar: typeof avatarUrl === 'string' && avatarUrl.length > 0,
  };
}

/**
 * @param {unknown} value
 * @returns {PersonRecord | null}
 */
export function personRecord(value) {
  return personFields(value, get(value, 'user_id'));
}

// A public profile is always filed under the id the page asked for.
/**
 * @param {unknown} value
 * @param {string} userId
 * @returns {PersonRecord | null}
 */
export function publicProfileRecord(value, userId) {
  return isObject(value) ? personFields(value, userId) : null;
}

// Elements that are not objects carry nothing usable and are skipped.
/**
 * @param {unknown} value
 * @returns {Record<string, unknown>[]}
 */
function objectRows(value) {
  return Array.isArray(value) ? value.filter(isObject) : [];
}

/**
 * @param {unknown} value
 * @returns {value is ConversationType}
 */
function isConversationType(value) {
  return conversationTypes.has(value);
}

/**
 * @param {unknown} value
 * @returns {value is AttachmentKind}
 */
function isAttachmentKind(value) {
  return attachmentKinds.has(value);
}

/**
 * @param {unknown} value
 * @returns {ConversationRecord | null}
 */
export function conversationRecord(value) {
  const rawId = [get(value, 'chat_id'), get(value, 'channel_id'), get(value, 'group_id')].find(present);
  const chatId = identifier(rawId);
  if (!chatId) return null;
  const rawType = present(get(value, 'type')) ? get(value, 'type') : get(value, 'kind');
  if (!isConversationType(rawType)) return null;
  return {
    chat_id: chatId,
    type: rawType,
    name: safeLabel(get(value, 'name')),
    description: safeText(get(value, 'description'), 250),
    owner_user_id: identifier(get(value, 'owner_user_id')),
    participant_a_user_id: identifier(get(value, 'participant_a_user_id')),
    participant_b_user_id: identifier(get(value, 'participant_b_user_id')),
    avatar_asset_id: identifier(get(value, 'avatar_asset_id')),
    latest_sequence: sequence(get(value, 'latest_sequence')),
    read_sequence: sequence(get(value, 'read_sequence')),
    unread_count: sequence(get(value, 'unread_count')),
    updated_at: safeText(get(value, 'updated_at'), 40),
    created_at: safeText(get(value, 'created_at'), 40),
    lifecycle_state: safeText(get(value, 'lifecycle_state'), 24),
    participation: safeText(get(value, 'participation'), 24),
    member_count: sequence(get(value, 'member_count')),
    memberships: objectRows(get(value, 'memberships')).map((entry) => ({
      user_id: identifier(entry.user_id),
      role: safeText(entry.role, 24),
    })),
  };
}

/**
 * @param {unknown} value
 * @returns {MessageReference | null}
 */
function messageReference(value) {
  const messageId = identifier(get(value, 'message_id'));
  if (!messageId) return null;
  return {
    message_id: messageId,
    chat_id: identifier(get(value, 'chat_id')),
    sequence: sequence(get(value, 'sequence')),
    body_preview: safeText(get(value, 'body_preview'), 160),
  };
}

/**
 * A message of the conversation; null when the value is not one or names another chat.
 * @param {unknown} value
 * @param {unknown} conversation
 * @returns {MessageRecord | null}
 */
export function messageRecord(value, conversation) {
  const messageId = identifier(get(value, 'message_id'));
  const chatId = get(conversation, 'chat_id');
  if (!messageId || typeof chatId !== 'string' || !chatId) return null;
  const claimedChat = get(value, 'chat_id');
  if (claimedChat && claimedChat !== chatId) return null;
  const secret = get(conversation, 'type') === 'secret';
  const deletedAt = get(value, 'deleted_at');
  const deleted = get(value, 'deleted') === true || (typeof deletedAt === 'string' && deletedAt !== '' && deletedAt !== neverDeleted);
  const hidden = secret || deleted;
  const body = get(value, 'body');
  return {
    message_id: messageId,
    chat_id: chatId,
    sender_user_id: identifier(get(value, 'sender_user_id')),
    sequence: sequence(get(value, 'sequence')),
    body: !hidden && typeof body === 'string' ? body : '',
    root_post_id: identifier(get(value, 'root_post_id')),
    attachments: hidden
      ? []
      : objectRows(get(value, 'attachments'))
          .map((entry) => ({ media_id: identifier(entry.media_id), kind: isAttachmentKind(entry.kind) ? entry.kind : /** @type {AttachmentKind} */ ('file') }))
          .filter((entry) => entry.media_id),
    reply_to: hidden ? null : messageReference(get(value, 'reply_to')),
    forwarded_from: hidden ? null : messageReference(get(value, 'forwarded_from')),
    created_at: safeText(get(value, 'created_at'), 40),
    updated_at: safeText(get(value, 'updated_at'), 40),
    edit_version: sequence(get(value, 'edit_version')),
    deleted,
    secret,
  };
}

/**
 * @param {string} text
 * @returns {number}
 */
function timeOf(text) {
  const time = Date.parse(text);
  return Number.isNaN(time) ? 0 : time;
}

// Whether an incoming copy of a message replaces the one held: a deletion is never undone, a lower
// edit version never replaces a higher one, and equal versions go to the later (or equal) update.
/**
 * @param {MessageRecord} incoming
 * @param {MessageRecord | undefined} held
 */
function supersedes(incoming, held) {
  if (!held || incoming.deleted) return true;
  if (held.deleted) return false;
  if (incoming.edit_version !== held.edit_version) return incoming.edit_version > held.edit_version;
  return timeOf(incoming.updated_at) >= timeOf(held.updated_at);
}

/**
 * The union of two message lists by id, in sequence order, cut to the cache's length from the end
 * that `keep` names.
 * @param {readonly (MessageRecord | null)[] | null | undefined} current
 * @param {readonly (MessageRecord | null)[] | null | undefined} incoming
 * @param {'latest' | 'older'} [keep]
 * @returns {MessageRecord[]}
 */
export function mergeMessages(current, incoming, keep = 'latest') {
  /** @type {Map<string, MessageRecord>} */
  const held = new Map();
  for (const record of Array.isArray(current) ? current : []) {
    if (isHeld(record)) held.set(record.message_id, record);
  }
  for (const record of Array.isArray(incoming) ? incoming : []) {
    if (isHeld(record) && supersedes(record, held.get(record.message_id))) held.set(record.message_id, record);
  }
  const sorted = [...held.values()].sort((a, b) => a.sequence - b.sequence || a.message_id.localeCompare(b.message_id));
  return keep === 'older' ? sorted.slice(0, MAX_CACHED_MESSAGES) : sorted.slice(-MAX_CACHED_MESSAGES);
}

/**
 * @param {ConversationRecord | null | undefined} conversation
 * @param {string} accountId
 * @returns {string}
 */
export function peerID(conversation, accountId) {
  if (!isHeld(conversation)) return '';
  if (conversation.participant_a_user_id === accountId) return conversation.participant_b_user_id ?? '';
  if (conversation.participant_b_user_id === accountId) return conversation.participant_a_user_id ?? '';
  const other = objectRows(conversation.memberships).find((entry) => entry.user_id && entry.user_id !== accountId);
  return other ? /** @type {string} */ (other.user_id) : '';
}

/**
 * @param {ConversationRecord | null | undefined} conversation
 * @param {string} accountId
 * @returns {boolean}
 */
export function canWrite(conversation, accountId) {
  if (!isHeld(conversation) || conversation.type === 'secret') return false;
  if (['closed', 'removed', 'unverified'].includes(conversation.lifecycle_state)) return false;
  if (conversation.type !== 'channel') return true;
  if (!accountId) return false;
  if (conversation.owner_user_id === accountId) return true;
  return objectRows(conversation.memberships).some((entry) => entry.user_id === accountId && publishingRoles.has(entry.role));
}

/**
 * @param {unknown} participants
 * @param {string} accountId
 * @param {unknown} messageSequence
 * @returns {'sent' | 'delivered' | 'read'}
 */
export function receiptCaption(participants, accountId, messageSequence) {
  const peers = objectRows(participants).filter((entry) => entry.user_id !== accountId);
  if (peers.length === 0) return 'sent';
  const target = sequence(messageSequence);
  if (peers.every((peer) => sequence(peer.read_seq) >= target)) return 'read';
  if (peers.every((peer) => sequence(peer.delivered_seq) >= target)) return 'delivered';
  return 'sent';
}

// Making a date formatter costs far more than using one (milliseconds in some engines), and a
// conversation formats two dates per message, so formatters are kept by locale and options.
/** @type {Map<string, Intl.DateTimeFormat>} */
const formatters = new Map();

/**
 * @param {string} locale
 * @param {Intl.DateTimeFormatOptions | undefined} options
 */
function formatter(locale, options) {
  const key = `${locale}|${JSON.stringify(options ?? {})}`;
  let made = formatters.get(key);
  if (!made) {
    made = new Intl.DateTimeFormat(locale, options);
    formatters.set(key, made);
  }
  return made;
}

/**
 * @param {unknown} raw a date text or a time in milliseconds
 * @param {string} locale
 * @param {Intl.DateTimeFormatOptions} [options]
 * @returns {string}
 */
export function dateLabel(raw, locale, options) {
  if (!(typeof raw === 'string' && raw) && !Number.isFinite(raw)) return '';
  const date = new Date(/** @type {string | number} */ (raw));
  if (Number.isNaN(date.getTime())) return '';
  try {
    return formatter(locale === 'en' ? 'en-GB' : 'ru-RU', options).format(date);
  } catch {
    return '';
  }
}

// What the user pasted into the recovery form: the token parameter of an https link's fragment, or a
// bare token. Any other link gives nothing.
/**
 * @param {unknown} input
 * @returns {string}
 */
export function resetToken(input) {
  const text = typeof input === 'string' ? input.trim() : '';
  let url = null;
  try {
    url = new URL(text);
  } catch {
    url = null;
  }
  if (url) {
    if (url.protocol !== 'https:') return '';
    return new URLSearchParams(url.hash.slice(1)).get('token') ?? '';
  }
  return resetTokenPattern.test(text) ? text : '';
}

/**
 * @param {string} prefix
 * @returns {string}
 */
export function clientId(prefix) {
  const random = globalThis.crypto;
  if (typeof random?.randomUUID === 'function') return `${prefix}${random.randomUUID().replaceAll('-', '')}`;
  const bytes = random.getRandomValues(new Uint8Array(16));
  return `${prefix}${Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('')}`;
}
