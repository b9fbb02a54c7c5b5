// The contract between the page's parts: the application shell (messenger/app.js), the workspace
// (messenger/workspace.js), its conversation pane (messenger/thread.js) and its realtime client
// (integrations/realtime.js), and the records they pass between them. Only the type checker reads this
// file (`npm run typecheck`); it is not one of the page's assets. Modules refer to it with JSDoc:
//   /** @typedef {import('../../types/contract').Thread} Thread */

// ---- Records rebuilt from service replies (messenger/model.js) ----

export type ConversationType = 'direct' | 'secret' | 'group' | 'channel';

export interface PersonRecord {
  user_id: string;
  display_name: string;
  nickname: string;
  username: string;
  status_text: string;
  has_avatar: boolean;
}

export interface Membership {
  user_id: string;
  role: string;
}

export interface ConversationRecord {
  chat_id: string;
  type: ConversationType;
  name: string;
  description: string;
  owner_user_id: string;
  participant_a_user_id: string;
  participant_b_user_id: string;
  avatar_asset_id: string;
  latest_sequence: number;
  read_sequence: number;
  unread_count: number;
  updated_at: string;
  created_at: string;
  /** "closed", "removed", or "unverified" (set by the page for a chat it could not re-read). */
  lifecycle_state: string;
  participation: string;
  member_count: number;
  memberships: Membership[];
}

export interface MessageReference {
  message_id: string;
  chat_id: string;
  sequence: number;
  body_preview: string;
}

export interface MessageRecord {
  message_id: string;
  chat_id: string;
  sender_user_id: string;
  sequence: number;
  body: string;
  root_post_id: string;
  attachments: { media_id: string; kind: 'file' | 'photo' | 'voice' | 'video' }[];
  reply_to: MessageReference | null;
  forwarded_from: MessageReference | null;
  created_at: string;
  updated_at: string;
  edit_version: number;
  deleted: boolean;
  secret: boolean;
}

// ---- Bridge (messenger/bridge.js) ----

/** A translation key of messenger/text.js; error, notice and feedback values are stored as keys. */
export type TextKey = string;
export type Translate = (key: TextKey) => string;

export interface GatewayOptions {
  params?: Record<string, string>;
  query?: Record<string, string | number>;
  body?: unknown;
  remember?: boolean;
}

/** The session summary as the page keeps it (`validatedSession`). */
export interface SessionRecord {
  accountId: string;
  persistence: 'persistent' | 'session_only';
}

/**
 * A cancellation scope: one per state object (workspace, auth state, dialog). Closing it makes every
 * later `guard` fail with the scope's code, so a reply that arrives after its state ended is dropped
 * in one place.
 */
export interface CancelScope {
  readonly closed: boolean;
  readonly signal: AbortSignal;
  close(): void;
  /** Throws the scope's failure when it is closed. */
  check(): void;
  /** Awaits the promise; throws the scope's failure when the scope is closed before or after. */
  guard<T>(promise: Promise<T>): Promise<T>;
  /** A scope that closes with this one, or on its own. */
  child(code: string): CancelScope;
}

// ---- Shell (messenger/app.js), as the workspace and its views see it ----

export interface Shell {
  readonly t: Translate;
  readonly locale: 'ru' | 'en';
  readonly theme: 'light' | 'dark';
  readonly root: HTMLElement;
  readonly offline: boolean;
  readonly workspace: WorkspaceApi | null;
  /** Asks for a drawing of the page at the next animation frame; one drawing serves every change before it. */
  render(): void;
  /** Draws at once when a drawing is pending: for code that needs the page to show its last change. */
  renderNow(): void;
  closeWorkspace(notice?: TextKey): void;
  applyAppearance(theme?: string, locale?: string): void;
  setTheme(theme: string): void;
  setLocale(locale: string): void;
  logout(workspace: WorkspaceApi): Promise<void>;
  measureOverflow(): void;
}

// ---- Desktop context (sent with native_set_context) ----

export interface DesktopContext {
  active_chat_id: string | null;
  voice_allowed: boolean;
  notifications_enabled: boolean;
  dialog_open: boolean;
}

// ---- Conversation pane (messenger/thread.js), as the workspace drives it ----

/** A chat's unsent composition; owned by the thread. The workspace only asks whether one exists. */
export type Draft = object;

/** What a jump names: a message, its sequence, optionally its chat, and whether to ask the gateway. */
export interface JumpReference {
  message_id: string;
  sequence?: number;
  chat_id?: string;
  reauthorize?: boolean;
}

/** A realtime event as the gateway sent it (already filtered natively). */
export interface RealtimeEvent {
  type?: unknown;
  chat_id?: unknown;
  [field: string]: unknown;
}

export interface Thread {
  /** The chat shown in the pane; empty when none. */
  readonly chatId: string;
  readonly drafts: Map<string, Draft>;
  /** A message to scroll into view after the next render; empty when none. */
  readonly jumpTarget: string;
  /** The last load put older messages in front; the shell keeps the reader's place. */
  readonly prepending: boolean;
  select(chat: ConversationRecord): void;
  /** Reloads the newest page of the shown chat; true when nothing had to be done or it succeeded. */
  refresh(chat: ConversationRecord, periodic?: boolean): Promise<boolean>;
  /** Drops the chat's window and draft; for the shown chat also deselects it and closes dialogs. */
  forget(id: string): void;
  /** Drops every message window (drafts stay) and cancels a recording. */
  invalidateHistory(): void;
  /** Cancels a voice recording; answers whether one was armed or a microphone command ran. */
  cancelRecording(): boolean;
  checkActiveRecording(chat: ConversationRecord | undefined): void;
  canCompose(chat: ConversationRecord, draft: Draft | undefined): boolean;
  /** The newest message of the chat's window while that window holds the newest messages, else null. */
  lastMessage(id: string): MessageRecord | null;
  applyRealtime(chat: ConversationRecord, event: RealtimeEvent): void;
  jumpTo(chat: ConversationRecord, reference: JumpReference): Promise<void> | void;
  /** The conversation pane for the chat, or the empty pane. */
  render(chat: ConversationRecord | undefined): HTMLElement;
  afterRender(): void;
  /** Gives the open chat's editor the height its text needs at its width now, where the browser does not. */
  refitComposer(): void;
  dispose(): void;
}

export interface ThreadConstructor {
  new (workspace: WorkspaceApi): Thread;
}

// ---- Realtime client (integrations/realtime.js), as the workspace drives it ----

export interface RealtimeConnection {
  /** True after status "connected" until any other status or a new reconcile. */
  readonly connected: boolean;
  start(): void;
  stop(): void;
  /** Sends the workspace's desktop context when its JSON text changed. */
  context(): void;
}

export interface RealtimeConnectionConstructor {
  new (workspace: WorkspaceApi): RealtimeConnection;
}

// ---- Workspace (messenger/workspace.js), as the shell, the pane, the realtime client and the views use it ----
// (Its chat paging, people and avatar caches, list search and dialogs are written in chat-paging.js,
// people-cache.js, list-search.js and dialogs.js; the workspace's methods of those names call them.)

export type Tab = 'chats' | 'contacts' | 'settings';
export type SearchMode = 'local' | 'people' | 'group' | 'channel';

export interface SearchState {
  mode: SearchMode;
  query: string;
  results: (PersonRecord | ConversationRecord)[];
  loading: boolean;
  error: TextKey;
  cursor: string;
}

export interface SettingsState {
  profile?: PersonRecord | null;
  consent?: { email: boolean; phone: boolean } | null;
  pending?: { display_name: string; nickname: string; status_text: string; locale: string; theme: string } | null;
  consentPending?: { email: boolean; phone: boolean } | null;
  notifications?: boolean;
  error?: TextKey;
  consentError?: TextKey;
  feedback?: TextKey;
  consentFeedback?: TextKey;
  saving?: boolean;
  savingConsent?: boolean;
  /** Raised by every consent the gateway answered to a save; older consent loads are discarded. */
  consentRevision?: number;
  uploadingAvatar?: boolean;
  /** The account's raw profile values as received, for the profile form. */
  raw?: { display_name: string; nickname: string; status_text: string } | null;
}

/** A modal dialog of the workspace: its body, a close function, the element and its own scope. */
export interface DialogSurface {
  body: HTMLElement;
  close(): void;
  dialog: HTMLDialogElement;
  scope: CancelScope;
  busy?: boolean;
  /** An attachment's save runs from this dialog. */
  saving?: boolean;
}

export interface PeoplePage {
  people: PersonRecord[];
  cursor: string;
}

export interface WorkspaceApi {
  readonly app: Shell;
  readonly t: Translate;
  readonly accountId: string;
  readonly realm: string;
  readonly persistence: 'persistent' | 'session_only';
  /** This workspace is the shell's and not disposed. */
  readonly current: boolean;
  readonly scope: CancelScope;
  readonly thread: Thread;
  readonly realtime: RealtimeConnection;
  readonly chats: Map<string, ConversationRecord>;
  readonly contacts: Map<string, PersonRecord>;
  readonly dialogs: Set<HTMLDialogElement>;
  readonly selected: ConversationRecord | undefined;
  readonly ready: boolean;
  readonly revalidating: boolean;
  /** The selection a revalidation keeps while the list is read again; null otherwise. */
  readonly pendingSelection: ConversationRecord | null;
  readonly lastRefresh: number;
  readonly jumpTarget: string;
  readonly prepending: boolean;
  tab: Tab;
  mobileDetail: boolean;
  feedback: TextKey;
  settings: SettingsState;

  initialize(): Promise<void>;
  dispose(): void;
  assertCurrent(): void;
  /** Every gateway operation of the signed-in screen; fails with "workspace_closed" once closed. */
  request(operation: string, options?: GatewayOptions, scope?: CancelScope): Promise<any>;
  refresh(periodic?: boolean): Promise<boolean>;
  loadChats(append?: boolean): Promise<boolean>;
  loadContacts(): Promise<boolean>;
  loadProfile(): Promise<boolean>;
  loadConsent(): Promise<boolean>;
  verifyExisting(chat: ConversationRecord, options?: { requireRoster?: boolean; scope?: CancelScope }): Promise<ConversationRecord>;
  sortedChats(): ConversationRecord[];
  selectChat(chat: ConversationRecord | undefined): void;
  addChat(chat: ConversationRecord): void;
  forgetChat(id: string): void;
  removeChat(id: string): void;
  markClosed(chat: ConversationRecord): void;
  /** Local changes of the contacts after the gateway carried them out; a contacts reply started before is discarded. */
  addContact(person: PersonRecord): void;
  removeContact(id: string): void;
  /** Called by the realtime client for every new epoch. */
  revalidateMembership(): void;
  rememberPerson(person: PersonRecord): void;
  person(id: string): PersonRecord | undefined;
  personName(id: string): string;
  chatName(chat: ConversationRecord): string;
  renderAvatar(person: PersonRecord | undefined, fallback?: string, sizeClass?: string): HTMLElement;
  renderChatAvatar(chat: ConversationRecord, sizeClass?: string): HTMLElement;
  loadPerson(id: string): Promise<void>;
  loadAvatar(person: PersonRecord | undefined, replace?: boolean): Promise<void>;
  findPeople(query: string, cursor: string, active: () => boolean): Promise<PeoplePage | null>;
  changeTab(tab: Tab): void;
  dialog(title: string): DialogSurface;
  closeDialogs(): void;
  performDialog(surface: DialogSurface, execute: (scope: CancelScope) => Promise<unknown>, options?: { closeOnSuccess?: boolean }): Promise<void>;
  confirm(message: TextKey, label: TextKey, execute: (scope: CancelScope) => Promise<unknown>): DialogSurface;
  renderApp(): void;
  render(): HTMLElement;
  afterRender(): void;
}
