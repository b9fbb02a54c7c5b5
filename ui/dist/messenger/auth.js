// @ts-check
// The auth card shown while nobody is signed in: the product mark, the theme and language toggles, one
// status area and one of the views sign in, register, confirm the address, and the three recovery
// views. Drawn on every render from the application's state; the steps behind the forms are methods of
// the application object. Every control, the terms' scrolling region and everything around them carry
// keys, so a render keeps their elements (and with them the typed text, caret, selection, undo history
// and an input method's composition); a form's key names its view and its auth state, so another view
// or a fresh state gets fresh fields. Every input also carries data-focus "auth-<name>"; every
// credential (a password, the confirmation code, the reset token) also carries data-secret, which the
// application wipes when a step starts or fails.

import { brand, button, element, field, form, icon, status } from './dom.js';

/** @typedef {import('./app.js').DesktopApp} DesktopApp */
/** @typedef {import('./app.js').AuthState} AuthState */
/** @typedef {import('../../types/contract').Translate} Translate */
/** @typedef {Record<string, unknown>} Attributes */

// Terms in the page's language: English falls back to the Russian text when it has none of its own.
/**
 * @param {AuthState['offer']} offer
 * @param {string} locale
 */
function offerText(offer, locale) {
  if (!offer) return '';
  return locale === 'en' ? offer.text_en || offer.text : offer.text;
}

// A number for each auth state the card was drawn for, owned by this module: the forms' keys.
/** @type {WeakMap<AuthState, number>} */
const stateNumbers = new WeakMap();
let statesDrawn = 0;

/** @param {AuthState} auth */
function stateNumber(auth) {
  let number = stateNumbers.get(auth);
  if (number === undefined) {
    statesDrawn += 1;
    number = statesDrawn;
    stateNumbers.set(auth, number);
  }
  return number;
}

/**
 * @param {DesktopApp} app
 * @param {(entries: Record<string, FormDataEntryValue>) => unknown} action
 * @param {...unknown} children
 */
function viewForm(app, action, ...children) {
  return form(action, { key: `${app.auth.view}-${stateNumber(app.auth)}` }, ...children);
}

/**
 * @param {string} name
 * @param {Attributes} attributes
 */
function input(name, attributes) {
  return element('input', { name, key: name, 'data-focus': `auth-${name}`, ...attributes });
}

/**
 * @param {string} caption
 * @param {string} name
 * @param {Attributes} attributes
 */
function textField(caption, name, attributes) {
  return field(caption, input(name, { required: true, ...attributes }), { key: name });
}

// A password input with a bound label and a button beside it that shows or hides the typed text (until
// the next render, which hides it again). The button finds its input from the event: a render may have
// merged both into the ones drawn before.
/**
 * @param {Translate} t
 * @param {string} caption
 * @param {string} name
 * @param {Attributes} attributes
 */
function passwordField(t, caption, name, attributes) {
  const id = `auth-${name}`;
  const control = input(name, { id, type: 'password', required: true, 'data-secret': true, ...attributes });
  const toggle = button(t('show'), (event) => {
    const pressed = /** @type {HTMLButtonElement} */ (event.currentTarget);
    const shown = pressed.parentElement?.querySelector('input');
    if (!shown) return;
    const showing = shown.type === 'password';
    shown.type = showing ? 'text' : 'password';
    const label = t(showing ? 'hide' : 'show');
    pressed.setAttribute('aria-label', label);
    pressed.textContent = label;
  }, { key: 'toggle', class: 'quiet', 'data-focus': `${id}-toggle` });
  return element(
    'div',
    { class: 'field', key: name },
    element('span', {}, element('label', { for: id }, caption)),
    element('div', { class: 'password-field', key: 'control' }, control, toggle),
  );
}

/**
 * @param {string} caption
 * @param {string} name
 */
function checkbox(caption, name, attributes = {}) {
  return element('label', { class: 'checkbox', key: name }, input(name, { type: 'checkbox', ...attributes }), element('span', {}, caption));
}

/**
 * @param {DesktopApp} app
 * @param {string} key
 * @param {boolean} disabled
 */
function submit(app, key, disabled) {
  return element('button', { type: 'submit', key: 'submit', class: 'primary', disabled }, app.auth.busy ? app.t('loading') : app.t(key));
}

/** @param {...(HTMLElement | null)} buttons */
function actions(...buttons) {
  return element('div', { class: 'inline-actions', key: 'actions' }, ...buttons);
}

/**
 * @param {string} key
 * @param {string} label
 * @param {() => unknown} listener
 */
function quiet(key, label, listener, attributes = {}) {
  return button(label, listener, { key, class: 'quiet', ...attributes });
}

/** @param {DesktopApp} app */
function header(app) {
  const { t } = app;
  const other = app.theme === 'dark' ? 'light' : 'dark';
  const nextLocale = app.locale === 'en' ? 'ru' : 'en';
  return element(
    'div',
    { class: 'auth-top', key: 'top' },
    brand(),
    element(
      'div',
      { class: 'appearance-controls', key: 'appearance' },
      button(t(other), () => app.setTheme(other), { key: 'theme', class: 'quiet', caption: [icon('theme', '◐'), t(other)] }),
      button(t('language'), () => app.setLocale(nextLocale), { key: 'language', class: 'quiet', caption: app.locale === 'en' ? 'RU' : 'EN' }),
    ),
  );
}

/** @param {DesktopApp} app */
function statusArea(app) {
  const { t, auth } = app;
  return [
    app.started && !app.configured ? status(`${t('gatewaySetup')} ${t('gatewayHint')}`, false, true) : null,
    app.configured && app.offline && !auth.error ? status(t('offline'), false, true) : null,
    auth.error ? status(t(auth.error), true, true) : null,
    auth.notice ? status(t(auth.notice), false, true) : null,
  ];
}

/**
 * @param {DesktopApp} app
 * @param {boolean} blocked
 */
function loginView(app, blocked) {
  const { t } = app;
  return [
    element('h1', {}, t('signInTitle')),
    element('p', { class: 'muted' }, t('signInHint')),
    viewForm(
      app,
      (fields) => app.login(fields),
      textField(t('identifier'), 'identifier', { autocomplete: 'username', maxlength: 254 }),
      passwordField(t, t('password'), 'password', { autocomplete: 'current-password', minlength: 1, maxlength: 512 }),
      checkbox(t('remember'), 'remember'),
      submit(app, 'login', blocked),
    ),
    actions(quiet('register', t('register'), () => app.showAuth('register')), quiet('recover', t('recoverLink'), () => app.showAuth('recover'))),
  ];
}

/**
 * @param {DesktopApp} app
 * @param {boolean} blocked
 */
function registerView(app, blocked) {
  const { t, auth } = app;
  const terms = offerText(auth.offer, app.locale);
  const newPassword = { autocomplete: 'new-password', minlength: 8, maxlength: 512 };
  return [
    element('h1', {}, t('register')),
    viewForm(
      app,
      (fields) => app.register(fields),
      textField(t('name'), 'display_name', { autocomplete: 'name', maxlength: 64 }),
      textField(t('email'), 'email', { type: 'email', autocomplete: 'email', maxlength: 254 }),
      passwordField(t, t('password'), 'password', newPassword),
      passwordField(t, t('repeatPassword'), 'repeat_password', newPassword),
      terms
        ? [
            element('div', { class: 'offer-text', key: 'offer', tabindex: 0, role: 'region', 'aria-label': t('offerAccept'), 'data-scroll': 'auth-offer', 'data-focus': 'auth-offer' }, terms),
            checkbox(t('offerAccept'), 'accepted', { required: true }),
          ]
        : status(auth.offerBusy ? t('loading') : t('offerUnavailable'), !auth.offerBusy, true),
      checkbox(t('remember'), 'remember'),
      submit(app, 'registerSubmit', blocked || !auth.offer?.version || !terms),
    ),
    actions(
      quiet('back', t('back'), () => app.showAuth('login')),
      !auth.offer && !auth.offerBusy ? quiet('retry', t('retry'), () => app.loadOffer()) : null,
    ),
  ];
}

/**
 * @param {DesktopApp} app
 * @param {boolean} blocked
 */
function confirmView(app, blocked) {
  const { t, auth } = app;
  return [
    element('h1', {}, t('confirmTitle')),
    element('p', { class: 'muted' }, t('confirmHint')),
    viewForm(
      app,
      (fields) => app.confirmRegistration(fields),
      textField(t('code'), 'code', { inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: 12, 'data-secret': true }),
      submit(app, 'confirm', blocked),
    ),
    actions(
      quiet('back', t('back'), () => app.showAuth('login')),
      quiet('resend', t('resend'), () => app.resendRegistration(), { disabled: blocked || auth.resendUntil > Date.now() }),
    ),
  ];
}

/**
 * @param {DesktopApp} app
 * @param {boolean} blocked
 */
function recoveryView(app, blocked) {
  const { t, auth } = app;
  const newPassword = { autocomplete: 'new-password', minlength: 8, maxlength: 512 };
  const back = quiet('back', t('back'), () => app.showAuth('login'));
  const linkReady = quiet('link', t('recoveryLinkReady'), () => app.showAuth('recover_complete'));
  const heading = element('h1', {}, t('recoverTitle'));
  if (auth.view === 'recover') {
    return [
      heading,
      viewForm(
        app,
        (fields) => app.requestRecovery(fields),
        textField(t('email'), 'email', { type: 'email', autocomplete: 'email', maxlength: 254 }),
        submit(app, 'sendRecovery', blocked),
      ),
      actions(back, linkReady),
    ];
  }
  if (auth.view === 'recover_sent') return [heading, status(t('recoverySent'), false, true), actions(back, linkReady)];
  return [
    heading,
    viewForm(
      app,
      (fields) => app.completeRecovery(fields),
      textField(t('recoveryToken'), 'reset_token', { autocomplete: 'off', maxlength: 4096, 'data-secret': true }),
      passwordField(t, t('password'), 'password', newPassword),
      passwordField(t, t('repeatPassword'), 'repeat_password', newPassword),
      submit(app, 'changePassword', blocked),
    ),
    actions(back),
  ];
}

/**
 * The auth card for the application's present auth state.
 * @param {DesktopApp} app
 * @returns {HTMLElement}
 */
export function renderAuth(app) {
  const { auth } = app;
  const blocked = auth.busy || !app.configured;
  /** @type {Record<string, (app: DesktopApp, blocked: boolean) => unknown[]>} */
  const views = { login: loginView, register: registerView, confirm: confirmView };
  const view = (Object.hasOwn(views, auth.view) ? views[auth.view] : recoveryView)(app, blocked);
  return element(
    'div',
    { class: 'auth-layout', key: 'auth' },
    element(
      'section',
      { class: 'auth-card', key: 'card', 'aria-busy': auth.busy ? 'true' : 'false', 'data-view': auth.view },
      header(app),
      statusArea(app),
      view,
    ),
  );
}
