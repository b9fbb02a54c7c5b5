// @ts-check
// The settings pane of the signed-in workspace: the public profile (name, nickname, status) with the
// language and theme saved to the account, the avatar, desktop notifications for this launch, who may
// find the account by exact address or number, and sign-out. Drawn on every render; its state lives
// in the workspace's `settings`, and every gateway operation goes through the workspace's request.
// Every control, and everything around it up to the pane, carries a key, so a render keeps their
// elements (a field's caret, selection, undo history and composition, the pane's scroll); listeners
// read their element from the event.

/** @typedef {import('../../types/contract').WorkspaceApi} WorkspaceApi */
/** @typedef {import('../../types/contract').SettingsState} SettingsState */

import { GatewayFailure, errorKey } from './bridge.js';
import { button, element, field, form, status } from './dom.js';
import { personRecord, publicName, safeText } from './model.js';
import { acceptAvatar, encodeBlob, inspectFile } from '../integrations/media.js';

export const nameLimit = 64;
export const statusLimit = 140;
export const avatarLimit = 5 * 1024 * 1024;

const languages = [
  ['ru', 'Русский'],
  ['en', 'English'],
];

/**
 * The profile form's values: what the user typed and has not saved, else the account's own values as
 * received and the page's present language and theme.
 * @param {WorkspaceApi} workspace
 */
function profileValues(workspace) {
  const { settings, app } = workspace;
  if (settings.pending) return settings.pending;
  const raw = settings.raw ?? { display_name: '', nickname: '', status_text: '' };
  return { ...raw, locale: app.locale, theme: app.theme };
}

/** @param {HTMLFormElement} node */
function readProfileForm(node) {
  const data = new FormData(node);
  const value = (/** @type {string} */ name) => String(data.get(name) ?? '');
  return { display_name: value('display_name'), nickname: value('nickname'), status_text: value('status_text'), locale: value('locale'), theme: value('theme') };
}

/**
 * A reply that must be the signed-in account's own profile.
 * @param {WorkspaceApi} workspace
 * @param {any} reply
 */
function ownProfile(workspace, reply) {
  const profile = personRecord(reply);
  if (!profile || profile.user_id !== workspace.accountId) throw new GatewayFailure('invalid_profile');
  workspace.settings.profile = profile;
  workspace.settings.raw = {
    display_name: safeText(reply.display_name, nameLimit),
    nickname: safeText(reply.nickname, nameLimit),
    status_text: safeText(reply.status_text, statusLimit),
  };
  workspace.rememberPerson(profile);
  return profile;
}

/**
 * @param {WorkspaceApi} workspace
 * @param {HTMLFormElement} node
 */
export async function saveProfile(workspace, node) {
  const { settings } = workspace;
  if (settings.saving) return;
  const values = readProfileForm(node);
  settings.saving = true;
  settings.pending = values;
  workspace.renderApp();
  const locale = values.locale === 'en' ? 'en' : 'ru';
  const theme = values.theme === 'dark' ? 'dark' : 'light';
  try {
    const reply = await workspace.request('profile_update', {
      body: {
        display_name: values.display_name.trim().slice(0, nameLimit),
        nickname: values.nickname.trim().slice(0, nameLimit),
        status_text: values.status_text.trim().slice(0, statusLimit),
        locale,
        theme,
      },
    });
    ownProfile(workspace, reply);
    workspace.app.applyAppearance(theme, locale);
    settings.pending = null;
    settings.feedback = 'saved';
  } catch (error) {
    if (!workspace.current) return;
    settings.feedback = errorKey(error, 'failed');
  }
  settings.saving = false;
  workspace.renderApp();
}

/**
 * @param {WorkspaceApi} workspace
 * @param {File | undefined} file
 */
export async function changeAvatar(workspace, file) {
  const { settings } = workspace;
  const attachment = file ? inspectFile(file) : null;
  if (settings.uploadingAvatar) return;
  if (!attachment || attachment.kind !== 'photo' || attachment.blob.size > avatarLimit) {
    settings.feedback = 'fileRejected';
    workspace.renderApp();
    return;
  }
  settings.uploadingAvatar = true;
  workspace.renderApp();
  try {
    const bytes = await encodeBlob(attachment.blob);
    workspace.assertCurrent();
    const reply = await workspace.request('profile_avatar_update', { body: { bytes_base64: bytes, content_type: attachment.mime } });
    const profile = ownProfile(workspace, reply);
    settings.feedback = 'saved';
    workspace.loadAvatar(profile, true);
  } catch (error) {
    if (!workspace.current) return;
    settings.feedback = errorKey(error, 'fileUnavailable');
  }
  settings.uploadingAvatar = false;
  workspace.renderApp();
}

/**
 * @param {WorkspaceApi} workspace
 * @param {HTMLFormElement} node
 */
export async function saveConsent(workspace, node) {
  const { settings } = workspace;
  if (settings.savingConsent) return;
  const data = new FormData(node);
  const wanted = { email: data.has('email'), phone: data.has('phone') };
  settings.savingConsent = true;
  settings.consentPending = wanted;
  workspace.renderApp();
  try {
    for (const key of /** @type {('email' | 'phone')[]} */ (['email', 'phone'])) {
      if (settings.consent && wanted[key] === settings.consent[key]) continue;
      const reply = await workspace.request('discovery_consent_update', { body: { [key]: wanted[key] } });
      settings.consent = { email: reply?.email === true, phone: reply?.phone === true };
      // Newer than any consent load still in flight: that load's reply is dropped.
      settings.consentRevision = (settings.consentRevision ?? 0) + 1;
    }
    settings.consentPending = null;
    settings.consentFeedback = 'saved';
  } catch (error) {
    if (!workspace.current) return;
    settings.consentFeedback = errorKey(error, 'failed');
  }
  settings.savingConsent = false;
  workspace.renderApp();
}

/**
 * @param {WorkspaceApi} workspace
 * @param {string} key
 */
function feedbackLine(workspace, key) {
  if (!key) return null;
  return status(workspace.t(key), key !== 'saved', true);
}

/** @param {WorkspaceApi} workspace */
function profileHead(workspace) {
  const { t, settings } = workspace;
  const profile = settings.profile;
  if (!profile) return status(t(settings.error || 'loading'), Boolean(settings.error), true);
  const name = publicName(profile, t('profile'));
  // The file chooser has no key: each render puts in the one the button beside it opens.
  const chooser = /** @type {HTMLInputElement} */ (element('input', {
    type: 'file',
    accept: acceptAvatar,
    hidden: true,
    on: {
      change: () => {
        const file = chooser.files?.[0];
        // Cleared, so that choosing the same file again starts another change.
        chooser.value = '';
        changeAvatar(workspace, file);
      },
    },
  }));
  return element(
    'div',
    { class: 'settings-profile-head', key: 'head' },
    workspace.renderAvatar(profile, name),
    element('div', {}, element('h2', {}, name), profile.username ? element('p', { class: 'muted' }, profile.username) : null),
    chooser,
    button(t('changeAvatar'), () => chooser.click(), { key: 'avatar', disabled: settings.uploadingAvatar }),
  );
}

/** @param {WorkspaceApi} workspace */
function profileForm(workspace) {
  const { t, settings } = workspace;
  const values = profileValues(workspace);
  const disabled = settings.saving;
  const control = (/** @type {string} */ caption, /** @type {'input' | 'select'} */ tag, /** @type {string} */ name, /** @type {Record<string, unknown>} */ attributes, /** @type {unknown[]} */ ...children) =>
    field(caption, element(tag, { name, key: name, 'data-focus': `settings-${name}`, disabled, ...attributes }, ...children), { key: name });
  const option = (/** @type {string} */ value, /** @type {string} */ label, /** @type {string} */ chosen) => element('option', { value, key: value, selected: value === chosen }, label);
  // Typed values are kept without a render, so that later renders show them.
  const keep = (/** @type {Event} */ event) => {
    settings.pending = readProfileForm(/** @type {HTMLFormElement} */ (event.currentTarget));
  };
  return form(
    (_fields, /** @type {HTMLFormElement} */ formNode) => saveProfile(workspace, formNode),
    { key: 'profile', on: { input: keep, change: keep } },
    control(t('name'), 'input', 'display_name', { required: true, maxlength: nameLimit, value: values.display_name }),
    control(t('nickname'), 'input', 'nickname', { maxlength: nameLimit, value: values.nickname }),
    control(t('status'), 'input', 'status_text', { maxlength: statusLimit, value: values.status_text }),
    control(t('language'), 'select', 'locale', {}, languages.map(([value, label]) => option(value, label, values.locale))),
    control(t('appearance'), 'select', 'theme', {}, ['light', 'dark'].map((value) => option(value, t(value), values.theme))),
    element('button', { type: 'submit', key: 'save', class: 'primary', disabled }, t('save')),
  );
}

/** @param {WorkspaceApi} workspace */
function consentForm(workspace) {
  const { t, settings } = workspace;
  const values = settings.consentPending ?? settings.consent;
  if (!values) return null;
  const disabled = settings.savingConsent;
  const box = (/** @type {'email' | 'phone'} */ name, /** @type {string} */ caption) =>
    element('label', { class: 'checkbox', key: name }, element('input', { type: 'checkbox', key: name, name, checked: values[name], disabled }), element('span', {}, t(caption)));
  const keep = (/** @type {Event} */ event) => {
    const data = new FormData(/** @type {HTMLFormElement} */ (event.currentTarget));
    settings.consentPending = { email: data.has('email'), phone: data.has('phone') };
  };
  return form(
    (_fields, /** @type {HTMLFormElement} */ formNode) => saveConsent(workspace, formNode),
    { key: 'consent', on: { change: keep } },
    element('h2', {}, t('privacy')),
    box('email', 'discoverEmail'),
    box('phone', 'discoverPhone'),
    feedbackLine(workspace, settings.consentFeedback ?? ''),
    element('button', { type: 'submit', key: 'save', class: 'primary', disabled }, t('save')),
  );
}

/** @param {WorkspaceApi} workspace */
export function renderSettings(workspace) {
  const { t, settings } = workspace;
  const notifications = element(
    'label',
    { class: 'notification-option checkbox', key: 'notifications' },
    element('input', {
      type: 'checkbox',
      key: 'notifications',
      checked: settings.notifications === true,
      on: {
        change: (/** @type {Event} */ event) => {
          settings.notifications = /** @type {HTMLInputElement} */ (event.target).checked;
          workspace.realtime.context();
        },
      },
    }),
    element('span', {}, t('desktopNotifications')),
  );
  return element(
    'section',
    { class: 'conversation settings', key: 'settings', 'aria-label': t('settings'), 'data-scroll': 'settings' },
    element(
      'div',
      { class: 'settings-panel', key: 'panel' },
      button(t('back'), () => {
        workspace.mobileDetail = false;
        workspace.renderApp();
      }, { key: 'back', class: 'mobile-back' }),
      element('h1', {}, t('profile')),
      profileHead(workspace),
      !settings.profile && settings.error ? button(t('retry'), () => workspace.loadProfile(), { key: 'retry-profile' }) : null,
      feedbackLine(workspace, settings.feedback ?? ''),
      settings.profile ? profileForm(workspace) : null,
      notifications,
      consentForm(workspace) ?? status(t(settings.consentError || 'loading'), Boolean(settings.consentError), true),
      !(settings.consentPending ?? settings.consent) && settings.consentError ? button(t('retry'), () => workspace.loadConsent(), { key: 'retry-consent' }) : null,
      button(t('logout'), () => workspace.confirm('logoutPrompt', 'logout', () => workspace.app.logout(workspace)), { key: 'logout', class: 'danger' }),
      workspace.persistence === 'session_only' ? element('p', { class: 'muted' }, t('temporarySession')) : null,
    ),
  );
}
