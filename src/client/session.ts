// The relay session: one WebSocket to the relay, NIP-42 authentication, reconnecting with
// back-off, the standing "dm" subscription, publishing with acknowledgement and card queries.
import { toCard } from './cards';
import type { EventPlace } from './history';
import { Kind } from './kinds';
import { fromHex } from './nostr';
import { HistorySync, SyncPlan, type SyncResult, type SyncTarget } from './sync';
import type {
  Card,
  ConnectionStatus,
  NostrEvent,
  PendingPublish,
  Subscription,
  WebSocketCtor,
} from './types';

export const OFFLINE = '中继连不上，稍后再试';
export const NO_ANSWER = '中继没有回应';
export const REFUSED = '中继拒收';
export const DROPPED = '和中继的连接断了';
export const AUTH_REFUSED = '中继拒绝了登录：';

/** The relay's answer OK false to a publish, with the relay's reason as the message. */
export class RelayRefusal extends Error {}

const PUBLISH_TIMEOUT_MS = 10_000;
const QUERY_TIMEOUT_MS = 8_000;
const BACKOFF_FIRST_MS = 500;
const BACKOFF_MAX_MS = 30_000;
const DM_LIMIT = 2000;
// The people written to whose messages are asked for apart, newest first: each is one value the
// relay matches every new event against, and it bounds those per connection.
const CORRESPONDENTS_MAX = 500;

// How this relay writes an event of the "dm" subscription: the prefix, then the event (whose
// text starts with its id), then "]". A replay brings thousands; the ones already applied are
// passed over on their id alone.
const DM_EVENT_PREFIX = '["EVENT","dm",';
const DM_EVENT_ID = /^\["EVENT","dm",\{"id":"([0-9a-f]{64})"/;
// The one-shot subscription for the messages of the people written to, and its events' prefix.
const DM_BACKFILL = 'dmf';
const BACKFILL_EVENT_PREFIX = '["EVENT","dmf",';
const BACKFILL_EVENT_ID = /^\["EVENT","dmf",\{"id":"([0-9a-f]{64})"/;
// The one-shot subscription fetching the ids a reconciliation found missing, a chunk at a time:
// the relay bounds the values of one filter and of a connection's open subscriptions.
const DM_FETCH = 'dmn';
const FETCH_EVENT_PREFIX = '["EVENT","dmn",';
const FETCH_CHUNK = 200;

/** What the session uses of the engine. */
export interface SessionDeps {
  url(): string;
  WS(): WebSocketCtor;
  /** The profile's key, or null without an identity. */
  me(): string | null;
  sign(kind: number, content: string, tags: string[][]): NostrEvent;
  /** Signs off the page's thread when something can right now; null: `sign` it is. */
  signAway?(kind: number, content: string, tags: string[][]): Promise<NostrEvent> | null;
  /** The status changed. */
  notify(): void;
  /** An event of the "dm" subscription, with its JSON text when the message allowed cutting it out. */
  onDm(event: NostrEvent, raw?: string): void;
  /** Whether the event of this id has been applied already: its message needs no parsing. */
  applied(id: string): boolean;
  /** Runs `then` once every received direct message has been checked and applied. */
  whenDrained(then: () => void): void;
  /** The stored direct-message history has been delivered and applied. */
  synced(): void;
  /**
   * The people this profile wrote to (friends and requests sent), newest first. Their messages
   * are asked for apart, so that a crowd of messages from strangers cannot push them out of the
   * newest-first replay.
   */
  correspondents?(): string[];
  /**
   * The time, peer and author of each applied direct message. With some, the login reconciles
   * them with the relay and fetches only what is missing, instead of replaying the history.
   */
  places?(): ReadonlyMap<string, EventPlace>;
  /** The profile's own signed event of this id when it is kept, to give back to a relay lacking it. */
  ownEvent?(id: string): NostrEvent | null;
}

export class RelaySession {
  ws: WebSocket | null = null;
  status: ConnectionStatus = 'offline';
  statusWhy: string | undefined = undefined;
  stopped = false;
  backoff: number | undefined = undefined;
  timer: ReturnType<typeof setTimeout> | undefined = undefined;
  // Asking for the "dm" subscription again after the relay closed it, and the wait before that.
  dmTimer: ReturnType<typeof setTimeout> | undefined = undefined;
  dmBackoff: number | undefined = undefined;
  authId: string | null = null;
  synced: boolean | undefined = undefined;
  pending = new Map<string, PendingPublish>();
  subs = new Map<string, Subscription>();
  queryCount = 0;
  private deps: SessionDeps;
  // The "dm" entry of the latest successful authentication. A replay that finishes draining
  // after a newer authentication must not mark the newer replay as delivered.
  private currentDm: Subscription | null = null;
  // Counts challenges: only the latest one's answer goes out.
  private challenges = 0;
  // The reconciliation of the login under way, and the socket whose relay refused one: that
  // connection replays from then on.
  private sync: HistorySync | null = null;
  private noSync: WebSocket | null = null;
  // The next login's reconciliation, made while the connection opens and the login is signed;
  // `of` says what it was made from, so that a login over anything else makes its own.
  private plan: { of: string; plan: SyncPlan } | null = null;

  constructor(deps: SessionDeps) {
    this.deps = deps;
  }

  connect(): void {
    if (this.deps.me() === null || this.ws) return;
    clearTimeout(this.timer);
    this.timer = undefined;
    this.stopped = false;
    this.setStatus('connecting');
    let socket: WebSocket;
    try {
      socket = new (this.deps.WS())(this.deps.url());
    } catch (err) {
      this.retry(err instanceof Error ? err.message : String(err));
      return;
    }
    this.ws = socket;
    socket.onmessage = (m: MessageEvent) => {
      this.onMsg(socket, typeof m.data === 'string' ? m.data : String(m.data));
    };
    // close and error are handled alike; whichever comes second finds the socket detached.
    const down = () => {
      if (this.ws !== socket) return;
      this.ws = null;
      clearTimeout(this.dmTimer);
      this.dmTimer = undefined;
      this.sync?.cancel();
      this.sync = null;
      const publishes = [...this.pending.values()];
      this.pending.clear();
      for (const p of publishes) p.reject(new Error(DROPPED));
      const subs = [...this.subs.values()];
      this.subs.clear();
      for (const s of subs) s.onEose?.();
      this.retry();
    };
    socket.onclose = down;
    socket.onerror = down;
    setTimeout(() => {
      if (this.ws !== socket || this.status !== 'connecting' || this.noSync === socket) return;
      const me = this.deps.me();
      const places = this.deps.places?.();
      try {
        if (me !== null && places && places.size > 0) this.planSync(me, places);
      } catch {
        // Made again at the login, where it fails as it would have without the plan.
      }
    }, 0);
  }

  close(): void {
    this.stopped = true;
    clearTimeout(this.timer);
    this.timer = undefined;
    clearTimeout(this.dmTimer);
    this.dmTimer = undefined;
    this.sync?.cancel();
    this.sync = null;
    const socket = this.ws;
    this.ws = null;
    socket?.close();
    // Both callers notify right after; open publishes and queries end by their own time-outs.
    this.status = 'offline';
  }

  retry(why?: string): void {
    this.setStatus('offline', why);
    if (this.stopped) return;
    this.backoff = Math.min((this.backoff ?? BACKOFF_FIRST_MS) * 2, BACKOFF_MAX_MS);
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.connect();
    }, this.backoff);
  }

  setStatus(status: ConnectionStatus, why?: string): void {
    if (this.status === status && this.statusWhy === why) return;
    this.status = status;
    this.statusWhy = why;
    this.deps.notify();
  }

  send(message: unknown[]): void {
    try {
      this.ws?.send(JSON.stringify(message));
    } catch {
      // A socket that is still connecting refuses to send; like sending with no socket, the
      // message is dropped (a query that times out then still resolves).
    }
  }

  publish(event: NostrEvent): Promise<void> {
    if (this.status !== 'online') return Promise.reject(new Error(OFFLINE));
    return new Promise<void>((resolve, reject) => {
      const id = event.id;
      // The same event published twice while the first waits shares the relay's one OK.
      const earlier = this.pending.get(id);
      const entry: PendingPublish = {
        resolve: () => {
          clearTimeout(timer);
          earlier?.resolve();
          resolve();
        },
        reject: (error) => {
          clearTimeout(timer);
          earlier?.reject(error);
          reject(error);
        },
      };
      const timer = setTimeout(() => {
        if (this.pending.get(id) === entry) this.pending.delete(id);
        reject(new Error(NO_ANSWER));
      }, PUBLISH_TIMEOUT_MS);
      this.pending.set(id, entry);
      this.send(['EVENT', event]);
    });
  }

  query(filter: Record<string, unknown>): Promise<Card[]> {
    if (this.status !== 'online') return Promise.reject(new Error(OFFLINE));
    this.queryCount += 1;
    const id = `q${this.queryCount}`;
    return new Promise<Card[]>((resolve) => {
      const cards: Card[] = [];
      const finish = () => {
        clearTimeout(timer);
        // A CLOSED or a dropped connection has removed the entry already: no CLOSE then.
        if (this.subs.get(id) === entry) {
          this.subs.delete(id);
          this.send(['CLOSE', id]);
        }
        resolve(cards);
      };
      const entry: Subscription = {
        onEvent: (event) => {
          const card = toCard(event);
          if (card) cards.push(card);
        },
        onEose: finish,
      };
      const timer = setTimeout(finish, QUERY_TIMEOUT_MS);
      this.subs.set(id, entry);
      this.send(['REQ', id, filter]);
    });
  }

  onMsg(socket: WebSocket, text: string): void {
    if (socket !== this.ws) return;
    // Passing over an event on an id read without parsing can only lose that event, which the
    // relay could withhold anyway; nothing is applied on it.
    if (text.startsWith(DM_EVENT_PREFIX) && this.subs.has('dm')) {
      const id = DM_EVENT_ID.exec(text)?.[1];
      if (id !== undefined && this.deps.applied(id)) return;
    } else if (text.startsWith(BACKFILL_EVENT_PREFIX) && this.subs.has(DM_BACKFILL)) {
      const id = BACKFILL_EVENT_ID.exec(text)?.[1];
      if (id !== undefined && this.deps.applied(id)) return;
    }
    let msg: unknown;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!Array.isArray(msg)) return;
    const [type, a, b, c] = msg as unknown[];
    switch (type) {
      case 'AUTH': {
        const tags = [
          ['relay', this.deps.url()],
          ['challenge', String(a)],
        ];
        const challenge = ++this.challenges;
        const answer = (auth: NostrEvent) => {
          if (socket !== this.ws || challenge !== this.challenges) return;
          this.authId = auth.id;
          try {
            socket.send(JSON.stringify(['AUTH', auth]));
          } catch {
            // Closing already: its close handler takes over.
          }
        };
        const signOnPage = () => answer(this.deps.sign(Kind.auth, '', tags));
        // The login's signature is the longest piece of work the page would do while the
        // replay starts; a free worker makes it instead.
        const away = this.deps.signAway?.(Kind.auth, '', tags);
        if (away) away.then(answer, signOnPage);
        else signOnPage();
        return;
      }
      case 'OK': {
        if (this.authId !== null && a === this.authId) {
          this.authId = null;
          if (b === true) this.authenticated();
          // Refused: the socket stays open and nothing is scheduled until the relay closes it.
          else this.setStatus('offline', AUTH_REFUSED + (typeof c === 'string' ? c : ''));
          return;
        }
        if (typeof a !== 'string') return;
        const open = this.pending.get(a);
        if (!open) return;
        this.pending.delete(a);
        if (b === true) open.resolve();
        else open.reject(new RelayRefusal(typeof c === 'string' && c !== '' ? c : REFUSED));
        return;
      }
      case 'EVENT': {
        if (typeof a !== 'string') return;
        // The event's own text, for a worker to parse: cheaper to hand over than the object.
        // Only for a message of exactly three parts, so that it parses to the same event.
        const prefix =
          a === 'dm'
            ? DM_EVENT_PREFIX
            : a === DM_BACKFILL
              ? BACKFILL_EVENT_PREFIX
              : a === DM_FETCH
                ? FETCH_EVENT_PREFIX
                : null;
        const cut =
          prefix !== null && msg.length === 3 && text.startsWith(prefix) && text.endsWith(']');
        this.subs.get(a)?.onEvent(b as NostrEvent, cut ? text.slice(prefix.length, -1) : undefined);
        return;
      }
      case 'EOSE':
        if (typeof a === 'string') this.subs.get(a)?.onEose?.();
        return;
      case 'CLOSED': {
        if (typeof a !== 'string') return;
        const sub = this.subs.get(a);
        if (!sub) return;
        this.subs.delete(a);
        if (a === 'dm') this.dmClosed(socket, sub, typeof b === 'string' ? b : undefined);
        else if (a === DM_FETCH) this.fetchRefused(socket);
        else sub.onEose?.();
        return;
      }
      case 'NEG-MSG':
      case 'NEG-ERR':
      case 'NOTICE':
        this.sync?.onMessage(type, a, b);
        return;
    }
  }

  // The relay ended the "dm" subscription (busy, say): no message arrives until it is open again,
  // so the history is not delivered and the session does not show itself online meanwhile. It is
  // asked for again after a back-off that grows while the relay keeps refusing.
  private dmClosed(socket: WebSocket, sub: Subscription, why: string | undefined): void {
    if (sub !== this.currentDm) return;
    this.currentDm = null;
    this.synced = false;
    this.setStatus('connecting', why);
    this.dmBackoff = Math.min((this.dmBackoff ?? BACKOFF_FIRST_MS / 2) * 2, BACKOFF_MAX_MS);
    clearTimeout(this.dmTimer);
    this.dmTimer = setTimeout(() => {
      this.dmTimer = undefined;
      if (socket === this.ws && this.currentDm === null) this.subscribeDm();
    }, this.dmBackoff);
  }

  private authenticated(): void {
    this.backoff = BACKOFF_FIRST_MS;
    this.dmBackoff = undefined;
    clearTimeout(this.dmTimer);
    this.dmTimer = undefined;
    this.subscribeDm();
  }

  private subscribeDm(): void {
    const me = this.deps.me();
    if (me === null) return;
    this.synced = false;
    this.setStatus('online');
    this.sync?.cancel();
    this.sync = null;
    const places = this.noSync === this.ws ? undefined : this.deps.places?.();
    if (places && places.size > 0) this.reconcile(me, places);
    else this.replay(me);
  }

  // The login as it is without a stored history: the newest messages each way, and those of the
  // people written to apart.
  private replay(me: string): void {
    const asked = this.correspondents(me);
    // The history is in once the "dm" answer and, when asked for, the backfill have ended.
    let answers = asked.length !== 0 ? 2 : 1;
    const answered = () => {
      if (--answers === 0) this.historyIn(entry, me, asked);
    };
    const entry: Subscription = {
      onEvent: (event, raw) => this.deps.onDm(event, raw),
      onEose: () => {
        // Open again: a later refusal starts its back-off from the beginning.
        if (this.currentDm === entry) this.dmBackoff = undefined;
        answered();
      },
    };
    this.currentDm = entry;
    this.subs.set('dm', entry);
    this.send([
      'REQ',
      'dm',
      { kinds: [Kind.dm], '#p': [me], limit: DM_LIMIT },
      { kinds: [Kind.dm], authors: [me], limit: DM_LIMIT },
    ]);
    if (asked.length !== 0) this.backfill(me, asked, answered);
  }

  // Received events are checked in batches after they arrive; the history counts as delivered
  // once those have been applied too.
  private historyIn(entry: Subscription, me: string, asked: string[]): void {
    this.deps.whenDrained(() => {
      if (this.currentDm !== entry) return;
      this.synced = true;
      this.deps.synced();
      // A new device learns whom it wrote to from its own messages in this replay.
      const more = this.correspondents(me).filter((pk) => !asked.includes(pk));
      if (more.length !== 0) this.backfill(me, more, () => {});
    });
  }

  // The relay answers the inbox newest first within a limit, so a crowd of messages from
  // strangers could push those of the people written to out of it: theirs are asked for apart,
  // in a subscription of its own (the relay caps the limits of one REQ together), that ends at
  // its answer. Live messages come through "dm".
  private backfill(me: string, authors: string[], done: () => void): void {
    const entry: Subscription = {
      onEvent: (event, raw) => this.deps.onDm(event, raw),
      onEose: () => {
        if (this.subs.get(DM_BACKFILL) === entry) {
          this.subs.delete(DM_BACKFILL);
          this.send(['CLOSE', DM_BACKFILL]);
        }
        done();
      },
    };
    this.subs.set(DM_BACKFILL, entry);
    this.send(['REQ', DM_BACKFILL, { kinds: [Kind.dm], authors, '#p': [me], limit: DM_LIMIT }]);
  }

  // The login with a stored history: the live subscription first (limit 0: nothing stored), so
  // whatever the relay stores from then on comes through it; then the login's filters are
  // reconciled over the stored events they match, the missing ids fetched, and the own events
  // the relay lacks given back. Any trouble on the way replays as if nothing were stored.
  private reconcile(me: string, places: ReadonlyMap<string, EventPlace>): void {
    const socket = this.ws;
    const asked = this.correspondents(me);
    const plan = this.planSync(me, places);
    this.plan = null;
    // A replay falling back from here replaces "dm": it waits for this one's EOSE, which would
    // otherwise end the replay's at once.
    let live = false;
    let replayNext = false;
    const entry: Subscription = {
      onEvent: (event, raw) => this.deps.onDm(event, raw),
      onEose: () => {
        if (this.currentDm === entry) this.dmBackoff = undefined;
        live = true;
        if (replayNext && this.currentDm === entry && this.ws === socket) this.replay(me);
      },
    };
    this.currentDm = entry;
    this.subs.set('dm', entry);
    this.send([
      'REQ',
      'dm',
      { kinds: [Kind.dm], '#p': [me], limit: 0 },
      { kinds: [Kind.dm], authors: [me], limit: 0 },
    ]);
    const sync = new HistorySync(plan, {
      send: (message) => this.send(message),
      done: (result) => {
        if (this.sync !== sync || this.ws !== socket) return;
        this.sync = null;
        this.reconciled(me, asked, entry, socket, result);
      },
      failed: () => {
        if (this.sync !== sync || this.ws !== socket) return;
        this.sync = null;
        this.noSync = socket;
        if (live) this.replay(me);
        else replayNext = true;
      },
    });
    this.sync = sync;
    sync.start();
  }

  // The login's filters over the stored events each matches. The places only grow while the key
  // stays (a new key empties them), so their count and the people asked for tell a plan apart.
  private planSync(me: string, places: ReadonlyMap<string, EventPlace>): SyncPlan {
    const asked = this.correspondents(me);
    const of = `${me} ${places.size} ${asked.join(',')}`;
    if (this.plan?.of === of) return this.plan.plan;
    const askedSet = new Set(asked);
    // Each id is decoded once, whichever filters it falls under.
    const decoded: { at: number; id: Uint8Array; place: EventPlace }[] = [];
    for (const [id, place] of places) {
      if (place[0] >= 0) decoded.push({ at: place[0], id: fromHex(id), place });
    }
    const pick = (keep: (place: EventPlace) => boolean) =>
      decoded.filter((it) => keep(it.place)).map(({ at, id }) => ({ at, id }));
    const targets: SyncTarget[] = [
      { filter: { kinds: [Kind.dm], '#p': [me], limit: DM_LIMIT }, items: pick((p) => p[2] === 0) },
      { filter: { kinds: [Kind.dm], authors: [me], limit: DM_LIMIT }, items: pick((p) => p[2] === 1) },
    ];
    if (asked.length !== 0) {
      targets.push({
        filter: { kinds: [Kind.dm], authors: asked, '#p': [me], limit: DM_LIMIT },
        items: pick((p) => p[2] === 0 && askedSet.has(p[1])),
      });
    }
    const plan = new SyncPlan(targets);
    this.plan = { of, plan };
    return plan;
  }

  private reconciled(
    me: string,
    asked: string[],
    entry: Subscription,
    socket: WebSocket | null,
    result: SyncResult,
  ): void {
    // The own messages (the second filter's) the relay lost or never got, as far as they are kept.
    for (const id of result.lacking[1] ?? []) {
      const event = this.deps.ownEvent?.(id);
      if (event) this.publish(event).catch(() => {});
    }
    const ids = result.need;
    const next = (from: number) => {
      if (this.ws !== socket || this.currentDm !== entry) return;
      if (from >= ids.length) {
        this.historyIn(entry, me, asked);
        return;
      }
      const chunk = ids.slice(from, from + FETCH_CHUNK);
      const fetch: Subscription = {
        onEvent: (event, raw) => this.deps.onDm(event, raw),
        onEose: () => {
          if (this.subs.get(DM_FETCH) !== fetch) return;
          this.subs.delete(DM_FETCH);
          this.send(['CLOSE', DM_FETCH]);
          next(from + FETCH_CHUNK);
        },
      };
      this.subs.set(DM_FETCH, fetch);
      this.send(['REQ', DM_FETCH, { ids: chunk, kinds: [Kind.dm] }]);
    };
    next(0);
  }

  // The relay would not serve a chunk of the missing ids (busy, say): what it brought stays
  // applied, and the rest comes by the replay.
  private fetchRefused(socket: WebSocket): void {
    if (socket !== this.ws || this.deps.me() === null) return;
    this.noSync = socket;
    this.replay(this.deps.me()!);
  }

  private correspondents(me: string): string[] {
    const all = this.deps.correspondents?.() ?? [];
    return all.filter((pk) => pk !== me).slice(0, CORRESPONDENTS_MAX);
  }
}
