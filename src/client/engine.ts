// The one client object of a page. It holds the profile's state and wires up the concerns that
// own the rest: the relay session, the direct-message inbox, relationships and cards.
import { cardFields, clampName } from './card-fields';
import * as cards from './cards';
import { insertMessage, MS_WINDOW } from './dm';
import type { DmChecker } from './dm-checkers';
import { Inbox } from './inbox';
import { Kind } from './kinds';
import { clampChars, Limits } from './limits';
import { encrypt } from './nip44';
import {
  conversationKey,
  decodeNip19,
  finalizeEvent,
  fromHex,
  generateSecretKey,
  nowSeconds,
  npubEncode,
  nsecEncode,
  publicKeyOf,
  toHex,
} from './nostr';
import * as relations from './relations';
import { Outbox, type OutboxItem } from './outbox';
import { RelayRefusal, RelaySession } from './session';
import { emptyProfile } from './store';
import * as agentService from './official';
import type { AgentInputs, AgentTask, OfficialStatus } from './official';
import type {
  AgentSource,
  Card,
  CardFields,
  DeepReadonly,
  MatchReport,
  ProjectEntry,
  ChatMessage,
  ConnectionStatus,
  DmPayload,
  LiveMessage,
  NostrEvent,
  ProfileState,
  ProfileStore,
  Relationship,
  WebSocketCtor,
} from './types';

export interface EngineOptions {
  store: ProfileStore;
  relay: string;
  onChange?: () => void;
  WS?: WebSocketCtor;
  /** Where the applied direct messages are kept between page loads; none: memory only. */
  history?: ProfileStore;
  /** Where the messages not yet accepted by the relay are kept; none: memory only. */
  outbox?: ProfileStore;
  /** Where received direct messages are checked; the page's own thread by default. */
  checker?: DmChecker;
  /** The public key of `sk` when derived already (by a worker): used for that key only. */
  derived?: { sk: string; pk: string };
}

const SAVE_DEBOUNCE_MS = 30;
/** At most one read receipt per friend in this time; the marks in between wait for its end. */
export const RECEIPT_GAP_MS = 5_000;
const NSEC_RUN = /nsec1[023456789acdefghjklmnpqrstuvwxyz]{58}/;
export const BAD_KEY = '这不是有效的密钥（应以 nsec1 开头）';

/** A stored value that is not an object counts as no stored state. */
function loadState(raw: unknown): ProfileState {
  const s = (raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {}) as Partial<ProfileState>;
  for (const k of ['peers', 'ignored', 'blocked', 'reports', 'groups', 'read', 'newFriends'] as const) {
    if (!s[k] || typeof s[k] !== 'object' || Array.isArray(s[k])) (s as Record<string, unknown>)[k] = {};
  }
  for (const k of ['skills', 'projects'] as const) {
    if (!Array.isArray(s[k])) (s as Record<string, unknown>)[k] = [];
  }
  // A read mark past any real clock (a sender's wild clock moved it before such times were
  // refused) would hide every later message from the unread count.
  const latest = Date.now() + MS_WINDOW;
  for (const [peer, mark] of Object.entries(s.read!)) {
    if (typeof mark !== 'number' || !Number.isFinite(mark) || mark > latest) delete s.read![peer];
  }
  if (s.readBy !== undefined) {
    if (!s.readBy || typeof s.readBy !== 'object' || Array.isArray(s.readBy)) delete s.readBy;
    else {
      for (const [peer, mark] of Object.entries(s.readBy)) {
        if (typeof mark !== 'number' || !Number.isFinite(mark) || mark > latest) {
          delete s.readBy[peer];
        }
      }
    }
  }
  if (s.receipts !== undefined && s.receipts !== true) delete s.receipts;
  return s as ProfileState;
}

export class ClientEngine {
  store: ProfileStore;
  relayUrl: string;
  onChange: () => void;
  /** Each message from someone else applied while live; never for the replayed history. */
  onLive: (message: LiveMessage) => void = () => {};
  /** Each time the stored history has been delivered and applied after a login. */
  onSynced: () => void = () => {};
  WS: WebSocketCtor;
  state: ProfileState;
  readonly agentRequestsSent = new Map<string, number>();

  /** The relay connection; its own members are reached through it. */
  readonly session: RelaySession;
  private inbox: Inbox;
  private outbox: Outbox;
  private history: ProfileStore | undefined;
  private pkCache: string | null = null;
  private ckCache = new Map<string, Uint8Array>();
  private saveTimer: ReturnType<typeof setTimeout> | undefined = undefined;
  private arriving: LiveMessage | null = null;
  // The person whose message is being applied, and whether they counted as a friend before it.
  private accepting: { peer: string; mine: boolean; wasFriend: boolean } | null = null;
  // Whether this key's earlier messages were applied before (a stored history, or a finished
  // replay): only then does a replayed acceptance tell something new. The first replay of a key
  // just imported rebuilds friendships the person already knows.
  private knewHistory = false;
  // The own card is looked up once the connection is online: after an import, or when start-up
  // asks for it (a key without an intro: the card may be on the relay from another device).
  private wantOwnCard = false;
  // Counts the person's own edits of the card, so a late lookup never overwrites one.
  private cardEdits = 0;
  // Read receipts, per friend: the newest mark sent, when the last one left, the timer of the
  // next, and the friends whose mark waits for the connection.
  private receiptSent = new Map<string, number>();
  private receiptAt = new Map<string, number>();
  private receiptTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private receiptOwed = new Set<string>();

  constructor(opts: EngineOptions) {
    this.store = opts.store;
    this.relayUrl = opts.relay;
    this.onChange = opts.onChange ?? (() => {});
    this.WS = opts.WS ?? (globalThis.WebSocket as unknown as WebSocketCtor);
    this.state = loadState(this.store.get());
    if (opts.derived && this.ready && opts.derived.sk === this.state.sk) {
      this.pkCache = opts.derived.pk;
    }
    this.history = opts.history;
    const me = () => (this.ready ? this.pk : null);
    this.session = new RelaySession({
      url: () => this.relayUrl,
      WS: () => this.WS,
      me,
      sign: (kind, content, tags) => this.sign(kind, content, tags),
      signAway: (kind, content, tags) =>
        this.inbox.checker.sign?.(fromHex(this.state.sk ?? ''), {
          kind,
          content,
          tags,
          created_at: nowSeconds(),
        }) ?? null,
      // While the replay streams in, the connection's own news waits for its end, where one
      // render shows it with the history: a render rebuilds and lays out the whole page. A
      // connection that goes down shows at once.
      notify: () => {
        if (this.session.status === 'online' && this.wantOwnCard) void this.restoreOwnCard();
        if (this.session.status === 'online') {
          this.outbox.flush();
          for (const peer of [...this.receiptOwed]) this.sendReceipt(peer);
        }
        if (this.session.status !== 'online' || this.session.synced !== false) this.onChange();
      },
      onDm: (event, raw) => this.inbox.receive(event, raw),
      applied: (id) => this.inbox.seen.has(id),
      whenDrained: (then) => this.inbox.whenDrained(then),
      correspondents: () => relations.correspondents(this.state),
      places: () => this.inbox.places,
      ownEvent: (id) => this.inbox.own.get(id) ?? null,
      // The history replayed so far is saved once, and the interface renders it.
      synced: () => {
        this.knewHistory = true;
        // The replay brought the waiting messages whose OK was lost with a connection.
        this.outbox.prune();
        this.changed();
        this.onSynced();
      },
    });
    this.inbox = new Inbox({
      me,
      key: (peer) => this.ck(peer),
      state: () => this.state,
      // The replay after connecting brings old news: only what arrives once it is delivered
      // counts as live. The relationship is taken before the message changes it.
      applying: ({ peer, mine }, payload) => {
        const before = this.rel(peer);
        // A receipt is no news for the person: it only changes how own messages read.
        const news = !mine && payload.t !== 'read' && this.session.synced === true;
        this.arriving = news ? { peer, payload, before } : null;
        this.accepting = { peer, mine, wasFriend: before === 'friend' };
      },
      // While a replay streams in, nothing is saved or rendered: one save follows at its end.
      applied: () => {
        this.noteNewFriend();
        if (this.session.synced !== false) this.changed();
        const live = this.arriving;
        this.arriving = null;
        if (live) this.onLive(live);
      },
      ...(opts.checker ? { checker: opts.checker } : {}),
    });
    this.outbox = new Outbox({
      me,
      online: () => this.session.status === 'online',
      publish: (event) => this.publish(event),
      known: (id) => this.inbox.seen.has(id),
      // Signed here or checked on its way in, like any other own message.
      sent: (item) => this.onDm(item.event),
      changed: () => this.onChange(),
      ...(opts.outbox ? { store: opts.outbox } : {}),
    });
    this.outbox.restore();
    if (this.ready) this.inbox.useSecret(fromHex(this.state.sk ?? ''));
    if (this.history && this.ready) this.inbox.restore(this.history.get());
    this.knewHistory = this.inbox.seen.size > 0;
  }

  // ---- Identity and the persisted profile ----

  get ready(): boolean {
    return typeof this.state.sk === 'string' && this.state.sk !== '';
  }

  get pk(): string {
    if (this.pkCache === null) this.pkCache = publicKeyOf(fromHex(this.state.sk ?? ''));
    return this.pkCache;
  }

  get npub(): string {
    return npubEncode(this.pk);
  }

  get nsec(): string {
    return nsecEncode(fromHex(this.state.sk ?? ''));
  }

  /** Where received messages are checked: "native" (the desktop host), "workers" or "page". */
  get checkMode(): DmChecker['mode'] {
    return this.inbox.checker.mode;
  }

  save(): void {
    clearTimeout(this.saveTimer);
    this.saveTimer = undefined;
    this.store.set(this.state);
    // After the state: a history that names an event whose effect the state lacks would hide
    // that event from the next replay.
    if (this.history && this.inbox.dirty) {
      const record = this.inbox.snapshot();
      if (record) this.history.set(record);
      this.inbox.dirty = false;
    }
    this.onChange();
  }

  changed(): void {
    clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => this.save(), SAVE_DEBOUNCE_MS);
  }

  create(name: string): void {
    this.state.sk = toHex(generateSecretKey());
    this.state.name = clampName(name);
    this.forgetKey();
    this.save();
  }

  setProfile(card: { name?: unknown; intro?: unknown; skills?: unknown }): void {
    this.cardEdits += 1;
    Object.assign(this.state, cardFields(card));
    this.save();
  }

  importKey(text: string): void {
    const run = typeof text === 'string' ? NSEC_RUN.exec(text) : null;
    let sk: Uint8Array | null = null;
    if (run) {
      try {
        const decoded = decodeNip19(run[0]);
        // A correct checksum is not enough: zero or a value past the curve order is no key.
        if (decoded.type === 'nsec') {
          publicKeyOf(decoded.data as Uint8Array);
          sk = decoded.data as Uint8Array;
        }
      } catch {
        sk = null;
      }
    }
    if (!sk) throw new Error(BAD_KEY);
    this.close();
    const old = this.state;
    const next = emptyProfile(toHex(sk), old.name ?? '');
    if (old.relay !== undefined) next.relay = old.relay;
    if (old.agentCmd !== undefined) next.agentCmd = old.agentCmd;
    if (old.notify !== undefined) next.notify = old.notify;
    if (old.preview !== undefined) next.preview = old.preview;
    if (old.receipts !== undefined) next.receipts = old.receipts;
    this.state = next;
    this.forgetKey();
    this.wantOwnCard = true;
    this.save();
    this.connect();
  }

  /** Looks the own card up once online, when the profile has a key but no intro. */
  restoreCardWhenOnline(): void {
    if (!this.ready || this.state.intro) return;
    this.wantOwnCard = true;
    if (this.status === 'online') void this.restoreOwnCard();
  }

  /**
   * Takes the own card back from the relay when the profile has none: a key restored on another
   * device still has its card on the plaza. What the person wrote meanwhile wins; a lookup that
   * fails is tried again at the next connection.
   */
  async restoreOwnCard(): Promise<void> {
    this.wantOwnCard = false;
    if (!this.ready || this.state.intro) return;
    const pk = this.pk;
    const edits = this.cardEdits;
    let card: Card | null;
    try {
      card = await this.fetchCard(pk);
    } catch {
      if (this.ready && this.pk === pk) this.wantOwnCard = true;
      return;
    }
    if (!card || card.pk !== pk || !this.ready || this.pk !== pk) return;
    if (this.cardEdits !== edits || this.state.intro) return;
    Object.assign(this.state, cardFields(card));
    this.state.published = true;
    this.state.cardAt = Math.max(this.state.cardAt ?? 0, card.at);
    this.save();
  }

  /** Friends who accepted the own request and whose conversation was not opened since. */
  get newFriends(): string[] {
    return Object.keys(this.state.newFriends ?? {}).filter((peer) => this.rel(peer) === 'friend');
  }

  /**
   * Marks a friendship the other side just completed: an acceptance (or a hello answering the
   * own request) that arrived live, or in a replay of a key whose history was known. One the
   * person made by accepting a request they already know of.
   */
  private noteNewFriend(): void {
    const a = this.accepting;
    this.accepting = null;
    if (!a || a.wasFriend || this.rel(a.peer) !== 'friend') return;
    if (this.state.peers[a.peer]?.outAccept) return;
    const live = this.session.synced === true;
    if (live ? a.mine : !this.knewHistory) return;
    (this.state.newFriends ??= {})[a.peer] = true;
  }

  me(): CardFields {
    return { name: this.state.name ?? '', intro: this.state.intro ?? '', skills: this.state.skills };
  }

  /** Everything derived from the secret key goes when the key changes. */
  private forgetKey(): void {
    this.pkCache = null;
    this.knewHistory = false;
    this.ckCache.clear();
    this.inbox.reset();
    this.outbox.reset();
    for (const timer of this.receiptTimers.values()) clearTimeout(timer);
    this.receiptTimers.clear();
    this.receiptSent.clear();
    this.receiptAt.clear();
    this.receiptOwed.clear();
    this.inbox.useSecret(this.ready ? fromHex(this.state.sk ?? '') : null);
  }

  // ---- Event primitives bound to the profile's key ----

  sign(kind: number, content: string, tags: string[][], createdAt?: number): NostrEvent {
    return finalizeEvent({ kind, content, tags, created_at: createdAt }, fromHex(this.state.sk ?? ''));
  }

  ck(peer: string): Uint8Array {
    let key = this.ckCache.get(peer);
    if (!key) {
      key = conversationKey(fromHex(this.state.sk ?? ''), peer);
      this.ckCache.set(peer, key);
    }
    return key;
  }

  // ---- Relay session ----

  get status(): ConnectionStatus {
    return this.session.status;
  }
  get statusWhy(): string | undefined {
    return this.session.statusWhy;
  }
  get synced(): boolean | undefined {
    return this.session.synced;
  }

  connect(): void {
    this.session.connect();
  }
  close(): void {
    this.session.close();
  }
  publish(event: NostrEvent): Promise<void> {
    return this.session.publish(event);
  }
  query(filter: Record<string, unknown>): Promise<Card[]> {
    return this.session.query(filter);
  }

  // ---- Direct messages ----

  get msgs(): Map<string, ChatMessage[]> {
    return this.inbox.msgs;
  }
  get seen(): Set<string> {
    return this.inbox.seen;
  }

  /**
   * Signs a direct message and keeps it in the outbox, which sends it now or once the relay is
   * back; throws when the outbox is full. Resolves once the first attempt ended: the message
   * is applied when the relay accepted it, or waits for the next connection. A refusal is given
   * up and thrown, with the relay's reason.
   */
  async dm(peer: string, payload: Exclude<DmPayload, { t: 'read' }>): Promise<void> {
    const item = this.queue(peer, payload);
    try {
      await this.outbox.firstTry(item);
    } catch (err) {
      if (err instanceof RelayRefusal) this.outbox.remove(item.event.id);
      throw err;
    }
  }
  private queue(peer: string, payload: Exclude<DmPayload, { t: 'read' }>): OutboxItem {
    const content = encrypt(JSON.stringify(payload), this.ck(peer));
    const event = this.sign(Kind.dm, content, [['p', peer]]);
    const item: Omit<OutboxItem, 'state'> = { event, peer, t: payload.t };
    if (payload.t === 'chat') {
      item.text = payload.text;
      item.ms = payload.ms;
    }
    return this.outbox.add(item);
  }
  /** Sends a message the relay refused once more: the same event, so it is never stored twice. */
  resend(id: string): void {
    this.outbox.retry(id);
  }
  /** Gives up a message the relay refused; it leaves the conversation. */
  discard(id: string): void {
    this.outbox.remove(id);
  }
  /** How many messages wait for the relay, refused ones included. */
  get unsent(): number {
    return this.outbox.unsent;
  }
  onDm(event: NostrEvent): void {
    this.inbox.receive(event);
  }
  /** Resolves once every received direct message has been checked and applied. */
  drained(): Promise<void> {
    return this.inbox.drained();
  }

  // ---- Relationships and chat threads ----

  rel(peer: string): Relationship {
    return relations.rel(this.state, peer);
  }
  list(relationship: Relationship): string[] {
    return relations.list(this.state, relationship);
  }
  nameOf(peer: string): string {
    return relations.nameOf(this.state, peer);
  }
  note(peer: string, card: CardFields): void {
    relations.note(this.state, peer, card);
  }
  async hello(peer: string): Promise<void> {
    relations.beforeHello(this.state, this.pk, peer);
    await this.dm(peer, { t: 'hello', ...this.me() });
  }
  async accept(peer: string, group?: string): Promise<void> {
    relations.beforeAccept(this.state, peer, group);
    await this.dm(peer, { t: 'accept', ...this.me() });
  }
  ignore(peer: string): void {
    this.state.ignored[peer] = true;
    this.save();
  }
  block(peer: string): void {
    this.state.blocked[peer] = true;
    // Nothing written to them before leaves after.
    this.outbox.forget(peer);
    delete this.state.readBy?.[peer];
    this.save();
  }
  /** Keeps the message in the outbox and returns: the thread shows where it is from then on. */
  async chat(peer: string, text: string): Promise<void> {
    relations.beforeChat(this.state, peer);
    this.queue(peer, { t: 'chat', text: clampChars(text, Limits.chat), ms: Date.now() });
  }
  /** The conversation: the history, and the own messages on their way, by the sender's clock. */
  thread(peer: string): ChatMessage[] {
    const stored = relations.thread(this.state, this.inbox.msgs, peer);
    if (this.rel(peer) !== 'friend') return stored;
    let merged: ChatMessage[] | null = null;
    for (const item of this.outbox.items) {
      if (item.peer !== peer || item.t !== 'chat' || this.inbox.seen.has(item.event.id)) continue;
      merged ??= [...stored];
      const message: ChatMessage = {
        id: item.event.id,
        mine: true,
        text: item.text ?? '',
        ts: item.event.created_at,
        ms: item.ms ?? item.event.created_at * 1000,
        delivery: item.state === 'waiting' ? 'sending' : item.state,
      };
      if (item.reason !== undefined) message.reason = item.reason;
      insertMessage(merged, message);
    }
    const thread = merged ?? stored;
    // Read shows only to someone who shares their own reading too.
    const mark = this.state.receipts === true ? this.state.readBy?.[peer] : undefined;
    if (mark === undefined) return thread;
    return thread.map((m) =>
      m.mine && m.delivery === undefined && m.ms <= mark ? { ...m, delivery: 'read' } : m,
    );
  }
  unread(peer: string): number {
    return relations.unread(this.state, this.inbox.msgs, peer);
  }
  markRead(peer: string): void {
    // Opening the conversation is what a new friend's mark waits for.
    const fresh = this.state.newFriends !== undefined && Object.hasOwn(this.state.newFriends, peer);
    if (fresh) delete this.state.newFriends![peer];
    // A read mark is no change the interface must render; a new friend's mark going is.
    const moved = relations.markRead(this.state, this.inbox.msgs, peer);
    if (moved || fresh) this.store.set(this.state);
    if (fresh) this.onChange();
    if (moved) this.sendReceipt(peer);
  }

  /** Turns read receipts on or off; off, nothing more leaves, not even a receipt waiting. */
  setReceipts(on: boolean): void {
    if (on) this.state.receipts = true;
    else {
      delete this.state.receipts;
      for (const timer of this.receiptTimers.values()) clearTimeout(timer);
      this.receiptTimers.clear();
      this.receiptOwed.clear();
    }
    this.save();
  }

  /** Stores the relay address the page connects to; none (or the default) stores nothing. */
  setRelay(address: string | undefined): void {
    if (address === undefined) delete this.state.relay;
    else this.state.relay = address;
    this.save();
  }

  /** Stores the local agent command; an empty one falls back to the default. */
  setAgentCommand(command: string): void {
    if (command === '') delete this.state.agentCmd;
    else this.state.agentCmd = command;
    this.save();
  }

  /** Stores where match reports and drafts are made; none: no agent. */
  setAgentSource(source: AgentSource | undefined): void {
    if (source === undefined) delete this.state.agentSource;
    else this.state.agentSource = source;
    this.save();
  }

  /** Turns a notification switch on or off: notifications at all, or the message text in them. */
  setNotifications(kind: 'notify' | 'preview', on: boolean): void {
    if (on) this.state[kind] = true;
    else delete this.state[kind];
    this.save();
  }

  /**
   * Stores a match report made from `from`, the state its task started with: a key imported
   * meanwhile began a new profile, and the report belonged to the old one, so it is dropped.
   */
  storeReport(peer: string, report: MatchReport, from: DeepReadonly<ProfileState>): void {
    if (from === this.state) this.state.reports[peer] = report;
    this.save();
  }

  /** Stores the agent's summary in the project's entry, when the entry is still in the list. */
  setProjectSummary(entry: DeepReadonly<ProjectEntry>, summary: string): void {
    const stored = this.state.projects.find((e) => e === entry);
    if (stored) {
      stored.summary = summary;
      stored.at = Date.now();
    }
    this.save();
  }

  /** Appends the project folders not in the list yet, included; saves either way. */
  addProjects(entries: { path: string; name: string }[]): void {
    const list = this.state.projects;
    for (const { path, name } of entries) {
      if (list.some((entry) => entry.path === path)) continue;
      list.push({ path, name, include: true });
    }
    this.save();
  }

  removeProject(path: string): void {
    const list = this.state.projects;
    const at = list.findIndex((entry) => entry.path === path);
    if (at !== -1) list.splice(at, 1);
    this.save();
  }

  /** Whether the project is among those the self-introduction is drafted from. */
  includeProject(path: string, on: boolean): void {
    const entry = this.state.projects.find((e) => e.path === path);
    if (entry) entry.include = on;
    this.save();
  }

  /** The time of the friend's newest message the read mark covers; 0 for none. */
  private theirsRead(peer: string): number {
    const mark = this.state.read[peer] ?? 0;
    const thread = this.inbox.msgs.get(peer) ?? [];
    for (let i = thread.length - 1; i >= 0; i--) {
      const m = thread[i]!;
      if (!m.mine && m.ms <= mark) return m.ms;
    }
    return 0;
  }

  /**
   * Tells a friend how far their messages were read (the own ones tell them nothing), when
   * receipts are on and that moved past the mark sent last. One leaves per friend and
   * `RECEIPT_GAP_MS` at most: a mark that moves sooner waits, and the newest leaves at the end of
   * the gap. Offline, it waits for the connection.
   */
  private sendReceipt(peer: string): void {
    this.receiptOwed.delete(peer);
    if (this.state.receipts !== true || !this.ready || this.rel(peer) !== 'friend') return;
    const mark = this.theirsRead(peer);
    const last = this.receiptSent.get(peer) ?? 0;
    if (mark <= last || this.receiptTimers.has(peer)) return;
    const wait = (this.receiptAt.get(peer) ?? -Infinity) + RECEIPT_GAP_MS - Date.now();
    if (wait > 0) {
      const timer = setTimeout(() => {
        this.receiptTimers.delete(peer);
        this.sendReceipt(peer);
      }, wait);
      this.receiptTimers.set(peer, timer);
      return;
    }
    if (this.status !== 'online') {
      this.receiptOwed.add(peer);
      return;
    }
    const payload: DmPayload = { t: 'read', ms: mark };
    const event = this.sign(Kind.dm, encrypt(JSON.stringify(payload), this.ck(peer)), [['p', peer]]);
    this.receiptSent.set(peer, mark);
    this.receiptAt.set(peer, Date.now());
    const pk = this.pk;
    this.publish(event).catch(() => {
      // Not stored: the mark leaves again with the next connection, unless a newer one left.
      if (!this.ready || this.pk !== pk || this.receiptSent.get(peer) !== mark) return;
      this.receiptSent.set(peer, last);
      this.receiptOwed.add(peer);
    });
  }

  // ---- Cards and plaza search ----

  static toCard(event: NostrEvent): Card | null {
    return cards.toCard(event);
  }
  async publishCard(publish = true): Promise<void> {
    // At least a second past the last accepted card, so the relay's newest-only rule replaces
    // it even after the device's clock went back.
    const at = Math.max(nowSeconds(), (this.state.cardAt ?? 0) + 1);
    const t = cards.cardTemplate(this.state, publish, at);
    await this.publish(this.sign(t.kind, t.content, t.tags, t.created_at));
    this.state.cardAt = at;
    this.state.published = publish;
    this.save();
  }
  search(text?: string): Promise<Card[]> {
    return this.query(cards.searchFilter(text));
  }
  async fetchCard(peer: string): Promise<Card | null> {
    const found = await this.query(cards.cardFilter(peer));
    return found[0] ?? null;
  }
  /** `peer`'s card, also before there is an identity (over a connection of its own then). */
  peekCard(peer: string): Promise<Card | null> {
    if (this.status === 'online') return this.fetchCard(peer).catch(() => null);
    return cards.lookUpCard(this.WS, this.relayUrl, peer);
  }

  // ---- Official agent service ----

  apiBase(): string {
    return agentService.apiBase(this.relayUrl);
  }
  officialStatus(): Promise<OfficialStatus> {
    return agentService.officialStatus(this);
  }
  official<T extends AgentTask>(task: T, inputs: AgentInputs[T]): Promise<string> {
    return agentService.official(this, task, inputs);
  }
}
