// The page's end of the realtime link, one per workspace. It registers an event channel with the host,
// starts and stops the native realtime task, reads the messages the task writes in the channel's frame
// order, keeps only those of its own realm and account, keeps the epoch and the event order, answers
// every new epoch with a full refresh followed by realtime_ready, applies events to the conversation
// list and the open message windows, opens the message of a clicked notification, and sends the
// desktop context whenever it changes.
//
// realtime_start, native_set_context and realtime_stop always travel through one page-wide queue, so
// the context never reaches the host before its realtime_start, and a disposed workspace's
// realtime_stop always precedes its successor's realtime_start. realtime_ready is not queued.
//
// Nothing here throws into the host's frame delivery: a bad frame or message is dropped silently.

import { desktopInvoke, hostCallback } from '../messenger/bridge.js';
import { identifier, sequence } from '../messenger/model.js';

/** @typedef {import('../../types/contract').WorkspaceApi} WorkspaceApi */
/** @typedef {import('../../types/contract').DesktopContext} DesktopContext */

/**
 * A registered event channel: `argument` names it to the host, `close` unregisters it.
 * @typedef {{ close: () => void, argument: string }} Channel
 */

// The reorder window of a channel (the name says what it bounds: the frames held pending): how far
// ahead of the next expected index a frame may arrive and be held until the frames before it come. A
// frame beyond it is dropped.
export const pendingLimit = 256;
export const retryDelay = 1400;
export const refreshDelay = 260;
// At or below this window width the workspace shows one pane at a time. The same breakpoint as the
// style sheet's one-pane layout (messenger.css, `@media (max-width: 690px)`): change both together.
export const onePaneWidth = 690;

/** @type {ReadonlySet<unknown>} */
const messageEvents = new Set(['message.created', 'message.updated', 'message.deleted', 'receipt.updated']);

// The page-wide queue of realtime_start, native_set_context and realtime_stop. Owned by this module for
// the life of the page and shared by every workspace; only serialized() extends it.
/** @type {Promise<unknown>} */
let commandQueue = Promise.resolve();

// Runs `execute` after everything queued before it. The returned promise carries its outcome; a failure
// reaches the caller but never stops the queue.
/**
 * @template T
 * @param {() => T | PromiseLike<T>} execute
 * @returns {Promise<T>}
 */
export function serialized(execute) {
  const run = commandQueue.then(() => execute());
  commandQueue = run.then(
    () => undefined,
    () => undefined,
  );
  return run;
}

/**
 * @param {unknown} value
 * @returns {value is Record<string, unknown>}
 */
function isObject(value) {
  return value !== null && typeof value === 'object';
}

// Registers a frame handler with the host and hands `read` every message in index order. Frames may
// arrive out of order; only those inside the reorder window (`pendingLimit` indices from the next
// expected one) are held. Answers null when the host offers no channels.
/**
 * @param {(message: unknown) => void} read
 * @returns {Channel | null}
 */
export function channel(read) {
  /** @type {{ pending: Map<number, unknown>, next: number, last: number, closed: boolean, id: number | null }} */
  const reader = { pending: new Map(), next: 0, last: -1, closed: false, id: null };
  /** @type {{ id: number, release: () => void } | null} */
  let callback = null;

  const close = () => {
    if (reader.closed) return;
    reader.closed = true;
    reader.pending.clear();
    try {
      callback?.release();
    } catch {
      // The host has already forgotten it.
    }
  };

  /** @param {unknown} frame */
  const handle = (frame) => {
    if (reader.closed || !isObject(frame)) return;
    const index = frame.index;
    if (typeof index !== 'number' || !Number.isSafeInteger(index)) return;
    if (index < reader.next || index >= reader.next + pendingLimit) return;
    // Nothing numbered at or after the closing frame belongs to the channel.
    if (reader.last >= 0 && index >= reader.last) return;
    if (frame.end === true) {
      reader.last = index;
    } else if (index === reader.next) {
      // The usual case, a frame in order: handed on at once, without a stay in `pending`.
      reader.next += 1;
      try {
        read(frame.message);
      } catch {
        // One faulty message must not stop the delivery of those behind it.
      }
    } else {
      reader.pending.set(index, frame.message);
    }
    while (!reader.closed && reader.pending.has(reader.next)) {
      const message = reader.pending.get(reader.next);
      reader.pending.delete(reader.next);
      reader.next += 1;
      try {
        read(message);
      } catch {
        // One faulty message must not stop the delivery of those behind it.
      }
    }
    if (reader.next === reader.last) close();
  };

  callback = hostCallback(handle);
  if (!callback) return null;
  reader.id = callback.id;
  return { close, argument: `__CHANNEL__:${reader.id}` };
}

// The desktop context the native side uses for notifications and the microphone, derived from the
// workspace each time it is asked for, with exactly these keys in this order.
/**
 * @param {WorkspaceApi} workspace
 * @param {number} [width] the window's width in CSS pixels
 * @returns {DesktopContext}
 */
export function desktopContext(workspace, width = globalThis.innerWidth) {
  const chat = workspace.selected;
  const shown = Boolean(chat) && workspace.tab !== 'settings' && (workspace.mobileDetail === true || width > onePaneWidth);
  const active = shown && chat ? chat.chat_id : null;
  const draft = active ? workspace.thread?.drafts?.get(active) : undefined;
  return {
    active_chat_id: active,
    voice_allowed: Boolean(active && chat && draft && workspace.thread.canCompose(chat, draft)),
    notifications_enabled: workspace.settings?.notifications === true,
    dialog_open: (workspace.dialogs?.size ?? 0) > 0,
  };
}

export class RealtimeConnection {
  /** @param {WorkspaceApi} workspace */
  constructor(workspace) {
    this.workspace = workspace;
    this.epoch = 0;
    this.order = 0;
    this.connected = false;
    /** @type {Channel | null} */
    this.ipc = null;
    /** @type {ReturnType<typeof setTimeout> | null} */
    this.retry = null;
    /** @type {ReturnType<typeof setTimeout> | null} */
    this.refreshTimer = null;
    this.lastContext = '';
  }

  // Registers the channel and starts the native task, in the page-wide queue.
  start() {
    const workspace = this.workspace;
    return serialized(async () => {
      if (!workspace.current || this.ipc) return;
      const ipc = channel((message) => this.receive(message));
      if (!ipc) return;
      this.ipc = ipc;
      try {
        await desktopInvoke('realtime_start', { onEvent: ipc.argument });
      } catch {
        ipc.close();
        if (this.ipc === ipc) this.ipc = null;
        return;
      }
      this.context();
    }).catch(() => undefined);
  }

  /** @param {unknown} message a message the host wrote in the channel */
  receive(message) {
    const workspace = this.workspace;
    if (!workspace.current || !isObject(message)) return;
    if (message.realm !== workspace.realm || message.account_id !== workspace.accountId) return;
    if (message.kind === 'status') {
      this.connected = message.state === 'connected';
      if (message.state === 'signed_out') workspace.app.closeWorkspace('sessionEnded');
      return;
    }
    const epoch = sequence(message.epoch);
    if (epoch === 0 || epoch < this.epoch) return;
    if (message.kind === 'reconcile') {
      if (epoch === this.epoch) return;
      this.epoch = epoch;
      this.order = 0;
      this.connected = false;
      clearTimeout(this.retry ?? undefined);
      this.retry = null;
      workspace.revalidateMembership();
      this.reconcile(epoch);
      return;
    }
    if (epoch !== this.epoch) return;
    if (message.kind === 'event') {
      const order = sequence(message.order);
      if (order === 0 || order <= this.order) return;
      this.order = order;
      this.onEvent(message.event);
      return;
    }
    if (message.kind === 'notification_open') this.openNotification(message);
  }

  // Reloads everything for a new epoch and confirms it; retried every 1400 ms until the host takes the
  // confirmation, refuses the epoch as stale, a newer epoch arrives or the workspace closes.
  /** @param {number} epoch */
  async reconcile(epoch) {
    const workspace = this.workspace;
    const live = () => workspace.current && this.epoch === epoch;
    if (!live()) return;
    let complete = false;
    try {
      complete = await workspace.refresh(false);
    } catch {
      complete = false;
    }
    if (!live()) return;
    if (complete !== true) {
      this.retryReconcile(epoch);
      return;
    }
    try {
      await desktopInvoke('realtime_ready', { epoch });
    } catch (error) {
      if (error?.code !== 'realtime_scope_changed' && live()) this.retryReconcile(epoch);
    }
  }

  /** @param {number} epoch */
  retryReconcile(epoch) {
    clearTimeout(this.retry ?? undefined);
    this.retry = setTimeout(() => {
      this.retry = null;
      this.reconcile(epoch);
    }, retryDelay);
  }

  /** @param {unknown} event */
  onEvent(event) {
    if (!isObject(event)) return;
    const workspace = this.workspace;
    const chatId = identifier(event.chat_id);
    if (!chatId) return;
    const chat = workspace.chats.get(chatId);
    const type = event.type;
    if (type === 'conversation.removed') {
      workspace.removeChat(chatId);
      workspace.renderApp();
    } else if (type === 'conversation.closed') {
      if (chat) workspace.markClosed(chat);
      workspace.renderApp();
    } else if (messageEvents.has(type)) {
      if (chat) workspace.thread.applyRealtime(chat, event);
    } else {
      return;
    }
    this.scheduleRefresh();
  }

  // One periodic refresh 260 ms after the first event of a burst; events meanwhile share it.
  scheduleRefresh() {
    if (this.refreshTimer !== null) return;
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      if (this.workspace.current) this.workspace.refresh(true);
    }, refreshDelay);
  }

  /** @param {Record<string, unknown>} message */
  async openNotification(message) {
    const workspace = this.workspace;
    const chatId = identifier(message.chat_id);
    const messageId = identifier(message.message_id);
    const around = sequence(message.around_sequence);
    if (!chatId || !messageId || around === 0) return;
    const epoch = this.epoch;
    try {
      await workspace.refresh(false);
    } catch {
      // Whatever the list holds now decides.
    }
    if (!workspace.current || this.epoch !== epoch) return;
    const chat = workspace.chats.get(chatId);
    if (!chat || chat.type === 'secret') return;
    workspace.selectChat(chat);
    const shown = workspace.chats.get(chatId) ?? chat;
    workspace.thread.jumpTo(shown, { chat_id: chatId, message_id: messageId, sequence: around, reauthorize: true });
  }

  // Sends the desktop context when its JSON text changed since the last one sent or queued.
  context() {
    const workspace = this.workspace;
    if (!this.ipc || !workspace.current) return;
    const context = desktopContext(workspace);
    const text = JSON.stringify(context);
    if (text === this.lastContext) return;
    this.lastContext = text;
    serialized(async () => {
      if (!workspace.current) return;
      await desktopInvoke('native_set_context', { context });
    }).catch(() => {
      // Sent again at the next request. A newer context queued behind this one reaches the host anyway.
      if (this.lastContext === text) this.lastContext = '';
    });
  }

  stop() {
    clearTimeout(this.retry ?? undefined);
    clearTimeout(this.refreshTimer ?? undefined);
    this.retry = null;
    this.refreshTimer = null;
    this.ipc?.close();
    this.ipc = null;
    serialized(() => desktopInvoke('realtime_stop')).catch(() => undefined);
  }
}
