// The applied direct messages kept between page loads: the ids of every applied event and the
// chat threads, so that a reload skips the replayed history before any cryptography. Stored
// apart from the profile record: it is large, and a write that fails for its size must not
// cost the profile. It belongs to one key; a record of another key counts as none.
import { clampChars, Limits } from './limits';
import type { ChatMessage, NostrEvent } from './types';

/**
 * Where an applied event sits in the relay's order, and whose it is: its created_at, the peer it
 * is with and 1 when the profile wrote it. Reconciling with the relay needs the time of every
 * applied event; messages in a thread carry theirs, the other events keep it here.
 */
export type EventPlace = [at: number, peer: string, mine: 0 | 1];

/**
 * The stored form. `ids` holds the applied events that are not in a thread, `at` the places of
 * those of them whose place is known (histories stored before places were kept have none).
 */
export interface HistoryRecord {
  pk: string;
  ids: string[];
  msgs: Record<string, ChatMessage[]>;
  at?: Record<string, EventPlace>;
  /** The newest own signed messages, as the relay got them. */
  own?: NostrEvent[];
}

export interface History {
  seen: Set<string>;
  msgs: Map<string, ChatMessage[]>;
  /** The places of applied events that are in no thread. */
  places?: Map<string, EventPlace>;
  /** Own signed messages by id: given back to a relay that lost them. */
  own?: Map<string, NostrEvent>;
}

// Own signed messages kept to give back to a relay that lost them: the newest ones, the likeliest
// lost (a relay restored from a backup misses its last hours), about 250 KB of storage.
export const MAX_OWN = 500;
// An event is at most 64 KiB on the relay; a kept one is far smaller, a message of a few lines.
const MAX_OWN_CONTENT = 64 * 1024;
const LOWER_HEX_128 = /^[0-9a-f]{128}$/;

/** A kept own message in the shape the relay takes, or null. Its signature is the relay's to check. */
export function readOwnEvent(e: unknown, pk: string): NostrEvent | null {
  if (!e || typeof e !== 'object') return null;
  const { id, pubkey, created_at, kind, tags, content, sig } = e as Record<string, unknown>;
  if (typeof id !== 'string' || !LOWER_HEX_64.test(id) || pubkey !== pk) return null;
  if (!Number.isSafeInteger(created_at) || (created_at as number) < 0 || kind !== 4444) return null;
  if (typeof content !== 'string' || content.length > MAX_OWN_CONTENT) return null;
  if (typeof sig !== 'string' || !LOWER_HEX_128.test(sig) || !Array.isArray(tags)) return null;
  if (tags.length > 4 || !tags.every((t) => Array.isArray(t) && t.every((v) => typeof v === 'string'))) {
    return null;
  }
  return { id, pubkey, created_at: created_at as number, kind, tags: tags as string[][], content, sig };
}

function readPlace(p: unknown, pk: string): EventPlace | null {
  if (!Array.isArray(p) || p.length !== 3) return null;
  const [at, peer, mine] = p as unknown[];
  if (!Number.isSafeInteger(at) || (at as number) < 0) return null;
  if (typeof peer !== 'string' || !LOWER_HEX_64.test(peer) || peer === pk) return null;
  if (mine !== 0 && mine !== 1) return null;
  return [at as number, peer, mine];
}

// Twice what one replay can bring (2000 each way), so a full replay always fits.
export const MAX_MESSAGES = 8000;
export const MAX_IDS = 8000;

const LOWER_HEX_64 = /^[0-9a-f]{64}$/;

function readMessage(m: unknown): ChatMessage | null {
  if (!m || typeof m !== 'object') return null;
  const { id, mine, text, ts, ms } = m as Record<string, unknown>;
  if (typeof id !== 'string' || !LOWER_HEX_64.test(id) || typeof mine !== 'boolean') return null;
  if (typeof text !== 'string' || !Number.isSafeInteger(ts)) return null;
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return null;
  // Stored texts were clamped when applied; only one that cannot be within the limit (more
  // code units than the limit has code points) is clamped again.
  const kept = text.length <= Limits.chat ? text : clampChars(text, Limits.chat);
  return { id, mine, text: kept, ts: ts as number, ms };
}

/** The history of key `pk` in a stored value; empty for anything else. Never throws. */
export function readHistory(raw: unknown, pk: string): History {
  const history: History = { seen: new Set(), msgs: new Map(), places: new Map() };
  if (!raw || typeof raw !== 'object') return history;
  const r = raw as Partial<HistoryRecord>;
  if (r.pk !== pk) return history;
  const at = r.at && typeof r.at === 'object' && !Array.isArray(r.at) ? r.at : {};
  if (Array.isArray(r.ids)) {
    for (const id of r.ids.slice(-MAX_IDS)) {
      if (typeof id !== 'string' || !LOWER_HEX_64.test(id)) continue;
      history.seen.add(id);
      const place = Object.hasOwn(at, id) ? readPlace(at[id], pk) : null;
      if (place) history.places!.set(id, place);
    }
  }
  history.own = new Map();
  if (Array.isArray(r.own)) {
    for (const e of r.own.slice(-MAX_OWN)) {
      const ev = readOwnEvent(e, pk);
      if (ev) history.own.set(ev.id, ev);
    }
  }
  if (!r.msgs || typeof r.msgs !== 'object' || Array.isArray(r.msgs)) return history;
  let count = 0;
  for (const [peer, list] of Object.entries(r.msgs)) {
    if (!LOWER_HEX_64.test(peer) || peer === pk || !Array.isArray(list)) continue;
    const thread: ChatMessage[] = [];
    for (const item of list) {
      const m = count < MAX_MESSAGES ? readMessage(item) : null;
      if (!m || history.seen.has(m.id)) continue;
      history.seen.add(m.id);
      thread.push(m);
      count++;
    }
    if (thread.length === 0) continue;
    // Stable: equal times keep their stored order.
    thread.sort((a, b) => a.ms - b.ms);
    history.msgs.set(peer, thread);
  }
  return history;
}

/** The stored form of a history, its oldest messages and ids dropped past the bounds. */
export function writeHistory(pk: string, history: History): HistoryRecord {
  let threads = [...history.msgs];
  let total = 0;
  for (const [, t] of threads) total += t.length;
  if (total > MAX_MESSAGES) {
    const all = threads.flatMap(([, t]) => t.map((m) => m.ms)).sort((a, b) => b - a);
    const cut = all[MAX_MESSAGES - 1]!;
    let room = MAX_MESSAGES - all.filter((ms) => ms > cut).length;
    threads = threads.map(([peer, t]) => [
      peer,
      t.filter((m) => m.ms > cut || (m.ms === cut && room-- > 0)),
    ]);
  }
  const msgs: Record<string, ChatMessage[]> = {};
  for (const [peer, t] of threads) if (t.length > 0) msgs[peer] = t;
  // Messages dropped above fall out of `ids` too, so a replay brings them back.
  const inAnyThread = new Set<string>();
  for (const [, t] of history.msgs) for (const m of t) inAnyThread.add(m.id);
  const ids: string[] = [];
  for (const id of history.seen) if (!inAnyThread.has(id)) ids.push(id);
  const kept = ids.slice(-MAX_IDS);
  const record: HistoryRecord = { pk, ids: kept, msgs };
  if (history.places && history.places.size > 0) {
    const at: Record<string, EventPlace> = {};
    for (const id of kept) {
      const place = history.places.get(id);
      if (place) at[id] = place;
    }
    record.at = at;
  }
  if (history.own && history.own.size > 0) {
    record.own = [...history.own.values()]
      .sort((a, b) => a.created_at - b.created_at)
      .slice(-MAX_OWN);
  }
  return record;
}

// A stored history is written in parts, each small enough to turn into text and store within a
// few milliseconds, one per task: written whole, a full replay's history kept the page busy for
// hundreds of milliseconds. The record under the history's key names its parts and is written
// last, so a write cut short leaves the previous history whole.
const PART_MESSAGES = 200;
const PART_IDS = 1000;
export const MAX_PARTS = 64;
const PART_NAME = /^[0-9a-z]{1,24}\.[0-9]{1,3}$/;

/** A part of a stored history: some ids, some messages of some threads. */
export interface HistoryPart {
  ids?: string[];
  at?: Record<string, EventPlace>;
  msgs?: Record<string, ChatMessage[]>;
  own?: NostrEvent[];
}
const PART_OWN = 100;

// The places of `ids` among `at`; none when no id has one.
function placesOf(ids: string[], at: Record<string, EventPlace> | undefined) {
  if (!at) return undefined;
  const out: Record<string, EventPlace> = {};
  let any = false;
  for (const id of ids) {
    if (!Object.hasOwn(at, id)) continue;
    out[id] = at[id]!;
    any = true;
  }
  return any ? out : undefined;
}

/**
 * A record split into the ids the record keeps itself (the newest, up to a part's worth) and
 * parts for the rest; the threads are copied, so later messages do not slip in.
 */
export function splitHistory(record: HistoryRecord): {
  ids: string[];
  at?: Record<string, EventPlace>;
  parts: HistoryPart[];
} {
  const parts: HistoryPart[] = [];
  const inParts = Math.max(0, record.ids.length - PART_IDS);
  for (let i = 0; i < inParts; i += PART_IDS) {
    const ids = record.ids.slice(i, Math.min(i + PART_IDS, inParts));
    const at = placesOf(ids, record.at);
    parts.push(at ? { ids, at } : { ids });
  }
  let part: Record<string, ChatMessage[]> = {};
  let count = 0;
  for (const [peer, thread] of Object.entries(record.msgs)) {
    for (let i = 0; i < thread.length; ) {
      const take = Math.min(PART_MESSAGES - count, thread.length - i);
      (part[peer] ??= []).push(...thread.slice(i, i + take));
      i += take;
      count += take;
      if (count === PART_MESSAGES) {
        parts.push({ msgs: part });
        part = {};
        count = 0;
      }
    }
  }
  if (count > 0) parts.push({ msgs: part });
  const own = record.own ?? [];
  for (let i = 0; i < own.length; i += PART_OWN) parts.push({ own: own.slice(i, i + PART_OWN) });
  const ids = record.ids.slice(inParts);
  const at = placesOf(ids, record.at);
  return at ? { ids, at, parts } : { ids, parts };
}

/** The names of the parts a stored record lists; none for a record of the older, whole form. */
export function partNames(raw: unknown): string[] {
  if (!raw || typeof raw !== 'object') return [];
  const parts = (raw as { parts?: unknown }).parts;
  if (!Array.isArray(parts)) return [];
  return parts.slice(0, MAX_PARTS).filter((p): p is string => typeof p === 'string' && PART_NAME.test(p));
}

/**
 * The record with its parts (read by `part`, null for a part that is missing or unreadable)
 * taken back in, in the shape `readHistory` reads. A part lost costs only its messages: they are
 * not marked applied either, so the next replay brings them back.
 */
export function joinHistory(raw: unknown, part: (name: string) => unknown): unknown {
  const names = partNames(raw);
  if (names.length === 0) return raw;
  const r = raw as Record<string, unknown>;
  const ids: unknown[] = [];
  const at: Record<string, unknown> = {};
  const takePlaces = (from: unknown) => {
    if (!from || typeof from !== 'object' || Array.isArray(from)) return;
    for (const [id, place] of Object.entries(from).slice(0, MAX_IDS)) at[id] = place;
  };
  const msgs: Record<string, unknown[]> = {};
  const own: unknown[] = [];
  for (const name of names) {
    const p = part(name) as HistoryPart | null;
    if (!p || typeof p !== 'object') continue;
    if (Array.isArray(p.ids)) ids.push(...p.ids.slice(0, MAX_IDS));
    takePlaces(p.at);
    if (Array.isArray(p.own)) own.push(...p.own.slice(0, MAX_OWN));
    if (!p.msgs || typeof p.msgs !== 'object' || Array.isArray(p.msgs)) continue;
    for (const [peer, list] of Object.entries(p.msgs)) {
      if (!Array.isArray(list) || !LOWER_HEX_64.test(peer)) continue;
      (msgs[peer] ??= []).push(...list.slice(0, MAX_MESSAGES));
    }
  }
  // The record's own ids are the newest.
  if (Array.isArray(r.ids)) ids.push(...(r.ids as unknown[]).slice(0, MAX_IDS));
  takePlaces(r.at);
  return { pk: r.pk, ids, msgs, at, own: own.slice(-MAX_OWN) };
}
