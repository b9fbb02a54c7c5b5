// The page's entry point and its one application object. DesktopApp decides what the window shows (the
// auth card while nobody is signed in, else the workspace of one account), asks the native side at
// start-up for the gateway and a session, restores a remembered session, polls the gateway's health,
// re-reads the workspace after an absence, applies and stores theme and language, signs out, and
// re-renders the whole page on every change while keeping focus, caret, typed values and scroll.
//
// A render asked for is drawn at the next animation frame, once for every change made before it: a
// burst of changes (a batch of realtime events, a list arriving page by page) costs one drawing and
// one layout per frame. Code that needs the drawn page at once (to focus a field it just showed) asks
// for renderNow. A drawing leaves the field an input method is composing in as it is, and draws again
// when the composition ends.
//
// The signed-in screen and the conversation modules are not part of the first view: the workspace
// module (and through it everything it imports) is imported once a session is known (desktop_status or
// restore_session brought one) or a sign-in step has started, so the page's first command and the
// sign-in card wait for none of it.
//
// Every asynchronous step keeps the state object it started with (the AuthState or the workspace) and
// changes nothing after a wait unless that object is still the current one. Each AuthState carries a
// cancellation scope that closes when the state is replaced, so an auth step's late reply is dropped
// where it arrives.

// @ts-check
/** @typedef {import('../../types/contract').Shell} Shell */
/** @typedef {import('../../types/contract').WorkspaceApi} WorkspaceApi */
/** @typedef {import('../../types/contract').SessionRecord} SessionRecord */
/**
 * @typedef {object} AuthState
 * @property {string} view
 * @property {boolean} busy
 * @property {string} error
 * @property {string} notice
 * @property {{ version: string, text: string, text_en: string } | null} offer
 * @property {boolean} offerBusy
 * @property {{ email: string, remember: boolean, flow: string } | null} pending
 * @property {number} resendUntil
 * @property {Scope} scope closed when this state is replaced
 */

import { GatewayFailure, Scope, desktopInvoke, desktopStatus, errorKey, gateway, validatedSession } from './bridge.js';
import { copy } from './text.js';
import { resetToken, safeText } from './model.js';
import { renderAuth } from './auth.js';
import { focusWithSelection, keptByUpdates, selectionOf, updateChildren } from './dom.js';

/** @typedef {new (app: DesktopApp, session: SessionRecord, realm: string) => any} WorkspaceClass */

// The workspace module and every module it imports, directly or through another, that the first view
// has not loaded already. A dynamic import alone finds a module's imports only once that module has
// arrived and been parsed, one import level at a time; preloading the whole list lets all of them be
// fetched at once. Relative to this module; a test compares the list with the modules' imports.
export const workspaceModules = [
  './workspace.js',
  './account.js',
  './chat-paging.js',
  './dialogs.js',
  './list-search.js',
  './navigator.js',
  './people-cache.js',
  './thread.js',
  '../integrations/realtime.js',
  './administration.js',
  './composer.js',
  './discovery.js',
  './people-dialogs.js',
  './thread-view.js',
  '../integrations/media.js',
];

// Asks the document to fetch the workspace's modules now (same origin, so the page's script policy
// allows them); the dynamic import then finds them in the document's module map. Nothing without a
// document (the shell's tests run without one).
/** @param {Document | null | undefined} doc */
function preloadWorkspace(doc) {
  if (!doc?.head) return;
  for (const module of workspaceModules) {
    const link = doc.createElement('link');
    link.rel = 'modulepreload';
    link.href = new URL(module, import.meta.url).href;
    doc.head.append(link);
  }
}

export const updateInterval = 8000;
export const catchupInterval = 90000;
export const themeKey = 'tovin.desktop.theme';
export const localeKey = 'tovin.desktop.locale';
const resendSlack = 30;
const resendTimerLimit = 60000;
const bottomDistance = 35;
// A render asked for is drawn at the next animation frame, or after this long when no frame comes (a
// hidden window gets none).
const frameWait = 250;

/**
 * Where a scrolling element stands before a drawing: its offset, its height, whether it is at its
 * bottom, and for a conversation thread the message at the top of its view (the first element with an
 * id whose bottom edge is below the thread's top edge) with its distance from that edge.
 * @typedef {{ top: number, height: number, atBottom: boolean, anchor: { id: string, offset: number } | null }} ScrollNote
 */

/**
 * @param {Element} node
 * @returns {ScrollNote}
 */
function scrollOffsets(node) {
  const atBottom = node.scrollHeight - node.scrollTop - node.clientHeight < bottomDistance;
  return { top: node.scrollTop, height: node.scrollHeight, atBottom, anchor: atBottom || !node.classList.contains('thread') ? null : topmost(node) };
}

/**
 * Where a conversation thread stood when last seen settled, with the size of its box then.
 * @typedef {ScrollNote & { width: number, box: number }} Standing
 */

/**
 * @param {Element} node
 * @returns {Standing}
 */
function standing(node) {
  return { ...scrollOffsets(node), width: node.clientWidth, box: node.clientHeight };
}

// Puts the message noted at the top of a view back at its noted distance from the view's top edge;
// false when the note has no such message or it is gone.
/**
 * @param {Element} node
 * @param {ScrollNote} noted
 */
function placeAnchor(node, noted) {
  const anchor = noted.anchor ? node.ownerDocument.getElementById(noted.anchor.id) : null;
  if (!anchor || !noted.anchor || !node.contains(anchor)) return false;
  node.scrollTop += anchor.getBoundingClientRect().top - node.getBoundingClientRect().top - noted.anchor.offset;
  return true;
}

// The thread's messages (its only elements with an id) stand one below another in document order, so
// the first whose bottom edge is below the thread's top edge is found by halving: a few boxes read per
// note, which the thread takes on every scroll event.
/** @param {Element} node */
function topmost(node) {
  const edge = node.getBoundingClientRect().top;
  const items = node.querySelectorAll('[id]');
  let low = 0;
  let high = items.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (items[middle].getBoundingClientRect().bottom > edge) high = middle;
    else low = middle + 1;
  }
  if (low === items.length) return null;
  return { id: items[low].id, offset: items[low].getBoundingClientRect().top - edge };
}

/**
 * @param {string} [notice]
 * @returns {AuthState}
 */
export function freshAuth(notice = '') {
  return { view: 'login', busy: false, error: '', notice, offer: null, offerBusy: false, pending: null, resendUntil: 0, scope: new Scope('auth_replaced') };
}

// Whether a successful health check should re-read the open workspace.
/**
 * @param {{ force: boolean, wasOffline: boolean, connected: boolean, lastRefresh: number, now: number }} state
 * @returns {boolean}
 */
export function needsRefresh({ force, wasOffline, connected, lastRefresh, now }) {
  return Boolean(force || wasOffline || !connected || now - lastRefresh >= catchupInterval);
}

/**
 * @param {unknown} value
 * @returns {string}
 */
function text(value) {
  return typeof value === 'string' ? value : '';
}

/**
 * @param {unknown} value
 * @returns {number}
 */
function timeOf(value) {
  const time = typeof value === 'string' ? Date.parse(value) : Number.NaN;
  return Number.isNaN(time) ? 0 : time;
}

/**
 * @param {string} key
 * @param {string} value
 */
function writeStorage(key, value) {
  try {
    globalThis.localStorage.setItem(key, value);
  } catch {
    // Unavailable storage: the choice still holds for this launch.
  }
}

/** @implements {Shell} */
export class DesktopApp {
  /** @type {AuthState} */
  #auth;

  /** @type {Promise<WorkspaceClass> | null} the import of the workspace module while it runs */
  #workspaceImport = null;

  // The drawing asked for and not yet made: its animation frame and its timer for a window without
  // frames; null when none is pending.
  /** @type {{ frame: number, timer: ReturnType<typeof setTimeout> } | null} */
  #pending = null;

  /** @type {Element | null} the field an input method is composing in, from its compositionstart to its compositionend */
  #composing = null;

  // A drawing left the composing field (or the whole page) as it was; the end of the composition draws.
  #heldBack = false;

  // The conversation threads on the page, each with where it stood after the last drawing or scroll.
  // A change of a thread's size (a resized window, the composer growing below it) leaves its offset as
  // it was, which takes a thread that was at its newest message away from it and moves the text of one
  // read further back as its lines wrap anew; the observer puts each back where it stood (keepStanding).
  /** @type {Map<Element, Standing>} */
  #threads = new Map();
  /** @type {ResizeObserver | null} */
  #resizes = null;

  // `options.Workspace` replaces the workspace class (tests use a stand-in); without it the class is
  // imported when first needed (loadWorkspace).
  /**
   * @param {HTMLElement} root
   * @param {{ Workspace?: WorkspaceClass }} [options]
   */
  constructor(root, options = {}) {
    this.root = root;
    /** @type {WorkspaceClass | null} */
    this.Workspace = options.Workspace ?? null;
    const documentElement = root.ownerDocument?.documentElement;
    /** @type {'light' | 'dark'} */
    this.theme = documentElement?.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
    /** @type {'ru' | 'en'} */
    this.locale = documentElement?.getAttribute('lang') === 'en' ? 'en' : 'ru';
    this.t = copy(this.locale);
    this.configured = false;
    this.started = false;
    this.offline = false;
    this.realm = '';
    /** @type {WorkspaceApi | null} */
    this.workspace = null;
    this.auth = freshAuth();
    this.renderVersion = 0;
    this.restoring = false;
    this.refreshing = false;
    /** @type {AuthState | null} */
    this.renderedAuth = null;
    /** @type {string | null} */
    this.renderedAuthView = null;
    root.addEventListener?.('compositionstart', (event) => {
      this.#composing = event.target instanceof Element ? event.target : null;
    });
    root.addEventListener?.('compositionend', () => {
      this.#composing = null;
      if (!this.#heldBack) return;
      this.#heldBack = false;
      this.render();
    });
  }

  // Replacing the auth state closes the old one's scope: its steps' late replies change nothing.
  get auth() {
    return this.#auth;
  }

  set auth(next) {
    if (this.#auth && this.#auth !== next) this.#auth.scope.close();
    this.#auth = next;
  }

  // The workspace class, imported the first time it is asked for; a failed import is tried again on
  // the next request.
  /** @returns {Promise<WorkspaceClass>} */
  loadWorkspace() {
    if (this.Workspace) return Promise.resolve(this.Workspace);
    if (this.#workspaceImport) return this.#workspaceImport;
    preloadWorkspace(this.root.ownerDocument);
    this.#workspaceImport = import('./workspace.js').then(
      (module) => {
        this.Workspace = module.Workspace;
        return module.Workspace;
      },
      (error) => {
        this.#workspaceImport = null;
        throw error;
      },
    );
    return this.#workspaceImport;
  }

  // Starts the import ahead of a step that may sign in; the step waits for it when it needs it.
  prepareWorkspace() {
    this.loadWorkspace().catch(() => {});
  }

  async start() {
    try {
      const reply = desktopStatus(await desktopInvoke('desktop_status'));
      this.configured = reply.configured;
      this.realm = reply.realm;
      if (reply.session) {
        await this.loadWorkspace();
        this.openWorkspace(reply.session);
      }
    } catch {
      // No answer, or a session without a realm: the gateway counts as not configured for this launch.
      this.configured = false;
    }
    this.started = true;
    this.render();
    await this.restoreIfIdle();
    this.refreshConnection(false);

    // The page's root is always in the window's document.
    const view = /** @type {Window} */ (this.root.ownerDocument.defaultView);
    const doc = this.root.ownerDocument;
    view.addEventListener('focus', () => this.refreshConnection(true));
    view.addEventListener('blur', () => {
      if (this.workspace?.thread.cancelRecording()) this.render();
    });
    view.addEventListener('online', () => this.refreshConnection(true));
    view.addEventListener('resize', () => {
      this.measureOverflow();
      this.workspace?.realtime.context();
    });
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'visible') this.refreshConnection(true);
    });
    view.setInterval(() => this.refreshConnection(false), updateInterval);
  }

  // Brings a remembered session back, unless the user has meanwhile started something of their own.
  async restoreIfIdle() {
    const auth = this.auth;
    if (!this.configured || this.workspace || this.restoring || auth.busy || auth.view !== 'login') return;
    this.restoring = true;
    try {
      const reply = desktopStatus(await desktopInvoke('restore_session'));
      if (reply.session && reply.realm === this.realm) await this.loadWorkspace();
      const idle = this.auth === auth && !auth.busy && auth.view === 'login' && !this.workspace;
      if (idle && reply.session && reply.realm === this.realm) this.openWorkspace(reply.session);
    } catch {
      // Tried again when the health check next finds the gateway back.
    } finally {
      this.restoring = false;
    }
  }

  async refreshConnection(force = false) {
    if (!this.configured || this.refreshing) return;
    this.refreshing = true;
    const wasOffline = this.offline;
    try {
      await gateway('health');
      this.offline = false;
      const workspace = this.workspace;
      if (workspace) {
        const due = needsRefresh({
          force,
          wasOffline,
          connected: workspace.realtime?.connected === true,
          lastRefresh: workspace.lastRefresh,
          now: Date.now(),
        });
        if (due) await workspace.refresh(true);
      } else if (wasOffline) {
        await this.restoreIfIdle();
      }
    } catch {
      this.offline = true;
    } finally {
      this.refreshing = false;
    }
    if (this.offline !== wasOffline) this.render();
  }

  // The workspace class must be loaded (loadWorkspace) before a workspace is opened.
  /** @param {SessionRecord | null} session */
  openWorkspace(session) {
    if (!this.realm || !session || !this.Workspace) throw new GatewayFailure('gateway_unavailable');
    const old = this.workspace;
    this.workspace = null;
    old?.dispose();
    this.auth = this.newAuth();
    const workspace = new this.Workspace(this, session, this.realm);
    this.workspace = workspace;
    this.render();
    Promise.resolve()
      .then(() => workspace.initialize())
      .catch(() => {});
    return workspace;
  }

  // The workspace leaves first, so nothing it does while disposing counts as current.
  closeWorkspace(notice = '') {
    const workspace = this.workspace;
    this.workspace = null;
    workspace?.dispose();
    this.auth = this.newAuth(notice);
    this.render();
  }

  /** @param {WorkspaceApi} workspace */
  async logout(workspace) {
    if (!workspace || workspace !== this.workspace) return;
    this.workspace = null;
    workspace.dispose();
    const auth = this.newAuth();
    auth.busy = true;
    this.auth = auth;
    this.render();
    try {
      const reply = await auth.scope.guard(gateway('logout'));
      if (reply?.revocation_confirmed === false) auth.notice = 'logoutRemoteUnknown';
    } catch {
      if (auth.scope.closed) return;
      auth.error = 'logoutStatusUnknown';
    }
    auth.busy = false;
    this.render();
  }

  /**
   * @param {string} [theme]
   * @param {string} [locale]
   */
  applyAppearance(theme, locale) {
    if (theme === 'light' || theme === 'dark') this.theme = theme;
    if (locale === 'ru' || locale === 'en') this.locale = locale;
    const documentElement = this.root.ownerDocument?.documentElement;
    documentElement?.setAttribute('data-theme', this.theme);
    documentElement?.setAttribute('lang', this.locale);
    this.t = copy(this.locale);
    writeStorage(themeKey, this.theme);
    writeStorage(localeKey, this.locale);
  }

  /** @param {string} theme */
  setTheme(theme) {
    this.applyAppearance(theme, undefined);
    this.render();
  }

  /** @param {string} locale */
  setLocale(locale) {
    this.applyAppearance(undefined, locale);
    this.render();
  }

  // Asks for a drawing of the page at the next animation frame; every render asked for until then is
  // drawn by that one.
  render() {
    if (this.#pending) return;
    const view = this.root.ownerDocument.defaultView;
    if (!view) return;
    this.#pending = {
      frame: view.requestAnimationFrame(() => this.renderNow()),
      timer: view.setTimeout(() => this.renderNow(), frameWait),
    };
  }

  // Draws now when a drawing is pending: for code that needs the page as its last change made it (to
  // focus a field that change showed).
  renderNow() {
    const pending = this.#pending;
    if (!pending) return;
    this.#pending = null;
    const view = this.root.ownerDocument.defaultView;
    view?.cancelAnimationFrame(pending.frame);
    view?.clearTimeout(pending.timer);
    this.draw();
  }

  // Puts the present state into the page. Elements with keys stay (see updateChildren), and with them
  // the focus, caret, selection and scroll the browser keeps in them; what the drawing replaces gets the
  // focus, caret and scroll offset of the element it replaces. Offsets are put back and the read-full
  // buttons measured before this returns, so the frame that paints the drawing shows them.
  draw() {
    const root = this.root;
    const doc = root.ownerDocument;
    // A field being composed in that this drawing would replace is not drawn over: the page waits for
    // the end of the composition (which draws it).
    const composing = this.#composing?.isConnected && root.contains(this.#composing) ? this.#composing : null;
    if (composing && !keptByUpdates(composing, root)) {
      this.#heldBack = true;
      return;
    }
    this.renderVersion += 1;

    const active = doc.activeElement;
    const focus = active && active !== root && root.contains(active) ? { key: active.getAttribute('data-focus'), ...selectionOf(active) } : null;

    // What the user typed survives every render of the same auth view, busy or showing an error alike.
    // Credentials are wiped by the steps themselves when they start or fail (wipeSecrets), never here.
    const auth = this.auth;
    const sameView = !this.workspace && this.renderedAuth === auth && this.renderedAuthView === auth.view;
    const typed = new Map();
    if (sameView) {
      for (const input of root.querySelectorAll('form input[name]')) {
        if (!(input instanceof HTMLInputElement) || input.type === 'file') continue;
        typed.set(input.name, { value: input.value, checked: input.checked });
      }
    }

    // A thread resized since it was noted is put back where it stood before it is noted for the drawing.
    /** @type {Map<string, ScrollNote>} */
    const scrolled = new Map();
    for (const node of root.querySelectorAll('[data-scroll]')) {
      scrolled.set(/** @type {string} */ (node.getAttribute('data-scroll')), this.#threads.has(node) ? this.keepStanding(node) : scrollOffsets(node));
    }

    const workspace = this.workspace;
    const drawn = workspace ? workspace.render() : renderAuth(this);
    // The card's fields are drawn empty: the drawing is given what the user typed, so that a kept field
    // already shows it and keeps its caret, selection and undo history.
    for (const input of typed.size > 0 ? drawn.querySelectorAll('form input[name]') : []) {
      if (!(input instanceof HTMLInputElement)) continue;
      const noted = typed.get(input.name);
      if (!noted || input.type === 'file') continue;
      if (input.type === 'checkbox') input.checked = noted.checked;
      else input.value = noted.value;
    }
    // The drawn tree goes into the page's: what it keeps stays attached (see updateChildren).
    this.#heldBack = updateChildren(root, [drawn], { hold: composing });
    this.renderedAuth = workspace ? null : auth;
    this.renderedAuthView = workspace ? null : auth.view;

    root.setAttribute('aria-busy', 'false');

    // A focused element that stayed keeps its focus and caret as the browser holds them; one that was
    // replaced hands them to the element with its data-focus value.
    if (active && doc.activeElement !== active && focus?.key !== null && focus?.key !== undefined) {
      const target = /** @type {HTMLInputElement | undefined} */ ([...root.querySelectorAll('[data-focus]')].find((node) => node.getAttribute('data-focus') === focus.key));
      if (target) focusWithSelection(target, focus);
    }

    // The read-full buttons are measured first, so a thread that follows its newest message is pinned
    // to the bottom of what will be painted.
    this.measureOverflow();
    this.restoreScroll(scrolled);
    this.workspace?.afterRender();
    this.watchThreads();
  }

  // Notes where each conversation thread on the page stands now (one not laid out keeps its note) and
  // watches its size and its scrolling; a thread that left the page is no longer watched.
  watchThreads() {
    const view = this.root.ownerDocument.defaultView;
    if (!this.#resizes && view?.ResizeObserver) {
      this.#resizes = new view.ResizeObserver(() => {
        // The editor below a thread takes the height its text needs at its new width first: a change of
        // its height resizes the thread again, which this observer then hears.
        this.workspace?.thread.refitComposer();
        for (const node of this.#threads.keys()) this.keepStanding(node);
      });
      // Scroll events do not bubble; a listener of the capture phase hears every thread's.
      this.root.addEventListener(
        'scroll',
        (event) => {
          if (event.target instanceof Element && this.#threads.has(event.target)) this.keepStanding(event.target);
        },
        true,
      );
    }
    for (const node of this.#threads.keys()) {
      if (this.root.contains(node)) continue;
      this.#threads.delete(node);
      this.#resizes?.unobserve(node);
    }
    for (const node of this.root.querySelectorAll('.thread[data-scroll]')) {
      const known = this.#threads.has(node);
      if (!known) this.#resizes?.observe(node);
      if (!known || node.clientHeight > 0) this.#threads.set(node, standing(node));
    }
  }

  // A thread whose box changed size since it was noted is put back where it stood: one that was at
  // its newest message is at it again, so it goes on following new ones; any other gets the message
  // that was at the top of its view back where it was. The thread is then noted as it stands. One not
  // laid out (a hidden pane) keeps its note for when it is shown again.
  /**
   * @param {Element} node
   * @returns {ScrollNote}
   */
  keepStanding(node) {
    const noted = this.#threads.get(node);
    if (node.clientHeight === 0) return noted ?? scrollOffsets(node);
    if (noted && (noted.width !== node.clientWidth || noted.box !== node.clientHeight)) {
      if (noted.atBottom) node.scrollTop = node.scrollHeight;
      else placeAnchor(node, noted);
    }
    const now = standing(node);
    this.#threads.set(node, now);
    return now;
  }

  // A conversation thread that is not being searched follows its newest message when it was at the
  // bottom or is new, unless a jump to a message is pending. Any other thread keeps the message that
  // was at the top of its view where it was, whatever the drawing added or dropped above or below it;
  // when that message is gone, it gets its old offset back, plus the growth of its height while older
  // messages are put in front. Every other noted element gets its old offset back.
  /** @param {Map<string, ScrollNote>} scrolled */
  restoreScroll(scrolled) {
    const current = this.workspace;
    for (const node of this.root.querySelectorAll('[data-scroll]')) {
      const noted = scrolled.get(/** @type {string} */ (node.getAttribute('data-scroll')));
      const thread = node.classList.contains('thread');
      const follows = thread && node.getAttribute('data-searching') !== 'true' && (!noted || noted.atBottom) && !current?.jumpTarget;
      if (follows) {
        node.scrollTop = node.scrollHeight;
        continue;
      }
      if (!noted) continue;
      node.scrollTop = noted.top;
      if (!placeAnchor(node, noted) && thread && current?.prepending) node.scrollTop = noted.top + node.scrollHeight - noted.height;
    }
  }

  // Every body is measured before any button changes, so the page is laid out once for all of them
  // (a change between two measurements would lay it out again for the next), and only the buttons
  // whose state changes are touched.
  measureOverflow() {
    /** @type {{ more: HTMLElement, hidden: boolean }[]} */
    const measured = [];
    for (const holder of this.root.querySelectorAll('[data-overflow]')) {
      const body = holder.querySelector('.bubble-body');
      const more = /** @type {HTMLElement | null} */ (holder.querySelector('[data-overflow-button]'));
      if (body && more) measured.push({ more, hidden: !(body.scrollHeight - body.clientHeight > 1) });
    }
    for (const { more, hidden } of measured) if (more.hidden !== hidden) more.hidden = hidden;
  }

  // --- The auth card's steps ---

  // Empties every credential field of the card (marked data-secret: passwords, the confirmation code,
  // the reset token). Runs when a step starts and when it fails; the next render carries the empty
  // values over like any other typed value.
  wipeSecrets() {
    for (const input of this.root.querySelectorAll?.('input[data-secret]') ?? []) {
      if (input instanceof HTMLInputElement) input.value = '';
    }
  }

  newAuth(notice = '') {
    return freshAuth(notice);
  }

  /** @param {string} view */
  showAuth(view) {
    const auth = this.auth;
    if (auth.busy || this.workspace) return;
    auth.view = view;
    auth.error = '';
    auth.notice = '';
    if (view === 'login') auth.pending = null;
    this.render();
    if (view === 'register' && !auth.offer) this.loadOffer();
  }

  // Allowed without a configured gateway: the native side answers the terms itself.
  async loadOffer() {
    const auth = this.auth;
    if (auth.offerBusy || this.workspace) return;
    auth.offerBusy = true;
    this.render();
    let offer = null;
    try {
      const reply = await auth.scope.guard(gateway('registration_offer'));
      if (typeof reply?.version === 'string') offer = { version: reply.version, text: text(reply.text), text_en: text(reply.text_en) };
    } catch {
      if (auth.scope.closed) return;
      offer = null;
    }
    auth.offer = offer;
    auth.offerBusy = false;
    this.render();
  }

  blocked(auth = this.auth) {
    return auth.busy || Boolean(this.workspace) || !this.configured;
  }

  // Runs one step of the card. The step makes its gateway calls through the state's scope, so once the
  // state is replaced its replies end the step here and change nothing.
  /**
   * @param {(auth: AuthState) => Promise<void>} step
   * @param {string} fallback
   */
  async authAction(step, fallback) {
    const auth = this.auth;
    if (this.blocked(auth)) return;
    auth.busy = true;
    auth.error = '';
    auth.notice = '';
    this.wipeSecrets();
    this.render();
    try {
      await step(auth);
    } catch (error) {
      if (auth.scope.closed) return;
      const wrongLogin = fallback === 'invalidLogin' && error instanceof GatewayFailure && error.status === 401;
      auth.error = wrongLogin ? 'invalidLogin' : errorKey(error, fallback);
      this.wipeSecrets();
    }
    if (auth.scope.closed) return;
    auth.busy = false;
    this.render();
  }

  /** @param {string} key */
  authError(key) {
    const auth = this.auth;
    if (this.blocked(auth)) return;
    auth.error = key;
    auth.notice = '';
    this.wipeSecrets();
    this.render();
  }

  // Opens the workspace for a sign-in reply, which the native side has reduced to a session summary.
  /**
   * @param {AuthState} auth
   * @param {unknown} reply
   */
  async signedIn(auth, reply) {
    auth.scope.check();
    const session = validatedSession(reply);
    if (!session) throw new GatewayFailure('gateway_unavailable');
    await auth.scope.guard(this.loadWorkspace());
    this.openWorkspace(session);
  }

  /** @param {Record<string, FormDataEntryValue>} fields */
  login(fields) {
    return this.authAction(async (auth) => {
      this.prepareWorkspace();
      const reply = await auth.scope.guard(gateway('login', {
        body: { identifier: text(fields.identifier).trim().slice(0, 254), password: text(fields.password) },
        remember: fields.remember !== undefined,
      }));
      await this.signedIn(auth, reply);
    }, 'invalidLogin');
  }

  /** @param {Record<string, FormDataEntryValue>} fields */
  register(fields) {
    const auth = this.auth;
    if (this.blocked(auth) || !auth.offer?.version || fields.accepted === undefined) return undefined;
    if (text(fields.password) !== text(fields.repeat_password)) return this.authError('passwordsMismatch');
    const version = auth.offer.version;
    return this.authAction(async (current) => {
      const email = text(fields.email).trim().slice(0, 254);
      const reply = await current.scope.guard(gateway('register', {
        body: {
          email,
          password: text(fields.password),
          display_name: text(fields.display_name).trim().slice(0, 64),
          registration_disclaimer_accepted: true,
          registration_disclaimer_version: version,
        },
      }));
      current.pending = { email, remember: fields.remember !== undefined, flow: safeText(reply?.registration_flow, 4096) };
      current.resendUntil = timeOf(reply?.resend_available_at);
      current.view = 'confirm';
      this.scheduleResendRender(current);
    }, 'failed');
  }

  /** @param {Record<string, FormDataEntryValue>} fields */
  confirmRegistration(fields) {
    if (!this.auth.pending) return undefined;
    return this.authAction(async (auth) => {
      this.prepareWorkspace();
      // Checked before the step started; only a registration reply sets it.
      const pending = /** @type {NonNullable<AuthState['pending']>} */ (auth.pending);
      /** @type {Record<string, string>} */
      const body = { email: pending.email, code: text(fields.code).trim().slice(0, 12) };
      if (pending.flow) body.registration_flow = pending.flow;
      const reply = await auth.scope.guard(gateway('registration_confirm', { body, remember: pending.remember }));
      await this.signedIn(auth, reply);
    }, 'invalid');
  }

  resendRegistration() {
    const auth = this.auth;
    if (!auth.pending || auth.resendUntil > Date.now()) return undefined;
    return this.authAction(async (current) => {
      // Checked before the step started; only a registration reply sets it.
      const pending = /** @type {NonNullable<AuthState['pending']>} */ (current.pending);
      /** @type {Record<string, string>} */
      const body = { email: pending.email };
      if (pending.flow) body.registration_flow = pending.flow;
      const reply = await current.scope.guard(gateway('registration_resend', { body }));
      const flow = safeText(reply?.registration_flow, 4096);
      if (flow) pending.flow = flow;
      current.resendUntil = timeOf(reply?.resend_available_at);
      current.notice = 'resent';
      this.scheduleResendRender(current);
    }, 'failed');
  }

  // One render when the wait for a new code is over. A wait longer than one timer may run is covered
  // by timers one after another; whichever timer finds the wait ended renders, so the button becomes
  // available without another render. A later wait (a new code was sent) has timers of its own.
  /** @param {AuthState} auth */
  scheduleResendRender(auth) {
    const until = auth.resendUntil;
    const wait = until - Date.now();
    if (wait <= 0) return;
    setTimeout(() => {
      if (auth.scope.closed || auth.view !== 'confirm' || auth.resendUntil !== until) return;
      if (Date.now() >= until) this.render();
      else this.scheduleResendRender(auth);
    }, Math.min(wait + resendSlack, resendTimerLimit));
  }

  /** @param {Record<string, FormDataEntryValue>} fields */
  requestRecovery(fields) {
    return this.authAction(async (auth) => {
      await auth.scope.guard(gateway('recovery_start', { body: { email: text(fields.email).trim().slice(0, 254) } }));
      auth.view = 'recover_sent';
    }, 'failed');
  }

  /** @param {Record<string, FormDataEntryValue>} fields */
  completeRecovery(fields) {
    if (this.blocked()) return undefined;
    if (text(fields.password) !== text(fields.repeat_password)) return this.authError('passwordsMismatch');
    const token = resetToken(fields.reset_token);
    if (!token) return this.authError('invalid');
    return this.authAction(async (auth) => {
      await auth.scope.guard(gateway('recovery_complete', { body: { token, password: text(fields.password) } }));
      this.auth = this.newAuth('passwordChanged');
      this.render();
    }, 'expired');
  }
}

const root = globalThis.document?.getElementById('app');
if (root) new DesktopApp(root).start();
