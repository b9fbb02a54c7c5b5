// Builds the conversation pane from the state of the thread and its workspace. A pure builder: every
// render replaces the whole pane, every text enters as text, and the buttons call the thread's and the
// workspace's operations. This first form draws the empty pane and the shown chat's header.

import { button, element, icon } from './dom.js';

function renderEmpty(t) {
  return element(
    'section',
    { class: 'conversation', 'aria-label': t('chats') },
    element('div', { class: 'workspace-empty' }, icon('chats'), element('h2', {}, t('emptyTitle')), element('p', {}, t('emptyHint'))),
  );
}

function renderHeader(thread, chat, name) {
  const workspace = thread.workspace;
  const { t } = workspace;
  const group = chat.type === 'group';
  const tools = [];
  if (group) tools.push(button(t('members'), () => thread.showPersonOrDetails(chat), { class: 'group-members-button' }));
  else tools.push(button(t('more'), () => thread.showPersonOrDetails(chat), { class: 'icon-button', caption: '⋯' }));
  return element(
    'header',
    { class: group ? 'conversation-head group-conversation-head' : 'conversation-head' },
    button(
      t('back'),
      () => {
        thread.cancelRecording();
        workspace.mobileDetail = false;
        workspace.renderApp();
      },
      { class: 'icon-button mobile-back', caption: '‹' },
    ),
    workspace.renderChatAvatar?.(chat),
    element(
      'div',
      { class: 'conversation-title' },
      element('h1', { class: 'ellipsize' }, name),
      element('p', { class: 'ellipsize muted' }, chat.description || t(chat.type)),
    ),
    element('div', { class: 'conversation-tools' }, tools),
  );
}

export function renderConversation(thread, chat) {
  const workspace = thread.workspace;
  const { t } = workspace;
  if (!chat) return renderEmpty(t);
  thread.state(chat.chat_id);
  const name = workspace.chatName ? workspace.chatName(chat) : chat.name || t(chat.type);
  return element('section', { class: 'conversation', 'aria-label': name, 'data-testid': 'desktop-conversation' }, renderHeader(thread, chat, name));
}
