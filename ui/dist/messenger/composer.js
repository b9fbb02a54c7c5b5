// The composing half of the conversation thread: drafts per chat, who may write, replies, forwards and
// edits, file attachments, sending with an idempotency key, deleting own messages, the actions dialog of
// a message, viewing and saving received attachments, and voice notes through the native microphone
// commands. Each function takes the Thread it works for; nothing runs at import.
//
// A draft keeps its idempotency key and its uploaded assets across failed sends, so resending an
// unchanged draft repeats the same request and uploads nothing twice; any change of the draft clears
// the key. Once the gateway has accepted a message its draft is gone, whatever happened meanwhile.

import { GatewayFailure, desktopInvoke, errorKey } from './bridge.js';
import { button, element, status } from './dom.js';
import { canWrite, clientId, identifier, messageRecord, peerID } from './model.js';
import { acceptFiles, cleanFilename, decodeMedia, inspectFile, uploadMedia } from '../integrations/media.js';

/** @typedef {import('../../types/contract').ConversationRecord} ConversationRecord */
/** @typedef {import('../../types/contract').MessageRecord} MessageRecord */
/** @typedef {import('../../types/contract').WorkspaceApi} WorkspaceApi */
/** @typedef {import('../../types/contract').DialogSurface} DialogSurface */
/** @typedef {import('../../types/contract').GatewayOptions} GatewayOptions */
/** @typedef {import('./thread.js').Thread} Thread */
/** @typedef {import('../integrations/media.js').StagedFile} StagedFile */
/** @typedef {import('../integrations/media.js').UploadedAsset} UploadedAsset */
/** @typedef {MessageRecord['attachments'][number]} MessageAttachment */

/**
 * A chat's unsent composition. `key` is the idempotency key of the send in progress or last failed
 * (empty after any change); `recording` the id of the armed microphone recording, if any.
 * @typedef {object} ComposerDraft
 * @property {string} body
 * @property {StagedFile[]} attachments
 * @property {MessageRecord | null} reply
 * @property {MessageRecord | null} forward
 * @property {MessageRecord | null} editing
 * @property {boolean} sending
 * @property {string} key
 * @property {string} error
 * @property {string} recording
 * @property {boolean} cut a paste did not fit the editor's limit and its end was left out
 */

/** @typedef {'reply' | 'forward' | 'editing'} DraftContext */

export const maxAttachments = 8;
export const longestClip = 120000;
/** @type {ReadonlySet<string>} */
const closedStates = new Set(['closed', 'removed', 'unverified']);

// Extensions the native save accepts, by content type; a name without one is refused there.
const savedExtensions = new Map([
  ['image/jpeg', 'jpg'],
  ['image/png', 'png'],
  ['image/webp', 'webp'],
  ['image/gif', 'gif'],
  ['video/mp4', 'mp4'],
  ['video/webm', 'webm'],
  ['audio/wav', 'wav'],
  ['audio/x-wav', 'wav'],
  ['audio/wave', 'wav'],
  ['audio/mpeg', 'mp3'],
  ['audio/ogg', 'ogg'],
  ['audio/webm', 'webm'],
  ['audio/mp4', 'mp4'],
  ['application/pdf', 'pdf'],
  ['text/plain', 'txt'],
  ['text/csv', 'csv'],
  ['application/zip', 'zip'],
]);
/** @type {Record<string, [string, string]>} */
const unnamed = { voice: ['voice', 'wav'], photo: ['photo', 'jpg'], video: ['video', 'mp4'], file: ['attachment', ''] };

// The name an attachment is saved under when the service gives none: a stem for its kind and the
// extension of its content type (or the usual one of its kind).
/**
 * @param {string} kind
 * @param {unknown} contentType
 * @returns {string}
 */
export function fallbackFilename(kind, contentType) {
  const [stem, usual] = unnamed[kind] ?? unnamed.file;
  const type = typeof contentType === 'string' ? contentType.split(';')[0].trim().toLowerCase() : '';
  const extension = savedExtensions.get(type) ?? usual;
  return extension ? `${stem}.${extension}` : stem;
}

/** @returns {ComposerDraft} */
export function newDraft() {
  return { body: '', attachments: [], reply: null, forward: null, editing: null, sending: false, key: '', error: '', recording: '', cut: false };
}

// The editor takes at most its maxlength of text and drops the end of a longer paste without a word.
// Each paste is compared with what the editor holds once it has taken it, and the draft notes whether
// text was left out, so the composer can say so. A later paste that fits, or an emptied editor, clears
// the note. The editor's listeners for that: they read the editor from the event, as a drawing hands
// them to the editor it keeps (see dom.js updateChildren).
/**
 * @param {Thread} thread
 * @param {ComposerDraft} draft
 * @returns {{ paste: (event: ClipboardEvent) => void, input: (event: Event) => void }}
 */
export function pasteWatch(thread, draft) {
  /** @param {boolean} cut */
  const note = (cut) => {
    if (draft.cut === cut) return;
    draft.cut = cut;
    thread.workspace.renderApp();
  };
  return {
    paste: (event) => {
      const editor = /** @type {HTMLTextAreaElement} */ (event.currentTarget);
      // A text area holds line breaks as one character each, whatever the pasted text used.
      const pasted = (event.clipboardData?.getData('text/plain') ?? '').replace(/\r\n?/g, '\n');
      const kept = editor.value.length - Math.abs(editor.selectionEnd - editor.selectionStart);
      const whole = kept + pasted.length;
      // The editor inserts the text after this event; a task queued now runs once it has.
      setTimeout(() => note(editor.value.length < whole), 0);
    },
    input: (event) => {
      if (draft.cut && /** @type {HTMLTextAreaElement} */ (event.currentTarget).value === '') note(false);
    },
  };
}

// Workaround for WebKitGTK 2.50, which neither applies the stylesheet's `field-sizing: content` nor
// accepts it in CSS.supports, so that its editor would stay one line high. Where the browser lacks it,
// the editor is given the height its text needs, up to the stylesheet's maximum (beyond it the text
// scrolls), from one measurement each time its text changes; a drawing checks that height against the
// text and width it was measured for. A drawing sets every attribute of the kept editor, its inline
// style among them, so the composer's drawing carries the height measured for the draft's text. Goes
// once the WebKitGTK the program runs on sizes fields by their content.
/** @type {WeakMap<ComposerDraft, { body: string, width: number, height: string }>} */
const editorHeights = new WeakMap();

function sizedByContent() {
  return globalThis.CSS?.supports?.('field-sizing', 'content') !== false;
}

/**
 * Gives the editor the height its text needs where the browser does not size it by its content.
 * @param {HTMLTextAreaElement} editor
 * @param {ComposerDraft} draft
 */
export function fitEditor(editor, draft) {
  if (sizedByContent()) return;
  editor.style.height = '';
  // Every reading is of the one layout the cleared height asks for; a scroll bar does not change the
  // box's width.
  const width = editor.offsetWidth;
  const height = `${editor.scrollHeight + editor.offsetHeight - editor.clientHeight}px`;
  editor.style.height = height;
  editorHeights.set(draft, { body: editor.value, width, height });
}

/**
 * Fits the editor after a drawing, unless it has the height measured for its text at its width.
 * @param {HTMLTextAreaElement} editor
 * @param {ComposerDraft} draft
 */
export function refitEditor(editor, draft) {
  if (sizedByContent()) return;
  const fitted = editorHeights.get(draft);
  if (fitted && fitted.body === editor.value && fitted.width === editor.offsetWidth && fitted.height === editor.style.height) return;
  fitEditor(editor, draft);
}

/**
 * The height measured for the draft's text, for the drawing of its editor; empty when there is none.
 * @param {ComposerDraft} draft
 */
export function editorHeight(draft) {
  const fitted = editorHeights.get(draft);
  return fitted && fitted.body === draft.body ? fitted.height : '';
}

/** @param {ConversationRecord | null | undefined} chat */
function openChannel(chat) {
  return chat?.type === 'channel' && !closedStates.has(chat.lifecycle_state);
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord | null | undefined} chat
 * @param {ComposerDraft | undefined} draft
 * @returns {boolean}
 */
export function canCompose(thread, chat, draft) {
  if (canWrite(chat, thread.workspace.accountId)) return true;
  // Any reader of an open channel may comment on a post.
  return openChannel(chat) && Boolean(draft?.reply);
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord | null | undefined} chat
 * @param {MessageRecord | null | undefined} item
 * @returns {boolean}
 */
export function canReply(thread, chat, item) {
  if (!item || item.deleted || item.secret) return false;
  if (chat?.type === 'channel') return openChannel(chat);
  return canWrite(chat, thread.workspace.accountId);
}

// Every change of a draft makes the next send a new request.
/**
 * @param {ComposerDraft} draft
 * @param {Partial<ComposerDraft>} changes
 */
export function updateDraft(draft, changes) {
  Object.assign(draft, changes, { key: '', error: '' });
}

/** @param {ComposerDraft} draft */
function hasContent(draft) {
  return Boolean(draft.body || draft.attachments.length > 0 || draft.reply || draft.forward);
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {MessageRecord} item
 * @param {DraftContext} kind
 */
export function prepareDraft(thread, chat, item, kind) {
  const workspace = thread.workspace;
  const draft = thread.draft(chat.chat_id);
  if (draft.sending || !['reply', 'forward', 'editing'].includes(kind)) return;
  if (kind === 'editing' && hasContent(draft)) {
    const surface = workspace.dialog(workspace.t('edit'));
    surface.body.append(status(workspace.t('draftExists'), true));
    return;
  }
  updateDraft(draft, kind === 'editing' ? { editing: item, body: item.body } : { [kind]: item });
  workspace.renderApp();
  thread.focusComposer();
}

/**
 * @param {Thread} thread
 * @param {ComposerDraft} draft
 * @param {DraftContext} key
 */
export function clearDraftContext(thread, draft, key) {
  if (!['reply', 'forward', 'editing'].includes(key)) return;
  updateDraft(draft, key === 'editing' ? { editing: null, body: '' } : { [key]: null });
  thread.workspace.renderApp();
}

/**
 * @param {ComposerDraft} draft
 * @param {unknown} file
 * @returns {boolean}
 */
export function addFile(draft, file) {
  const record = inspectFile(file);
  if (!record || draft.attachments.length >= maxAttachments) {
    draft.error = 'fileRejected';
    return false;
  }
  updateDraft(draft, { attachments: [...draft.attachments, record] });
  return true;
}

/**
 * @param {Thread} thread
 * @param {ComposerDraft} draft
 * @param {number} index
 */
export function removeFile(thread, draft, index) {
  if (draft.sending) return;
  updateDraft(draft, { attachments: draft.attachments.filter((_, position) => position !== index) });
  thread.workspace.renderApp();
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {ComposerDraft} draft
 * @returns {HTMLInputElement}
 */
export function chooser(thread, chat, draft) {
  const workspace = thread.workspace;
  const input = element('input', { type: 'file', accept: acceptFiles, class: 'visually-hidden', tabindex: '-1', 'aria-hidden': 'true' });
  input.addEventListener('change', () => {
    const file = input.files?.[0];
    const chatId = chat.chat_id;
    const present = workspace.chats.get(chatId);
    if (file && workspace.current && thread.chatId === chatId && thread.drafts.get(chatId) === draft && thread.canCompose(present, draft)) {
      thread.addFile(draft, file);
      workspace.renderApp();
    }
    // Cleared every time, so that the same file can be chosen again.
    input.value = '';
  });
  return input;
}

// The chat's present record for a send: the list's, or during a revalidation (which empties the list
// until it is read again) the selection the revalidation keeps.
/**
 * @param {WorkspaceApi} workspace
 * @param {string} chatId
 * @returns {ConversationRecord | null}
 */
function presentRecord(workspace, chatId) {
  const listed = workspace.chats.get(chatId);
  if (listed) return listed;
  const pending = workspace.pendingSelection;
  return pending?.chat_id === chatId ? pending : null;
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {ComposerDraft} draft
 */
export async function send(thread, chat, draft) {
  const workspace = thread.workspace;
  // While the microphone is arming its answer is still to land on this draft; an accepted send would
  // delete the draft under it and leave the recording armed with nothing showing it. So nothing is
  // sent until that command has answered (and then the armed recording refuses sending).
  if (!workspace.current || !thread.canCompose(chat, draft) || draft.sending || draft.recording || thread.voicePending) return;
  if (!draft.body.trim() && draft.attachments.length === 0 && !draft.forward) return;
  const chatId = chat.chat_id;
  const relevant = () => {
    const record = presentRecord(workspace, chatId);
    if (!workspace.current || thread.drafts.get(chatId) !== draft || !record || !thread.canCompose(record, draft)) {
      throw new GatewayFailure('forbidden');
    }
  };
  if (!draft.key) draft.key = clientId('desktop_');
  draft.sending = true;
  draft.error = '';
  workspace.renderApp();
  try {
    relevant();
    /** @type {UploadedAsset[]} */
    const assets = [];
    for (const attachment of draft.attachments) {
      relevant();
      if (!attachment.asset) attachment.asset = await uploadMedia((operation, options) => workspace.request(operation, options), attachment, relevant);
      assets.push(attachment.asset);
    }
    relevant();
    // A change of the window while the message is on its way, other than new messages after what it
    // holds, may concern this very message (an edit from another device): it is then read back with the
    // newest page instead of being put in as the reply has it.
    const shown = thread.windows.get(chatId);
    const revision = shown?.revision;
    const reply = await sendBody(thread, chat, draft, assets);

    // Accepted: the draft goes now, so that it can never be sent a second time.
    if (thread.drafts.get(chatId) === draft) thread.drafts.delete(chatId);
    const listed = workspace.chats.get(chatId);
    if (!workspace.current || !listed) return;
    const state = thread.state(chatId);
    const record = messageRecord(reply, listed);
    // The window the message went out with, or one made since, that nothing but new messages changed.
    const untouched = state === shown ? state.revision === revision : shown === undefined && state.revision === 0;
    state.revision += 1;
    const held = state.current && untouched && thread.holdOwn(state, record);
    if (thread.chatId === chatId) {
      // A new message after messages this page has not seen yet comes with the newest page.
      if (!state.current || (!held && !draft.editing)) await thread.load(listed, state);
      workspace.renderApp();
      thread.focusComposer();
    }
    Promise.resolve(workspace.loadChats?.()).catch(() => undefined);
  } catch (error) {
    draft.error = errorKey(error);
  } finally {
    draft.sending = false;
    workspace.renderApp();
  }
}

// Chooses the operation: an edit, a channel post or comment, or a message with its reply and forward.
/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {ComposerDraft} draft
 * @param {UploadedAsset[]} attachments
 * @returns {Promise<any>} the gateway's reply
 */
export function sendBody(thread, chat, draft, attachments) {
  /**
   * @param {string} operation
   * @param {GatewayOptions} options
   */
  const request = (operation, options) => thread.workspace.request(operation, options);
  if (draft.editing) {
    return request('message_edit', { params: { chat_id: chat.chat_id, message_id: draft.editing.message_id }, body: { body: draft.body } });
  }
  /** @type {Record<string, unknown>} */
  const body = { body: draft.body, idempotency_key: draft.key, attachments };
  if (chat.type === 'channel') {
    if (draft.reply) {
      const root = draft.reply.root_post_id || draft.reply.message_id;
      return request('channel_comment', { params: { channel_id: chat.chat_id, message_id: root }, body });
    }
    return request('channel_post', { params: { channel_id: chat.chat_id }, body });
  }
  if (draft.reply) body.reply_to_message_id = draft.reply.message_id;
  if (draft.forward) {
    body.forward_from_chat_id = draft.forward.chat_id;
    body.forward_from_message_id = draft.forward.message_id;
  }
  return request('message_send', { params: { chat_id: chat.chat_id }, body });
}

/**
 * @param {MessageRecord} item
 * @returns {MessageRecord}
 */
function deletedCopy(item) {
  return { ...item, deleted: true, body: '', attachments: [], reply_to: null, forwarded_from: null };
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {MessageRecord} item
 */
async function removeMessage(thread, chat, item) {
  const workspace = thread.workspace;
  const reply = await workspace.request('message_delete', { params: { chat_id: chat.chat_id, message_id: item.message_id } });
  const listed = workspace.chats.get(chat.chat_id);
  const state = thread.windows.get(chat.chat_id);
  if (!workspace.current || !listed || !state) return;
  const returned = messageRecord(reply, listed);
  const record = returned && returned.message_id === item.message_id && returned.deleted ? returned : deletedCopy(item);
  if (record.sequence === 0) record.sequence = item.sequence;
  state.revision += 1;
  thread.holdOwn(state, record);
  workspace.renderApp();
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {MessageRecord} item
 */
export function showMessageActions(thread, chat, item) {
  const workspace = thread.workspace;
  const { t } = workspace;
  const listed = workspace.chats.get(chat.chat_id);
  if (!listed || listed.lifecycle_state === 'unverified') return;
  const surface = workspace.dialog(t('message'));
  const own = item.sender_user_id === workspace.accountId;
  /** @type {HTMLButtonElement[]} */
  const actions = [];
  /**
   * @param {string} key
   * @param {() => unknown} action
   */
  const act = (key, action, attributes = {}) =>
    actions.push(
      button(
        t(key),
        () => {
          surface.close();
          action();
        },
        attributes,
      ),
    );
  if (thread.canReply(listed, item)) act('reply', () => thread.prepareDraft(listed, item, 'reply'));
  act('forward', () => thread.showForward(item));
  if (own && canWrite(listed, workspace.accountId)) act('edit', () => thread.prepareDraft(listed, item, 'editing'));
  if (own) {
    act('remove', () => workspace.confirm('removeMessagePrompt', 'remove', () => removeMessage(thread, listed, item)), { class: 'danger' });
  }
  surface.body.append(element('div', { class: 'choice-list' }, actions));
}

/**
 * @param {Thread} thread
 * @param {MessageRecord} item
 */
export function showForward(thread, item) {
  const workspace = thread.workspace;
  const { t } = workspace;
  const surface = workspace.dialog(t('chooseTarget'));
  const candidates = workspace.sortedChats().filter((chat) => chat.type !== 'channel' && canWrite(chat, workspace.accountId));
  if (candidates.length === 0) {
    surface.body.append(status(t('noChats'), false, true));
    return;
  }
  const choices = candidates.map((chat) =>
    button(
      workspace.chatName(chat),
      () => {
        surface.close();
        workspace.selectChat(chat);
        thread.prepareDraft(workspace.chats.get(chat.chat_id) ?? chat, item, 'forward');
      },
      { class: 'ellipsize' },
    ),
  );
  surface.body.append(element('div', { class: 'choice-list' }, choices));
}

/**
 * @param {Thread} thread
 * @param {MessageRecord} item
 */
export function showFull(thread, item) {
  const workspace = thread.workspace;
  const surface = workspace.dialog(workspace.t('message'));
  surface.body.append(element('p', { class: 'full-message' }, item.body));
}

/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 */
export async function showPersonOrDetails(thread, chat) {
  const workspace = thread.workspace;
  let people;
  let administration;
  try {
    [people, administration] = await Promise.all([import('./people-dialogs.js'), import('./administration.js')]);
  } catch {
    return;
  }
  if (!workspace.current) return;
  const peer = chat.type === 'direct' ? workspace.person(peerID(chat, workspace.accountId)) : undefined;
  if (peer) people.showPerson(workspace, peer);
  else administration.showConversationOptions(workspace, chat);
}

/** @type {Partial<Record<string, string>>} */
const mediaPrefix = { photo: 'image/', video: 'video/', voice: 'audio/' };
/** @type {Partial<Record<string, 'img' | 'video' | 'audio'>>} */
const mediaTag = { photo: 'img', video: 'video', voice: 'audio' };

/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {MessageAttachment} attachment
 */
export async function showAttachment(thread, chat, attachment) {
  const workspace = thread.workspace;
  const { t } = workspace;
  const kind = attachment.kind;
  const surface = workspace.dialog(t(kind === 'voice' ? 'voice' : 'attachment'));
  const loading = status(t('loading'), false, true);
  surface.body.append(loading);
  let url = '';
  surface.dialog.addEventListener(
    'close',
    () => {
      if (url) URL.revokeObjectURL(url);
      url = '';
    },
    { once: true },
  );
  const open = () => surface.dialog.open && surface.dialog.isConnected;
  const params = { asset_id: attachment.media_id };
  const query = { conversation_id: chat.chat_id, purpose: 'message_attachment' };
  try {
    const metadata = await workspace.request('media_metadata', { params, query });
    if (!open()) return;
    const given = cleanFilename(metadata?.filename, '');
    const hint = typeof metadata?.mime_type === 'string' ? metadata.mime_type : metadata?.content_type;
    // The name saved under; an unnamed attachment takes the extension of the content once it is known.
    const naming = { name: given || fallbackFilename(kind, hint) };
    const title = element('b', { class: 'ellipsize' }, naming.name);
    const save = button(t('downloadFile'), () => thread.saveAttachment(surface, chat, attachment, naming.name), { class: 'primary' });
    surface.body.replaceChildren(title, save);
    if (!Object.hasOwn(mediaTag, kind)) return;
    const tag = /** @type {'img' | 'video' | 'audio'} */ (mediaTag[kind]);

    const payload = await workspace.request(kind === 'photo' ? 'media_preview' : 'media_fetch', { params, query });
    if (!open()) return;
    const blob = decodeMedia(payload);
    if (!blob.type.startsWith(/** @type {string} */ (mediaPrefix[kind]))) throw new Error('File rejected');
    if (!given) {
      naming.name = fallbackFilename(kind, blob.type);
      title.textContent = naming.name;
    }
    url = URL.createObjectURL(blob);
    const media = element(tag, { class: 'dialog-media', src: url, alt: naming.name });
    if (kind !== 'photo') {
      const player = /** @type {HTMLMediaElement} */ (media);
      player.controls = true;
      player.preload = 'metadata';
    }
    surface.body.prepend(media);
  } catch (error) {
    if (!workspace.current || !open()) return;
    loading.remove();
    surface.body.append(status(t(errorKey(error, 'fileUnavailable')), true));
  }
}

/**
 * @param {Thread} thread
 * @param {DialogSurface} surface
 * @param {ConversationRecord} chat
 * @param {MessageAttachment} attachment
 * @param {string} filename
 */
export async function saveAttachment(thread, surface, chat, attachment, filename) {
  const workspace = thread.workspace;
  const { t } = workspace;
  if (surface.saving) return;
  surface.saving = true;
  const open = () => surface.dialog.open && surface.dialog.isConnected;
  showFailure(surface, '');
  try {
    workspace.assertCurrent();
    const reply = await desktopInvoke('save_attachment', {
      attachment: { asset_id: attachment.media_id, conversation_id: chat.chat_id, filename },
    });
    if (!workspace.current || !open()) return;
    const saveId = identifier(reply?.save_id);
    if (!saveId) throw new GatewayFailure('invalid_asset');
    const saved = cleanFilename(reply?.filename, filename);
    const openFile = button(
      t('openFile'),
      async () => {
        showFailure(surface, '');
        try {
          await desktopInvoke('open_saved_attachment', { saveId });
        } catch {
          if (workspace.current && open()) showFailure(surface, t('fileUnavailable'));
        }
      },
      {},
    );
    surface.body.append(element('div', { class: 'inline-actions' }, element('span', { class: 'ellipsize' }, saved), openFile));
  } catch (error) {
    if (workspace.current && open()) showFailure(surface, t(errorKey(error, 'fileUnavailable')));
  } finally {
    surface.saving = false;
  }
}

// The attachment dialog shows how its latest save or open went: an attempt takes away the failure of
// the one before, and one that fails shows its own.
/**
 * @param {DialogSurface} surface
 * @param {string} text the failure, or '' for none
 */
function showFailure(surface, text) {
  for (const line of surface.body.querySelectorAll('.status.error')) line.remove();
  if (text) surface.body.append(status(text, true));
}

/** @param {string} recordingId */
export function disarm(recordingId) {
  if (!recordingId) return;
  desktopInvoke('microphone_disarm', { recordingId }).catch(() => undefined);
}

// The voice note of a microphone_stop reply: a WAV clip of 1 to 120000 ms with at least one byte.
/**
 * @param {any} reply the host's reply
 * @returns {StagedFile}
 */
export function voiceClip(reply) {
  const unavailable = () => new GatewayFailure('microphone_unavailable');
  const duration = reply?.duration_millis;
  if (!Number.isInteger(duration) || duration < 1 || duration > longestClip) throw unavailable();
  let blob;
  try {
    blob = decodeMedia(reply);
  } catch {
    throw unavailable();
  }
  if (blob.type !== 'audio/wav' || blob.size === 0) throw unavailable();
  return { blob, kind: 'voice', mime: 'audio/wav', name: 'voice', metadata: { duration_millis: duration, codec: 'opus' } };
}

// Arms the microphone for the shown chat, or stops the armed recording and adds its clip to the draft.
// A cancellation meanwhile (another chat, blur, dispose) makes the toggle irrelevant: it then changes
// nothing and releases whatever it armed or stopped.
/**
 * @param {Thread} thread
 * @param {ConversationRecord} chat
 * @param {ComposerDraft} draft
 */
export async function toggleRecording(thread, chat, draft) {
  const workspace = thread.workspace;
  const revision = thread.voiceRevision;
  const chatId = chat.chat_id;
  const relevant = () => workspace.current && thread.voiceRevision === revision && thread.chatId === chatId && thread.drafts.get(chatId) === draft;
  if (thread.voicePending || !relevant() || !thread.canCompose(chat, draft) || draft.attachments.length >= maxAttachments) return;
  thread.voicePending = true;
  let armed = '';
  let touched = draft.recording;
  try {
    if (draft.recording) {
      const reply = await desktopInvoke('microphone_stop', { recordingId: draft.recording });
      const clip = voiceClip(reply);
      if (relevant()) updateDraft(draft, { attachments: [...draft.attachments, clip] });
    } else {
      const reply = await desktopInvoke('microphone_arm', { chatId });
      armed = identifier(reply?.recording_id);
      if (!armed) throw new GatewayFailure('microphone_unavailable');
      touched = armed;
    }
  } catch {
    if (relevant()) draft.error = 'microphoneUnavailable';
  } finally {
    draft.recording = armed && relevant() ? armed : '';
    thread.voicePending = false;
    if (!draft.recording) disarm(touched);
    workspace.renderApp();
  }
}
