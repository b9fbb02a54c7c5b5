// The conversation pane in a real page: a shell (the real DesktopApp, so renders, focus and scroll
// restoration are the shell's own) around a small stand-in workspace that holds chats and renders only
// the pane, with real dialogs. Gateway and native calls go through the real bridge to the scripted host.
//
// installThreadPage runs inside the page (page.evaluate) and leaves window.threadProbe behind.

export async function installThreadPage() {
  const { DesktopApp } = await import('./messenger/app.js');
  const { Thread } = await import('./messenger/thread.js');
  const { GatewayFailure, gateway } = await import('./messenger/bridge.js');
  const { avatar, button, element } = await import('./messenger/dom.js');
  const { conversationRecord } = await import('./messenger/model.js');

  class PaneWorkspace {
    constructor(app, session, realm) {
      Object.assign(this, { app, realm, accountId: session.accountId, persistence: session.persistence });
      Object.assign(this, { disposed: false, chats: new Map(), dialogs: new Set(), feedback: '', mobileDetail: true, tab: 'chats' });
      Object.assign(this, { pendingSelection: null, settings: { notifications: false }, people: new Map(), listLoads: 0 });
      this.thread = new Thread(this);
      this.realtime = { connected: true, context() {}, start() {}, stop() {} };
    }
    get t() {
      return this.app.t;
    }
    get current() {
      return !this.disposed && this.app.workspace === this;
    }
    get selected() {
      return this.chats.get(this.thread.chatId);
    }
    get jumpTarget() {
      return this.thread.jumpTarget;
    }
    get prepending() {
      return this.thread.prepending;
    }
    initialize() {}
    dispose() {
      this.disposed = true;
      this.thread.dispose();
      for (const dialog of [...this.dialogs]) dialog.close();
    }
    refresh() {
      return Promise.resolve(true);
    }
    assertCurrent() {
      if (!this.current) throw new GatewayFailure('workspace_closed');
    }
    async request(operation, options) {
      this.assertCurrent();
      const body = await gateway(operation, options);
      this.assertCurrent();
      return body;
    }
    renderApp() {
      if (!this.current) return;
      this.thread.checkActiveRecording(this.selected);
      this.app.render();
    }
    render() {
      window.__paneRenders = (window.__paneRenders ?? 0) + 1;
      return element(
        'div',
        { class: 'workspace', key: 'workspace', 'data-detail': 'true', 'data-testid': 'desktop-workspace' },
        element('nav', { class: 'rail' }),
        element('aside', { class: 'navigator' }, element('p', { class: 'feedback' }, this.feedback ? this.t(this.feedback) : '')),
        this.thread.render(this.selected),
      );
    }
    afterRender() {
      this.thread.afterRender();
    }
    revalidateMembership() {
      this.revalidations = (this.revalidations ?? 0) + 1;
    }
    markClosed(chat) {
      this.chats.set(chat.chat_id, { ...chat, lifecycle_state: 'closed' });
    }
    selectChat(chat) {
      if (!this.chats.has(chat.chat_id)) this.chats.set(chat.chat_id, chat);
      this.tab = 'chats';
      this.mobileDetail = true;
      this.feedback = '';
      this.thread.select(this.chats.get(chat.chat_id));
    }
    removeChat(id) {
      this.chats.delete(id);
      this.thread.forget(id);
    }
    loadChats() {
      this.listLoads += 1;
      return Promise.resolve(true);
    }
    loadPerson() {}
    sortedChats() {
      return [...this.chats.values()];
    }
    chatName(chat) {
      return chat.name || this.t(chat.type);
    }
    personName(id) {
      return this.people.get(id) ?? this.t('participant');
    }
    person() {
      return undefined;
    }
    renderChatAvatar(chat) {
      return avatar(this.chatName(chat), null);
    }
    dialog(title) {
      const body = element('div', { class: 'dialog-body' });
      const node = element(
        'dialog',
        { 'aria-label': title },
        element('div', { class: 'dialog-head' }, element('h2', {}, title), button(this.t('close'), () => node.close(), { class: 'icon-button', caption: '×' })),
        body,
      );
      node.addEventListener(
        'close',
        () => {
          this.dialogs.delete(node);
          node.remove();
        },
        { once: true },
      );
      document.body.append(node);
      this.dialogs.add(node);
      node.showModal();
      return { body, close: () => node.close(), dialog: node };
    }
    confirm(message, label, execute) {
      const surface = this.dialog(this.t(message));
      surface.body.append(
        button(
          this.t(label),
          async () => {
            await execute();
            surface.close();
          },
          { class: 'danger' },
        ),
        button(this.t('cancel'), () => surface.close()),
      );
    }
  }

  const root = document.createElement('main');
  root.id = 'pane';
  document.body.append(root);
  const app = new DesktopApp(root, { Workspace: PaneWorkspace });
  app.realm = 'origin-test';
  app.setLocale('en');

  // URLs made and revoked by the page, to check that dialogs give back what they took.
  const made = [];
  const revoked = [];
  const create = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (blob) => {
    const url = create(blob);
    made.push(url);
    return url;
  };
  URL.revokeObjectURL = (url) => {
    revoked.push(url);
    revoke(url);
  };

  window.threadProbe = {
    app,
    made,
    revoked,
    root,
    get workspace() {
      return app.workspace;
    },
    // Opens a workspace holding these conversations (raw service JSON) and selects the first.
    open(chats, selected = 0, accountId = 'usr_me') {
      const workspace = app.openWorkspace({ accountId, persistence: 'persistent' });
      for (const raw of chats) {
        const chat = conversationRecord(raw);
        workspace.chats.set(chat.chat_id, chat);
      }
      if (selected !== null) workspace.selectChat(workspace.chats.get(conversationRecord(chats[selected]).chat_id));
      return workspace;
    },
    frames: () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
    list: () => root.querySelector('.thread'),
  };
}

// Raw messages of a chat with the sequences from..to, one minute apart from 1 January 2030.
export function rawMessages(chatId, from, to, fields = {}) {
  const list = [];
  for (let sequence = from; sequence <= to; sequence += 1) {
    list.push({
      message_id: `msg_${sequence}`,
      chat_id: chatId,
      sender_user_id: 'usr_peer',
      sequence,
      body: `message ${sequence}`,
      created_at: new Date(Date.UTC(2030, 0, 1, 8, sequence)).toISOString(),
      ...fields,
    });
  }
  return list;
}
