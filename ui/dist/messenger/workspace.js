// @ts-check
// The signed-in screen of one account of one realm, in its first, small form: it shows who is signed
// in and offers sign-out. It already has the interface the application shell relies on (initialize,
// dispose, refresh with lastRefresh, the realtime and thread companions, render and afterRender) and
// routes its gateway calls through request, which binds each call to this workspace being current.

import { GatewayFailure, errorKey, gateway } from './bridge.js';
import { avatar, brand, button, element, icon, status } from './dom.js';
import { personRecord, publicName } from './model.js';

export class Workspace {
  constructor(app, session, realm) {
    this.app = app;
    this.accountId = session.accountId;
    this.persistence = session.persistence;
    this.realm = realm;
    this.disposed = false;
    this.ready = false;
    this.lastRefresh = 0;
    this.refreshing = null;
    /** @type {import('../../types/contract').SettingsState} */
    this.settings = { profile: null, error: '' };
    // Companions the shell talks to; this form has no realtime link and no conversation pane yet.
    this.realtime = { connected: false, context() {}, start() {}, stop() {} };
    this.thread = { cancelRecording: () => false, afterRender() {}, dispose() {}, jumpTarget: null, prepending: false };
  }

  get t() {
    return this.app.t;
  }

  get current() {
    return !this.disposed && this.app.workspace === this;
  }

  get jumpTarget() {
    return this.thread.jumpTarget;
  }

  get prepending() {
    return this.thread.prepending;
  }

  assertCurrent() {
    if (!this.current) throw new GatewayFailure('workspace_closed');
  }

  async request(operation, options) {
    this.assertCurrent();
    try {
      const body = await gateway(operation, options);
      this.assertCurrent();
      return body;
    } catch (error) {
      const ended = error instanceof GatewayFailure && (error.status === 401 || error.code === 'session_expired');
      if (ended && this.current) this.app.closeWorkspace('sessionEnded');
      throw error;
    }
  }

  initialize() {
    this.realtime.start();
    return this.loadProfile(true);
  }

  dispose() {
    this.disposed = true;
    this.realtime.stop();
    this.thread.dispose();
    this.settings = {};
  }

  // Single flight: a second caller shares the refresh in progress.
  refresh(periodic = false) {
    if (!this.current) return Promise.resolve(false);
    if (!this.refreshing) {
      this.refreshing = this.loadProfile(false).finally(() => {
        this.refreshing = null;
      });
    }
    return this.refreshing;
  }

  // Reads the account's profile; the first read also applies the account's saved theme and language.
  async loadProfile(applyAppearance) {
    try {
      const reply = await this.request('profile_get');
      const profile = personRecord(reply);
      if (!profile || profile.user_id !== this.accountId) throw new GatewayFailure('invalid_profile');
      this.settings = { profile, error: '' };
      if (applyAppearance && (['light', 'dark'].includes(reply.theme) || ['ru', 'en'].includes(reply.locale))) {
        this.app.applyAppearance(reply.theme, reply.locale);
      }
      this.lastRefresh = Date.now();
      return true;
    } catch (error) {
      if (this.current) this.settings = { ...this.settings, error: errorKey(error) };
      return false;
    } finally {
      this.ready = true;
      this.renderApp();
    }
  }

  renderApp() {
    if (this.current) this.app.render();
  }

  render() {
    const { t } = this;
    const profile = this.settings.profile;
    const name = profile ? publicName(profile, t('profile')) : t(this.ready ? 'profile' : 'loading');
    const nextTheme = this.app.theme === 'dark' ? 'light' : 'dark';
    return element(
      'div',
      { class: 'workspace', 'data-detail': 'false', 'data-testid': 'desktop-workspace' },
      element(
        'nav',
        { class: 'rail', 'aria-label': t('navigation') },
        brand(true),
        element(
          'div',
          { class: 'rail-bottom' },
          button(t(nextTheme), () => this.app.setTheme(nextTheme), { class: 'rail-button', caption: icon('theme', '◐') }),
        ),
      ),
      element(
        'section',
        { class: 'navigator' },
        element('div', { class: 'navigator-head' }, element('div', { class: 'navigator-title' }, element('h1', {}, t('profile')))),
        element(
          'div',
          { class: 'navigator-scroll' },
          element('div', { class: 'settings-profile-head' }, avatar(name, null), element('h2', { class: 'safe-wrap' }, name)),
          profile?.status_text ? element('p', { class: 'muted safe-wrap' }, profile.status_text) : null,
          this.persistence === 'session_only' ? status(t('temporarySession'), false, true) : null,
          this.settings.error ? status(t(this.settings.error), true, true) : null,
          button(t('logout'), () => this.app.logout(this), { class: 'settings-nav-button danger' }),
        ),
      ),
      element(
        'section',
        { class: 'conversation' },
        element('div', { class: 'workspace-empty' }, icon('chats'), element('h2', {}, t('chats')), element('p', {}, t('noChats'))),
      ),
    );
  }

  afterRender() {
    this.thread.afterRender();
    this.realtime.context();
  }
}
