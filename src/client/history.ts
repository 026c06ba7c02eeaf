// The applied direct messages kept between page loads: the ids of every applied event and the
// chat threads, so that a reload skips the replayed history before any cryptography. Stored
// apart from the profile record: it is large, and a write that fails for its size must not
// cost the profile. It belongs to one key; a record of another key counts as none.
import { clampChars, Limits } from './limits';
import type { ChatMessage } from './types';

/** The stored form. `ids` holds the applied events that are not in a thread. */
export interface HistoryRecord {
  pk: string;
  ids: string[];
  msgs: Record<string, ChatMessage[]>;
}

export interface History {
  seen: Set<string>;
  msgs: Map<string, ChatMessage[]>;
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
  const history: History = { seen: new Set(), msgs: new Map() };
  if (!raw || typeof raw !== 'object') return history;
  const r = raw as Partial<HistoryRecord>;
  if (r.pk !== pk) return history;
  if (Array.isArray(r.ids)) {
    for (const id of r.ids.slice(-MAX_IDS)) {
      if (typeof id === 'string' && LOWER_HEX_64.test(id)) history.seen.add(id);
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
  return { pk, ids: ids.slice(-MAX_IDS), msgs };
}
