// Records shared by the client engine, the agent workflows and the views.

/** A Nostr event as sent and received (NIP-01). */
export interface NostrEvent {
  id: string;
  pubkey: string;
  created_at: number;
  kind: number;
  tags: string[][];
  content: string;
  sig: string;
}

/** Flags and card fields that the profile keeps for one other person. */
export interface PeerRecord {
  name: string;
  intro: string;
  skills: string[];
  outHello?: boolean;
  inHello?: boolean;
  outAccept?: boolean;
  inAccept?: boolean;
  /** Earliest created_at among the hellos and accepts exchanged, in unix seconds. */
  since?: number;
  /** created_at of the incoming hello or accept whose card fields were taken. */
  at?: number;
}

/** One local project folder of the projects view. */
export interface ProjectEntry {
  path: string;
  name: string;
  include: boolean;
  summary?: string;
  at?: number;
}

export type AgentSource = 'local' | 'official';

// ---- Match reports (written by the agent workflows) ----

/** An agent's answer that held a usable JSON object with a score. */
export interface StructuredReport {
  score: number;
  label: string;
  summary: string;
  common: string[];
  mine: string[];
  theirs: string[];
  risks: string[];
  icebreaker: string;
}

/** Any other answer, kept as text. */
export interface PlainReport {
  text: string;
}

/** What the parser makes of an answer; the two forms are told apart by `score`. */
export type ReportFields = StructuredReport | PlainReport;

/** A stored report: the parsed answer, when it was stored (ms) and which source wrote it. */
/** A value seen but not changed: what the interface gets of the engine's state. */
export type DeepReadonly<T> = T extends (infer U)[]
  ? readonly DeepReadonly<U>[]
  : T extends object
    ? { readonly [K in keyof T]: DeepReadonly<T[K]> }
    : T;

export type MatchReport = ReportFields & { at: number; by: AgentSource };

/** The whole persisted record of one profile. */
export interface ProfileState {
  sk?: string;
  name?: string;
  intro?: string;
  skills: string[];
  projects: ProjectEntry[];
  relay?: string;
  agentCmd?: string;
  agentSource?: AgentSource;
  peers: Record<string, PeerRecord>;
  ignored: Record<string, true>;
  blocked: Record<string, true>;
  reports: Record<string, MatchReport>;
  groups: Record<string, string>;
  read: Record<string, number>;
  cardAt?: number;
  published?: boolean;
  /** Friends whose acceptance arrived and whose conversation was not opened since. */
  newFriends?: Record<string, true>;
  /** Notify of new requests, acceptances and messages while the page is not in front. */
  notify?: boolean;
  /** Message notifications show the message's text. */
  preview?: boolean;
  /** Read receipts: tell friends how far their messages were read, and see how far they read. */
  receipts?: boolean;
  /** The newest read mark each friend sent (ms of the last message they had read). */
  readBy?: Record<string, number>;
}

/** The own card fields, as carried by hello and accept messages. */
export interface CardFields {
  name: string;
  intro: string;
  skills: string[];
}

/** A published name card as the client reads it. */
export interface Card extends CardFields {
  pk: string;
  at: number;
}

/** The decrypted body of a direct message. Receivers accept any extra fields. */
export type DmPayload =
  | ({ t: 'hello' } & CardFields)
  | ({ t: 'accept' } & CardFields)
  | { t: 'chat'; text: string; ms: number }
  | { t: 'read'; ms: number };

/**
 * Where an own message is: `sending` (kept, waiting for the relay), `refused` (the relay said
 * no), `sent` (the relay stored it), `read` (the friend's read receipt says so).
 */
export type Delivery = 'sending' | 'refused' | 'sent' | 'read';

export interface ChatMessage {
  id: string;
  mine: boolean;
  text: string;
  ts: number;
  ms: number;
  /**
   * Own messages only, and only where it is not `sent`: a message of the history came from the
   * relay's OK or from the relay itself, so the relay has it.
   */
  delivery?: Delivery;
  /** The relay's reason, for a `refused` message. */
  reason?: string;
}

export type Relationship = 'none' | 'outgoing' | 'incoming' | 'ignored' | 'friend';

/** A direct message from someone else that arrived live, after the replay of the history. */
export interface LiveMessage {
  peer: string;
  payload: Record<string, unknown>;
  /** The relationship with the sender before the message was applied. */
  before: Relationship;
}

export type ConnectionStatus = 'offline' | 'connecting' | 'online';

/** What the desktop host was started with; both null in a browser or when not given. */
export interface LaunchArgs {
  profile?: string | null;
  relay?: string | null;
}

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

/** What start-up hands to the interface. */
export interface UiOptions {
  desktop: boolean;
  invoke: Invoke;
  profile: string;
  relayDefault: string;
  site: string;
  add?: string;
  agentDefault: string;
}

/** A subscription entry of the relay session. */
export interface Subscription {
  /** `raw`: the event's own JSON text within the relay's message, when it could be cut out. */
  onEvent: (event: NostrEvent, raw?: string) => void;
  onEose?: () => void;
}

/** A publish that waits for the relay's OK. */
export interface PendingPublish {
  resolve: () => void;
  reject: (error: Error) => void;
}

/** Storage of one profile's record. */
export interface ProfileStore {
  get(): unknown;
  set(value: unknown): void;
}

/** The WebSocket constructor the engine uses (the page's own, or a test double). */
export type WebSocketCtor = new (url: string) => WebSocket;
