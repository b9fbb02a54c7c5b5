// @ts-check
// The workspace's modal dialogs: opening one with its own scope (a child of the workspace's, closed
// with the dialog), closing them all, running a dialog's action with its controls disabled and its
// error shown in the dialog, and the confirmation dialog. Each function takes the Workspace it works
// for; nothing runs at import.

/** @typedef {import('./workspace.js').Workspace} Workspace */
/** @typedef {import('../../types/contract').DialogSurface} DialogSurface */
/** @typedef {import('../../types/contract').CancelScope} CancelScope */

import { errorKey } from './bridge.js';
import { button, element } from './dom.js';

/**
 * @param {Workspace} workspace
 * @param {string} title
 */
export function openDialog(workspace, title) {
  const scope = workspace.scope.child('dialog_closed');
  const body = element('div', { class: 'dialog-body' });
  const node = /** @type {HTMLDialogElement} */ (element('dialog', { 'aria-label': title }));
  const close = () => {
    if (node.open) node.close();
    else node.dispatchEvent(new Event('close'));
  };
  node.append(
    element('header', { class: 'dialog-head' }, element('h2', {}, title), button(workspace.t('close'), close, { caption: '×', class: 'icon-button' })),
    body,
  );
  node.addEventListener(
    'close',
    () => {
      scope.close();
      workspace.dialogs.delete(node);
      node.remove();
      workspace.realtime.context();
    },
    { once: true },
  );
  document.body.append(node);
  workspace.dialogs.add(node);
  workspace.realtime.context();
  node.showModal();
  /** @type {DialogSurface} */
  const surface = { body, close, dialog: node, scope, busy: false };
  return surface;
}

/** @param {Workspace} workspace */
export function closeDialogs(workspace) {
  for (const node of [...workspace.dialogs]) {
    if (node.open) node.close();
    else node.dispatchEvent(new Event('close'));
  }
}

/**
 * @param {Workspace} workspace
 * @param {DialogSurface} surface
 * @param {(scope: CancelScope) => Promise<unknown>} execute
 * @param {{ closeOnSuccess?: boolean }} [options]
 */
export async function performDialog(workspace, surface, execute, { closeOnSuccess = true } = {}) {
  if (surface.busy) return;
  surface.busy = true;
  /** @type {(HTMLButtonElement | HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement)[]} */
  const disabled = [];
  for (const control of surface.body.querySelectorAll('button, input, select, textarea')) {
    const field = /** @type {HTMLButtonElement} */ (control);
    if (field.disabled) continue;
    field.disabled = true;
    disabled.push(field);
  }
  surface.body.querySelector(':scope > .dialog-error')?.remove();
  try {
    await execute(surface.scope);
    if (closeOnSuccess && surface.dialog.open) surface.close();
  } catch (error) {
    if (workspace.current && surface.dialog.open) {
      const line = element('p', { class: 'status error dialog-error', role: 'alert' }, workspace.t(errorKey(error)));
      surface.body.append(line);
    }
  } finally {
    surface.busy = false;
    for (const field of disabled) field.disabled = false;
  }
}

/**
 * @param {Workspace} workspace
 * @param {string} message
 * @param {string} label
 * @param {(scope: CancelScope) => Promise<unknown>} execute
 */
export function confirm(workspace, message, label, execute) {
  const surface = workspace.dialog(workspace.t(message));
  surface.body.append(
    element(
      'div',
      { class: 'inline-actions' },
      button(workspace.t(label), () => workspace.performDialog(surface, execute), { class: 'danger' }),
      button(workspace.t('cancel'), surface.close, { class: 'quiet' }),
    ),
  );
  return surface;
}
