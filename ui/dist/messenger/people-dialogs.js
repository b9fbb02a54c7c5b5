// @ts-check
// The dialogs about a person: the person's card with opening a direct chat and adding or removing the
// contact, and opening the direct chat itself. Works on the workspace it is given: its request, its
// dialogs and its list operations.

/** @typedef {import('../../types/contract').WorkspaceApi} WorkspaceApi */
/** @typedef {import('../../types/contract').PersonRecord} PersonRecord */
/** @typedef {import('../../types/contract').CancelScope} CancelScope */

import { GatewayFailure } from './bridge.js';
import { button, element, status } from './dom.js';
import { conversationRecord, publicName } from './model.js';

/**
 * @param {WorkspaceApi} workspace
 * @param {PersonRecord} person
 * @param {string} [error] a text key shown under the person's head
 */
export function showPerson(workspace, person, error = '') {
  if (!workspace.current) return;
  const { t } = workspace;
  const name = publicName(person, t('participant'));
  const surface = workspace.dialog(name);
  surface.body.append(
    element(
      'div',
      { class: 'settings-profile-head' },
      workspace.renderAvatar(person, name),
      element('div', {}, element('b', {}, name), person.status_text ? element('p', { class: 'muted safe-wrap' }, person.status_text) : null),
    ),
  );
  if (error) surface.body.append(status(t(error), true));
  if (person.user_id === workspace.accountId) return;
  const contact = workspace.contacts.has(person.user_id);
  surface.body.append(
    element(
      'div',
      { class: 'inline-actions' },
      button(t('openChat'), () => workspace.performDialog(surface, (scope) => openDirect(workspace, person, scope)), { class: 'primary' }),
      button(t(contact ? 'contactRemove' : 'contactAdd'), () =>
        workspace.performDialog(surface, async (scope) => {
          if (contact) {
            await workspace.request('contact_remove', { params: { user_id: person.user_id } }, scope);
            workspace.removeContact(person.user_id);
          } else {
            await workspace.request('contact_add', { body: { user_id: person.user_id } }, scope);
            workspace.addContact(person);
          }
          workspace.feedback = contact ? 'contactRemoved' : 'contactAdded';
          workspace.renderApp();
        }),
      ),
    ),
  );
}

/**
 * @param {WorkspaceApi} workspace
 * @param {PersonRecord} person
 * @param {CancelScope} [scope]
 */
export async function openDirect(workspace, person, scope) {
  const reply = await workspace.request('direct_open', { body: { peer_user_id: person.user_id } }, scope);
  const chat = conversationRecord(reply !== null && typeof reply === 'object' ? { ...reply, type: 'direct' } : null);
  if (!chat) throw new GatewayFailure('invalid_gateway_response');
  workspace.rememberPerson(person);
  workspace.addChat(chat);
  workspace.loadChats();
}
