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

export const pendingLimit = 256;
export const retryDelay = 1400;
export const refreshDelay = 260;
// At or below this window width the workspace shows one pane at a time.
export const onePaneWidth = 690;

const messageEvents = new Set(['message.created', 'message.updated', 'message.deleted', 'receipt.updated']);

// The page-wide queue of realtime_start, native_set_context and realtime_stop. Owned by this module for
// the life of the page and shared by every workspace; only serialized() extends it.
let commandQueue = Promise.resolve();

// Runs `execute` after everything queued before it. The returned promise carries its outcome; a failure
// reaches the caller but never stops the queue.
export function serialized(execute) {
  const run = commandQueue.then(() => execute());
  commandQueue = run.then(
    () => undefined,
    () => undefined,
  );
  return run;
}

function isObject(value) {
  return value !== null && typeof value === 'object';
}

// Registers a frame handler with the host and hands `read` every message in index order. Frames may
// arrive out of order; at most `pendingLimit` of them are held. Answers null when the host offers no
// channels.
export function channel(read) {
  const reader = { pending: new Map(), next: 0, last: -1, closed: false, id: null };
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

  const handle = (frame) => {
    if (reader.closed || !isObject(frame)) return;
    const index = frame.index;
    if (!Number.isSafeInteger(index) || index < reader.next || index >= reader.next + pendingLimit) return;
    // Nothing numbered at or after the closing frame belongs to the channel.
    if (reader.last >= 0 && index >= reader.last) return;
    if (frame.end === true) reader.last = index;
    else reader.pending.set(index, frame.message);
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
export function desktopContext(workspace, width = globalThis.innerWidth) {
  const chat = workspace.selected;
  const shown = Boolean(chat) && workspace.tab !== 'settings' && (workspace.mobileDetail === true || width > onePaneWidth);
  const active = shown ? chat.chat_id : null;
  const draft = active ? workspace.thread?.drafts?.get(active) : undefined;
  return {
    active_chat_id: active,
    voice_allowed: Boolean(active && draft && workspace.thread.canCompose(chat, draft)),
    notifications_enabled: workspace.settings?.notifications === true,
    dialog_open: (workspace.dialogs?.size ?? 0) > 0,
  };
}

export class RealtimeConnection {
  constructor(workspace) {
    this.workspace = workspace;
    this.epoch = 0;
    this.order = 0;
    this.connected = false;
    this.ipc = null;
    this.retry = null;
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
      clearTimeout(this.retry);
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

  retryReconcile(epoch) {
    clearTimeout(this.retry);
    this.retry = setTimeout(() => {
      this.retry = null;
      this.reconcile(epoch);
    }, retryDelay);
  }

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
    clearTimeout(this.retry);
    clearTimeout(this.refreshTimer);
    this.retry = null;
    this.refreshTimer = null;
    this.ipc?.close();
    this.ipc = null;
    serialized(() => desktopInvoke('realtime_stop')).catch(() => undefined);
  }
}
