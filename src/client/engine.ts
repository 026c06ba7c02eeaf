// The one client object of a page. It holds the profile's state and the relay session's
// members; the behaviour of each concern lives in its own module, which this class wires up.
import { clampChars, Limits, normalizeSkills } from './limits';
import {
  conversationKey,
  decodeNip19,
  finalizeEvent,
  fromHex,
  generateSecretKey,
  npubEncode,
  nsecEncode,
  publicKeyOf,
  toHex,
} from './nostr';
import * as session from './session';
import * as dms from './dm';
import * as relations from './relations';
import * as cards from './cards';
import * as agentService from './official';
import type { AgentInputs, AgentTask, OfficialStatus } from './official';
import type {
  Card,
  CardFields,
  ChatMessage,
  ConnectionStatus,
  DmPayload,
  NostrEvent,
  PendingPublish,
  ProfileState,
  ProfileStore,
  Relationship,
  Subscription,
  WebSocketCtor,
} from './types';

export interface EngineOptions {
  store: ProfileStore;
  relay: string;
  onChange?: () => void;
  WS?: WebSocketCtor;
}

const SAVE_DEBOUNCE_MS = 30;
const NSEC_RUN = /nsec1[023456789acdefghjklmnpqrstuvwxyz]{58}/;
export const BAD_KEY = '这不是有效的密钥（应以 nsec1 开头）';

/** A stored value that is not an object counts as no stored state. */
function loadState(raw: unknown): ProfileState {
  const s = (raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {}) as Partial<ProfileState>;
  for (const k of ['peers', 'ignored', 'blocked', 'reports', 'groups', 'read'] as const) {
    if (!s[k] || typeof s[k] !== 'object' || Array.isArray(s[k])) (s as Record<string, unknown>)[k] = {};
  }
  for (const k of ['skills', 'projects'] as const) {
    if (!Array.isArray(s[k])) (s as Record<string, unknown>)[k] = [];
  }
  return s as ProfileState;
}

export class ClientEngine {
  store: ProfileStore;
  relayUrl: string;
  onChange: () => void;
  WS: WebSocketCtor;
  state: ProfileState;

  // Relay session.
  ws: WebSocket | null = null;
  status: ConnectionStatus = 'offline';
  statusWhy: string | undefined = undefined;
  stopped = false;
  backoff: number | undefined = undefined;
  timer: ReturnType<typeof setTimeout> | undefined = undefined;
  authId: string | null = null;
  synced: boolean | undefined = undefined;
  pending = new Map<string, PendingPublish>();
  subs = new Map<string, Subscription>();
  queryCount = 0;

  // Direct messages.
  msgs = new Map<string, ChatMessage[]>();
  seen = new Set<string>();

  private pkCache: string | null = null;
  private ckCache = new Map<string, Uint8Array>();
  private saveTimer: ReturnType<typeof setTimeout> | undefined = undefined;

  constructor(opts: EngineOptions) {
    this.store = opts.store;
    this.relayUrl = opts.relay;
    this.onChange = opts.onChange ?? (() => {});
    this.WS = opts.WS ?? (globalThis.WebSocket as unknown as WebSocketCtor);
    this.state = loadState(this.store.get());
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

  save(): void {
    clearTimeout(this.saveTimer);
    this.saveTimer = undefined;
    this.store.set(this.state);
    this.onChange();
  }

  changed(): void {
    clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => this.save(), SAVE_DEBOUNCE_MS);
  }

  create(name: string): void {
    this.state.sk = toHex(generateSecretKey());
    this.state.name = clampChars(name, Limits.name);
    this.forgetKey();
    this.save();
  }

  setProfile(card: { name?: unknown; intro?: unknown; skills?: unknown }): void {
    this.state.name = clampChars(card.name, Limits.name);
    this.state.intro = clampChars(card.intro, Limits.intro);
    this.state.skills = normalizeSkills(card.skills);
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
    const next: ProfileState = {
      sk: toHex(sk),
      name: old.name ?? '',
      skills: [],
      projects: [],
      peers: {},
      ignored: {},
      blocked: {},
      reports: {},
      groups: {},
      read: {},
    };
    if (old.relay !== undefined) next.relay = old.relay;
    if (old.agentCmd !== undefined) next.agentCmd = old.agentCmd;
    this.state = next;
    this.forgetKey();
    this.msgs.clear();
    this.seen.clear();
    this.save();
    this.connect();
  }

  me(): CardFields {
    return { name: this.state.name ?? '', intro: this.state.intro ?? '', skills: this.state.skills };
  }

  /** Everything derived from the secret key goes when the key changes. */
  private forgetKey(): void {
    this.pkCache = null;
    this.ckCache.clear();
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

  connect(): void {
    session.connect(this);
  }
  close(): void {
    session.close(this);
  }
  retry(why?: string): void {
    session.retry(this, why);
  }
  setStatus(status: ConnectionStatus, why?: string): void {
    session.setStatus(this, status, why);
  }
  send(message: unknown[]): void {
    session.send(this, message);
  }
  publish(event: NostrEvent): Promise<void> {
    return session.publish(this, event);
  }
  query(filter: Record<string, unknown>): Promise<Card[]> {
    return session.query(this, filter);
  }
  onMsg(socket: WebSocket, text: string): void {
    session.onMsg(this, socket, text);
  }

  // ---- Direct messages ----

  dm(peer: string, payload: DmPayload): Promise<void> {
    return dms.dm(this, peer, payload);
  }
  onDm(event: NostrEvent): void {
    dms.onDm(this, event);
  }
  apply(peer: string, mine: boolean, payload: Record<string, unknown>, event: NostrEvent): void {
    dms.apply(this, peer, mine, payload, event);
  }

  // ---- Relationships and chat threads ----

  rel(peer: string): Relationship {
    return relations.rel(this, peer);
  }
  list(relationship: Relationship): string[] {
    return relations.list(this, relationship);
  }
  nameOf(peer: string): string {
    return relations.nameOf(this, peer);
  }
  note(peer: string, card: CardFields): void {
    relations.note(this, peer, card);
  }
  hello(peer: string): Promise<void> {
    return relations.hello(this, peer);
  }
  accept(peer: string, group?: string): Promise<void> {
    return relations.accept(this, peer, group);
  }
  ignore(peer: string): void {
    relations.ignore(this, peer);
  }
  block(peer: string): void {
    relations.block(this, peer);
  }
  chat(peer: string, text: string): Promise<void> {
    return relations.chat(this, peer, text);
  }
  thread(peer: string): ChatMessage[] {
    return relations.thread(this, peer);
  }
  unread(peer: string): number {
    return relations.unread(this, peer);
  }
  markRead(peer: string): void {
    relations.markRead(this, peer);
  }

  // ---- Cards and plaza search ----

  static toCard(event: NostrEvent): Card | null {
    return cards.toCard(event);
  }
  publishCard(publish = true): Promise<void> {
    return cards.publishCard(this, publish);
  }
  search(text?: string): Promise<Card[]> {
    return cards.search(this, text);
  }
  fetchCard(peer: string): Promise<Card | null> {
    return cards.fetchCard(this, peer);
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
