// The direct-message inbox: which events were applied, the chat threads, and the events that
// wait for their checks. Received events are checked in batches (in workers when the page has
// them) and applied on return; events already applied are passed over before any cryptography.
import type { CheckJob } from './dm-check';
import { type DmChecker, nextTask, PageChecker } from './dm-checkers';
import { applyMessage, route, type Routing } from './dm';
import { decrypt } from './nip44';
import {
  type EventPlace,
  type History,
  MAX_OWN,
  readHistory,
  writeHistory,
  type HistoryRecord,
} from './history';
import { hasVerifiedMark } from './nostr';
import type { ChatMessage, NostrEvent, ProfileState } from './types';

/** What the inbox uses of the engine. */
export interface InboxDeps {
  /** The profile's key, or null without an identity. */
  me(): string | null;
  /** The conversation key with a peer; throws for a key that is not a curve point. */
  key(peer: string): Uint8Array;
  state(): ProfileState;
  /** Called right before an accepted event is folded in, while the state is still as it was. */
  applying?(routing: Routing, payload: Record<string, unknown>): void;
  /** Called after each applied event. */
  applied(): void;
  checker?: DmChecker;
}

// Enough to amortise a worker round trip, small enough that results keep flowing.
const BATCH_MAX = 48;

interface Waiting {
  event: NostrEvent;
  routing: Routing;
  /** None when the checker derives the key from the peer itself. */
  key?: Uint8Array;
  raw?: string;
}

export class Inbox {
  msgs = new Map<string, ChatMessage[]>();
  seen = new Set<string>();
  /** The time, peer and author of applied events, for reconciling them with the relay. */
  places = new Map<string, EventPlace>();
  /** The newest own signed messages, to give back to a relay that lost them. */
  own = new Map<string, NostrEvent>();
  /** Whether anything was applied since the history was last written. */
  dirty = false;
  readonly checker: DmChecker;
  private deps: InboxDeps;
  private queued: Waiting[] = [];
  private flushScheduled = false;
  private open = 0;
  private waiters: (() => void)[] = [];
  // Bumped when the key changes: answers for the old key's events are dropped.
  private generation = 0;
  // Whether the checker derives conversation keys itself (in its workers, off the page).
  private derives = false;

  constructor(deps: InboxDeps) {
    this.deps = deps;
    this.checker = deps.checker ?? new PageChecker();
  }

  /** Takes in a stored history of the current key. */
  restore(raw: unknown): void {
    const me = this.deps.me();
    if (me === null) return;
    const h = readHistory(raw, me);
    for (const id of h.seen) this.seen.add(id);
    for (const [id, place] of h.places ?? []) this.places.set(id, place);
    for (const [id, ev] of h.own ?? []) this.own.set(id, ev);
    for (const [peer, thread] of h.msgs) {
      if (this.msgs.has(peer)) continue;
      this.msgs.set(peer, thread);
      for (const m of thread) this.places.set(m.id, [m.ts, peer, m.mine ? 1 : 0]);
    }
  }

  /** The history to store, or null without an identity. */
  snapshot(): HistoryRecord | null {
    const me = this.deps.me();
    if (me === null) return null;
    const h: History = { seen: this.seen, msgs: this.msgs, places: this.places, own: this.own };
    return writeHistory(me, h);
  }

  /** Hands the checker the profile's secret key, for it to derive conversation keys from. */
  useSecret(sk: Uint8Array | null): void {
    this.derives = this.checker.secret?.(sk) ?? false;
  }

  /** Forgets everything: the key changed. */
  reset(): void {
    this.generation++;
    this.msgs.clear();
    this.seen.clear();
    this.places.clear();
    this.own.clear();
    this.queued = [];
    this.open = 0;
    this.dirty = true;
    this.settle();
  }

  /**
   * A received event: checked and applied later, or dropped at once. `raw`, the event's JSON
   * text as received, goes to the checks in its place when given: it must parse to `event`.
   */
  receive(event: NostrEvent, raw?: string): void {
    const r = this.routing(event);
    if (!r) return;
    // An event this page signed itself is known good: applied at once, so that `dm` resolves
    // with its message in the state.
    if (hasVerifiedMark(event)) {
      let text: string | null;
      try {
        text = decrypt(event.content, this.deps.key(r.peer));
      } catch {
        text = null;
      }
      this.checked({ event, routing: r }, text);
      return;
    }
    // A checker that derives the keys gets the peer alone: the derivation, a multiplication by
    // the secret key for every new peer, stays off the page too.
    let key: Uint8Array | undefined;
    if (!this.derives) {
      try {
        key = this.deps.key(r.peer);
      } catch {
        return;
      }
    }
    // Copies of one id are all checked: a copy that fails must not hide a good one.
    const waiting: Waiting = { event, routing: r };
    if (key) waiting.key = key;
    if (raw !== undefined) waiting.raw = raw;
    this.queued.push(waiting);
    this.open++;
    if (this.queued.length >= BATCH_MAX) this.flush();
    else if (!this.flushScheduled) {
      this.flushScheduled = true;
      nextTask(() => {
        this.flushScheduled = false;
        this.flush();
      });
    }
  }


  /** Runs `then` once no received event waits for its checks: at once when none does. */
  whenDrained(then: () => void): void {
    if (this.open === 0) then();
    else this.waiters.push(then);
  }

  drained(): Promise<void> {
    return new Promise((resolve) => this.whenDrained(resolve));
  }

  private routing(event: NostrEvent): Routing | null {
    const me = this.deps.me();
    if (me === null || !event || typeof event !== 'object') return null;
    if (typeof event.id !== 'string') return null;
    if (this.seen.has(event.id)) {
      // A history stored before places were kept lacks them: the relay's copy supplies the
      // place, which only decides what the next reconciliation asks for.
      if (!this.places.has(event.id)) {
        const r = route(event, me);
        if (r) {
          this.places.set(event.id, [event.created_at, r.peer, r.mine ? 1 : 0]);
          this.dirty = true;
        }
      }
      return null;
    }
    return route(event, me);
  }

  private flush(): void {
    while (this.queued.length > 0) {
      const batch = this.queued.splice(0, BATCH_MAX);
      const jobs: CheckJob[] = batch.map((w) => {
        const job: CheckJob = w.key
          ? { event: w.event, key: w.key }
          : { event: w.event, peer: w.routing.peer };
        if (w.raw !== undefined) job.raw = w.raw;
        return job;
      });
      const generation = this.generation;
      this.checker.submit(jobs, (texts) => {
        if (generation !== this.generation) return;
        batch.forEach((w, i) => this.checked(w, texts[i] ?? null));
        this.open -= batch.length;
        this.settle();
      });
    }
  }

  private checked(w: Waiting, text: string | null): void {
    if (text === null || this.seen.has(w.event.id)) return;
    let payload: unknown;
    try {
      payload = JSON.parse(text);
    } catch {
      return;
    }
    if (!payload || typeof payload !== 'object') return;
    this.accept(w.event, w.routing, payload as Record<string, unknown>);
  }

  private accept(event: NostrEvent, r: Routing, payload: Record<string, unknown>): void {
    this.seen.add(event.id);
    this.places.set(event.id, [event.created_at, r.peer, r.mine ? 1 : 0]);
    // A receipt is worth nothing to give back: the own messages kept for that are bounded.
    if (r.mine && payload.t !== 'read') this.keepOwn(event);
    this.deps.applying?.(r, payload);
    applyMessage(this.deps.state(), this.msgs, r, payload, event);
    this.dirty = true;
    this.deps.applied();
  }

  // A plain copy (the event object may carry marks of its checks); past the bound the oldest goes.
  private keepOwn(event: NostrEvent): void {
    const { id, pubkey, created_at, kind, tags, content, sig } = event;
    this.own.set(id, { id, pubkey, created_at, kind, tags, content, sig });
    if (this.own.size <= MAX_OWN) return;
    let oldest: NostrEvent | undefined;
    for (const ev of this.own.values()) if (!oldest || ev.created_at < oldest.created_at) oldest = ev;
    this.own.delete(oldest!.id);
  }

  private settle(): void {
    if (this.open !== 0) return;
    const waiters = this.waiters;
    this.waiters = [];
    for (const run of waiters) run();
  }
}
