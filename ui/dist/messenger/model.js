// @ts-check
// The page's gate for data from the service. Every person, conversation and message the page keeps is
// rebuilt here from raw JSON: only listed fields survive, each converted to its type and cut to its
// length, identifiers are checked, and labels that would expose an e-mail address, a telephone number
// or an internal identifier are dropped. Also the few rules several views share. Pure: no state, no
// DOM, no native calls; no builder throws for a value of the wrong type.

export const MAX_CACHED_MESSAGES = 240;

const identifierPattern = /^[A-Za-z0-9_-]{1,180}$/;
const phoneLike = /^\+?[\d\s()-]{7,}$/;
const internalId = /^(usr|msg|dch|cht|grp|chn|sec)_[A-Za-z0-9_-]+$/i;
const hexKey = /^[0-9a-fA-F-]{32,40}$/;
const conversationTypes = new Set(['direct', 'secret', 'group', 'channel']);
const attachmentKinds = new Set(['file', 'photo', 'voice', 'video']);
const publishingRoles = new Set(['admin', 'owner', 'publisher']);
const neverDeleted = '0001-01-01T00:00:00Z';
const resetTokenPattern = /^[A-Za-z0-9._~-]{16,512}$/;

function isObject(value) {
  return value !== null && typeof value === 'object';
}

// Reads one member of anything; primitives and null have none.
function get(value, key) {
  return isObject(value) ? value[key] : undefined;
}

function present(value) {
  return value !== undefined && value !== null;
}

export function safeText(value, limit = 400) {
  return typeof value === 'string' ? value.trim().slice(0, limit) : '';
}

export function identifier(value) {
  const text = safeText(value, 200);
  return identifierPattern.test(text) ? text : '';
}

export function sequence(value) {
  return Number.isSafeInteger(value) && value >= 0 ? value + 0 : 0;
}

export function rows(value, key) {
  if (Array.isArray(value)) return value;
  const member = get(value, key);
  return Array.isArray(member) ? member : [];
}

function safeLabel(value) {
  const text = safeText(value, 96);
  if (!text || text.includes('@') || phoneLike.test(text) || internalId.test(text) || hexKey.test(text)) return '';
  return text;
}

export function publicName(record, fallback) {
  for (const key of ['display_name', 'name', 'nickname']) {
    const label = safeLabel(get(record, key));
    if (label) return label;
  }
  return fallback;
}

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

export function personRecord(value) {
  return personFields(value, get(value, 'user_id'));
}

// A public profile is always filed under the id the page asked for.
export function publicProfileRecord(value, userId) {
  return isObject(value) ? personFields(value, userId) : null;
}

// Elements that are not objects carry nothing usable and are skipped.
function objectRows(value) {
  return Array.isArray(value) ? value.filter(isObject) : [];
}

export function conversationRecord(value) {
  const rawId = [get(value, 'chat_id'), get(value, 'channel_id'), get(value, 'group_id')].find(present);
  const chatId = identifier(rawId);
  if (!chatId) return null;
  const rawType = present(get(value, 'type')) ? get(value, 'type') : get(value, 'kind');
  if (!conversationTypes.has(rawType)) return null;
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
          .map((entry) => ({ media_id: identifier(entry.media_id), kind: attachmentKinds.has(entry.kind) ? entry.kind : 'file' }))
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

function timeOf(text) {
  const time = Date.parse(text);
  return Number.isNaN(time) ? 0 : time;
}

// Whether an incoming copy of a message replaces the one held: a deletion is never undone, a lower
// edit version never replaces a higher one, and equal versions go to the later (or equal) update.
function supersedes(incoming, held) {
  if (!held || incoming.deleted) return true;
  if (held.deleted) return false;
  if (incoming.edit_version !== held.edit_version) return incoming.edit_version > held.edit_version;
  return timeOf(incoming.updated_at) >= timeOf(held.updated_at);
}

export function mergeMessages(current, incoming, keep = 'latest') {
  const held = new Map();
  for (const record of Array.isArray(current) ? current : []) {
    if (isObject(record)) held.set(record.message_id, record);
  }
  for (const record of Array.isArray(incoming) ? incoming : []) {
    if (isObject(record) && supersedes(record, held.get(record.message_id))) held.set(record.message_id, record);
  }
  const sorted = [...held.values()].sort((a, b) => a.sequence - b.sequence || a.message_id.localeCompare(b.message_id));
  return keep === 'older' ? sorted.slice(0, MAX_CACHED_MESSAGES) : sorted.slice(-MAX_CACHED_MESSAGES);
}

export function peerID(conversation, accountId) {
  if (!isObject(conversation)) return '';
  if (conversation.participant_a_user_id === accountId) return conversation.participant_b_user_id ?? '';
  if (conversation.participant_b_user_id === accountId) return conversation.participant_a_user_id ?? '';
  const other = objectRows(conversation.memberships).find((entry) => entry.user_id && entry.user_id !== accountId);
  return other ? other.user_id : '';
}

export function canWrite(conversation, accountId) {
  if (!isObject(conversation) || conversation.type === 'secret') return false;
  if (['closed', 'removed', 'unverified'].includes(conversation.lifecycle_state)) return false;
  if (conversation.type !== 'channel') return true;
  if (!accountId) return false;
  if (conversation.owner_user_id === accountId) return true;
  return objectRows(conversation.memberships).some((entry) => entry.user_id === accountId && publishingRoles.has(entry.role));
}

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
const formatters = new Map();

function formatter(locale, options) {
  const key = `${locale}|${JSON.stringify(options ?? {})}`;
  let made = formatters.get(key);
  if (!made) {
    made = new Intl.DateTimeFormat(locale, options);
    formatters.set(key, made);
  }
  return made;
}

export function dateLabel(raw, locale, options) {
  if (!(typeof raw === 'string' && raw) && !Number.isFinite(raw)) return '';
  const date = new Date(raw);
  if (Number.isNaN(date.getTime())) return '';
  try {
    return formatter(locale === 'en' ? 'en-GB' : 'ru-RU', options).format(date);
  } catch {
    return '';
  }
}

// What the user pasted into the recovery form: the token parameter of an https link's fragment, or a
// bare token. Any other link gives nothing.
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

export function clientId(prefix) {
  const random = globalThis.crypto;
  if (typeof random?.randomUUID === 'function') return `${prefix}${random.randomUUID().replaceAll('-', '')}`;
  const bytes = random.getRandomValues(new Uint8Array(16));
  return `${prefix}${Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('')}`;
}
