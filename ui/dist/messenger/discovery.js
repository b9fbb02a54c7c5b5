// @ts-check
// The dialog of a group or channel found by the list search: its description and joining the group,
// subscribing to the channel, or opening it when the account already takes part. Works on the
// workspace it is given: its request, its dialogs and its list operations.

/** @typedef {import('../../types/contract').WorkspaceApi} WorkspaceApi */
/** @typedef {import('../../types/contract').ConversationRecord} ConversationRecord */

import { button, element } from './dom.js';
import { conversationRecord } from './model.js';

const joinedParticipation = new Set(['member', 'subscriber', 'publisher', 'owner', 'admin']);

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
