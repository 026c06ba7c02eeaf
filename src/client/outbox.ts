// Direct messages on their way to the relay. Each is signed once, when the person sends it, and
// kept signed in the profile's storage at once, so that it survives a reload or a closed window
// while the relay is away. They leave in the order written, one after the other's answer: a
// retry publishes the very same event, so the relay stores it at most once whatever happens to
// its answers. Only the relay's answer moves a message on; no answer leaves it waiting for the
// next connection.
import { Kind } from './kinds';
import { clampChars, Limits } from './limits';
import { RelayRefusal } from './session';
import type { NostrEvent, ProfileStore } from './types';

/** How many unsent messages (waiting or refused) one profile may hold. */
export const OUTBOX_MAX = 300;
export const OUTBOX_FULL = `待发送的消息太多了（最多 ${OUTBOX_MAX} 条），请等连接恢复后再写`;

/** A relay's refusal text longer than this is cut: it is shown under the message. */
const REASON_MAX = 300;
// Larger than any direct message the relay stores, so that a stored item that could never be
// accepted is dropped on reading rather than kept and sent for ever.
const CONTENT_MAX = 32_768;
// A refusal for going too fast: the messages behind it would be refused alike, so they wait
// this long before the next try, on this connection or the next.
const RATE_PAUSE_MS = 5_000;
// No answer while the connection stays: the relay is slow or lost the answer. The same event
// goes again after this, doubling up to the most; the relay stores it once whatever happens.
const RETRY_FIRST_MS = 2_000;
const RETRY_MOST_MS = 30_000;

/**
 * `waiting`: not yet accepted, published at the next chance. `refused`: the relay said no, with
 * `reason`; it leaves again only when the person asks. `sent`: accepted, and kept in memory only
 * until the history holds it (a restored event is checked again before it is applied).
 */
export type OutboxState = 'waiting' | 'refused' | 'sent';

export interface OutboxItem {
  event: NostrEvent;
  peer: string;
  t: 'hello' | 'accept' | 'chat';
  /** A chat's text and the sender's clock, shown in the conversation until it is sent. */
  text?: string;
  ms?: number;
  state: OutboxState;
  reason?: string;
}

/** The stored form: the items of one key, in the order written. */
export interface OutboxRecord {
  pk: string;
  items: OutboxItem[];
}

const HEX_64 = /^[0-9a-f]{64}$/;
const HEX_128 = /^[0-9a-f]{128}$/;

function readItem(raw: unknown, pk: string): OutboxItem | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const ev = r.event as Partial<NostrEvent> | undefined;
  if (!ev || typeof ev !== 'object') return null;
  const { id, sig, pubkey, kind, created_at: at, content, tags } = ev;
  if (typeof id !== 'string' || !HEX_64.test(id) || typeof sig !== 'string' || !HEX_128.test(sig)) {
    return null;
  }
  if (pubkey !== pk || kind !== Kind.dm || !Number.isSafeInteger(at)) return null;
  if (typeof content !== 'string' || content.length > CONTENT_MAX) return null;
  const peer = r.peer;
  if (typeof peer !== 'string' || !HEX_64.test(peer) || peer === pk) return null;
  // Exactly the one tag this client writes: the stored event is published as it is.
  if (!Array.isArray(tags) || tags.length !== 1) return null;
  const tag = tags[0];
  if (!Array.isArray(tag) || tag.length !== 2 || tag[0] !== 'p' || tag[1] !== peer) return null;
  if (r.t !== 'hello' && r.t !== 'accept' && r.t !== 'chat') return null;
  const event: NostrEvent = {
    id,
    pubkey,
    created_at: at as number,
    kind,
    tags: [['p', peer]],
    content,
    sig,
  };
  const item: OutboxItem = { event, peer, t: r.t, state: 'waiting' };
  if (r.t === 'chat') {
    if (typeof r.text !== 'string' || typeof r.ms !== 'number' || !Number.isFinite(r.ms)) {
      return null;
    }
    item.text = clampChars(r.text, Limits.chat);
    item.ms = r.ms;
  }
  if (r.state === 'refused') {
    item.state = 'refused';
    item.reason = clampChars(r.reason, REASON_MAX);
  }
  return item;
}

/** The unsent items of key `pk` in a stored value, at most `OUTBOX_MAX`; none for anything else. */
export function readOutbox(raw: unknown, pk: string): OutboxItem[] {
  if (!raw || typeof raw !== 'object') return [];
  const r = raw as Partial<OutboxRecord>;
  if (r.pk !== pk || !Array.isArray(r.items)) return [];
  const items: OutboxItem[] = [];
  const ids = new Set<string>();
  for (const value of r.items) {
    if (items.length === OUTBOX_MAX) break;
    const item = readItem(value, pk);
    if (!item || ids.has(item.event.id)) continue;
    ids.add(item.event.id);
    items.push(item);
  }
  return items;
}

/** What the outbox uses of the engine. */
export interface OutboxDeps {
  /** The profile's key, or null without an identity. */
  me(): string | null;
  /** Whether the relay session can publish now. */
  online(): boolean;
  /** Resolves on the relay's OK true; rejects with `RelayRefusal` on OK false, else otherwise. */
  publish(event: NostrEvent): Promise<void>;
  /** Whether the history holds this event already: the relay has it. */
  known(id: string): boolean;
  /** The relay accepted the item's event: it goes into the history. */
  sent(item: OutboxItem): void;
  /** Something the interface shows changed. */
  changed(): void;
  /** Where the unsent items are kept; memory only without one. */
  store?: ProfileStore;
}

/** How the first attempt at an item ended: accepted, or still waiting (no answer, no relay). */
export type FirstTry = 'sent' | 'waiting';

interface Waiter {
  resolve(result: FirstTry): void;
  reject(error: Error): void;
}

export class Outbox {
  items: OutboxItem[] = [];
  private deps: OutboxDeps;
  private running = false;
  // The item whose answer the running pass waits for.
  private current: OutboxItem | null = null;
  private again = false;
  private pause: ReturnType<typeof setTimeout> | undefined = undefined;
  private retryMs = RETRY_FIRST_MS;
  private waiters = new Map<string, Waiter[]>();
  // Bumped when the key changes: answers for the old key's events are dropped.
  private generation = 0;

  constructor(deps: OutboxDeps) {
    this.deps = deps;
  }

  /** Takes in the stored items of the current key. */
  restore(): void {
    const me = this.deps.me();
    this.items = me !== null && this.deps.store ? readOutbox(this.deps.store.get(), me) : [];
  }

  /** Forgets every item: the key changed. The old key's stored items stay until one is added. */
  reset(): void {
    this.generation++;
    clearTimeout(this.pause);
    this.pause = undefined;
    this.items = [];
    this.settleAll();
  }

  /** The items not yet accepted: what counts against the bound. */
  get unsent(): number {
    let n = 0;
    for (const item of this.items) if (item.state !== 'sent') n++;
    return n;
  }

  /** Keeps a signed event to send, stored before this returns; throws `OUTBOX_FULL` when full. */
  add(item: Omit<OutboxItem, 'state' | 'reason'>): OutboxItem {
    if (this.unsent >= OUTBOX_MAX) throw new Error(OUTBOX_FULL);
    const added: OutboxItem = { ...item, state: 'waiting' };
    this.items.push(added);
    this.save();
    this.deps.changed();
    this.flush();
    return added;
  }

  /** Resolves once the first attempt at an item ended; rejects with the relay's refusal. */
  firstTry(item: OutboxItem): Promise<FirstTry> {
    if (item.state === 'sent') return Promise.resolve('sent');
    if (item.state === 'refused') return Promise.reject(new RelayRefusal(item.reason ?? ''));
    // No pass running: nothing will try it before the next connection.
    if (!this.running) return Promise.resolve('waiting');
    return new Promise((resolve, reject) => {
      const list = this.waiters.get(item.event.id) ?? [];
      list.push({ resolve, reject });
      this.waiters.set(item.event.id, list);
    });
  }

  /** Sends a refused item again: the same event, in its place among the waiting ones. */
  retry(id: string): void {
    const item = this.items.find((i) => i.event.id === id);
    if (!item || item.state !== 'refused') return;
    item.state = 'waiting';
    delete item.reason;
    this.save();
    this.deps.changed();
    this.flush();
  }

  /** Gives up a refused item: only those are surely not on their way. False when none such. */
  remove(id: string): boolean {
    const at = this.items.findIndex((i) => i.event.id === id && i.state === 'refused');
    if (at < 0) return false;
    this.items.splice(at, 1);
    this.save();
    this.deps.changed();
    return true;
  }

  /** Gives up every message to `peer` not already on its way: the person was blocked. */
  forget(peer: string): void {
    const kept = this.items.filter((i) => i.peer !== peer || i === this.current);
    if (kept.length === this.items.length) return;
    const gone = this.items.filter((i) => !kept.includes(i));
    this.items = kept;
    for (const item of gone) this.settle(item.event.id, 'waiting');
    this.save();
    this.deps.changed();
  }

  /** Drops the accepted items the history holds now, and the waiting ones the relay served. */
  prune(): void {
    const before = this.items.length;
    const stored = this.items.filter((i) => i.state !== 'refused' && this.deps.known(i.event.id));
    if (stored.length === 0) return;
    this.items = this.items.filter((i) => !stored.includes(i));
    for (const item of stored) this.settle(item.event.id, 'sent');
    if (this.items.length !== before) this.save();
  }

  /** Publishes the waiting items in order while the relay is there; a running pass continues. */
  flush(): void {
    if (this.running) {
      this.again = true;
      return;
    }
    if (this.pause !== undefined || !this.deps.online()) return;
    this.running = true;
    void this.pass().finally(() => {
      this.running = false;
      if (this.again) {
        this.again = false;
        this.flush();
      }
      // Whoever waits for an item this pass did not reach learns that it waits.
      if (!this.running) this.settleAll();
    });
  }

  private async pass(): Promise<void> {
    const generation = this.generation;
    for (;;) {
      this.again = false;
      this.prune();
      const item = this.items.find((i) => i.state === 'waiting');
      if (!item || !this.deps.online()) return;
      let outcome: 'sent' | 'refused' | 'stop';
      this.current = item;
      try {
        await this.deps.publish(item.event);
        outcome = 'sent';
      } catch (err) {
        if (!(err instanceof RelayRefusal)) outcome = 'stop';
        // A relay that already holds the event may say so with OK false.
        else if (err.message.startsWith('duplicate:')) outcome = 'sent';
        else {
          outcome = 'refused';
          item.reason = clampChars(err.message, REASON_MAX);
        }
      }
      this.current = null;
      if (generation !== this.generation) return;
      // No answer, or the connection went: the item waits, and so does every one behind it. A
      // connection that is still there would bring no next chance, so the item tries again.
      if (outcome === 'stop') {
        if (this.deps.online()) {
          this.pauseFor(this.retryMs);
          this.retryMs = Math.min(this.retryMs * 2, RETRY_MOST_MS);
        }
        return;
      }
      this.retryMs = RETRY_FIRST_MS;
      if (outcome === 'sent') {
        item.state = 'sent';
        this.save();
        this.deps.sent(item);
        this.settle(item.event.id, 'sent');
        this.prune();
      } else {
        item.state = 'refused';
        this.save();
        const list = this.waiters.get(item.event.id) ?? [];
        this.waiters.delete(item.event.id);
        for (const w of list) w.reject(new RelayRefusal(item.reason ?? ''));
        if (item.reason?.startsWith('rate-limited:')) this.pauseFor(RATE_PAUSE_MS);
      }
      this.deps.changed();
      if (this.pause !== undefined) return;
    }
  }

  private pauseFor(ms: number): void {
    clearTimeout(this.pause);
    this.pause = setTimeout(() => {
      this.pause = undefined;
      this.flush();
    }, ms);
  }

  private settleAll(): void {
    const waiters = [...this.waiters.values()].flat();
    this.waiters.clear();
    for (const w of waiters) w.resolve('waiting');
  }

  private settle(id: string, result: FirstTry): void {
    const list = this.waiters.get(id);
    if (!list) return;
    this.waiters.delete(id);
    for (const w of list) w.resolve(result);
  }

  private save(): void {
    const me = this.deps.me();
    if (me === null || !this.deps.store) return;
    const items = this.items
      .filter((i) => i.state !== 'sent')
      .map(({ event, peer, t, text, ms, state, reason }) => {
        const stored: OutboxItem = { event, peer, t, state };
        if (text !== undefined) stored.text = text;
        if (ms !== undefined) stored.ms = ms;
        if (reason !== undefined) stored.reason = reason;
        return stored;
      });
    this.deps.store.set({ pk: me, items } satisfies OutboxRecord);
  }
}
