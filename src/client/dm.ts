// Encrypted direct messages: the checks that need no cryptography, and folding an accepted
// message into the peers and the chat threads. The checks with cryptography are the inbox's.
import { cardFields } from './card-fields';
import { Kind } from './kinds';
import { clampChars, Limits } from './limits';
import { rel } from './relations';
import type { ChatMessage, NostrEvent, PeerRecord, ProfileState } from './types';

const LOWER_HEX_64 = /^[0-9a-f]{64}$/;

/** Who a direct message is with, and whether the profile wrote it. */
export interface Routing {
  peer: string;
  mine: boolean;
}

/** The kind, the sender and the addressee of a received event, or null when it is not for us. */
export function route(event: unknown, me: string): Routing | null {
  if (!event || typeof event !== 'object') return null;
  const ev = event as Partial<NostrEvent>;
  if (typeof ev.id !== 'string' || ev.kind !== Kind.dm) return null;
  // created_at feeds `since`, `at` and message times.
  if (!Number.isSafeInteger(ev.created_at) || typeof ev.content !== 'string') return null;
  const mine = ev.pubkey === me;
  const pTag = Array.isArray(ev.tags)
    ? ev.tags.find((t) => Array.isArray(t) && t[0] === 'p')
    : undefined;
  const addressee = pTag?.[1];
  const peer = mine ? addressee : ev.pubkey;
  if (typeof peer !== 'string' || !LOWER_HEX_64.test(peer) || peer === me) return null;
  if (!mine && addressee !== me) return null;
  return { peer, mine };
}

// The sender's clock sets a message's place in its thread and moves read marks, and it is
// written at the same moment as created_at: a value further from created_at than this comes
// from a broken or hostile clock, and created_at stands in for it.
export const MS_WINDOW = 10 * 60 * 1000;

/** The sender's clock when it is a number other than 0 (a numeric text counts) near created_at. */
export function messageMs(value: unknown, createdAt: number): number {
  const n =
    typeof value === 'number'
      ? value
      : typeof value === 'string' && value.trim() !== ''
        ? Number(value)
        : 0;
  const sent = createdAt * 1000;
  return Number.isFinite(n) && n !== 0 && Math.abs(n - sent) <= MS_WINDOW ? n : sent;
}

/**
 * The read mark a receipt carries, or null for none. A mark is the time of a message read, so it
 * may be long before the receipt was written, but not after it (beyond a clock's error): such a
 * mark is refused. None passes the receiver's own clock either: every own message it could mark
 * was written before now, and a later one must not arrive read already.
 */
export function readMark(value: unknown, createdAt: number, now: number): number | null {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return null;
  if (value > createdAt * 1000 + MS_WINDOW) return null;
  return Math.min(value, now);
}

function peerEntry(state: ProfileState, peer: string): PeerRecord {
  let p = Object.hasOwn(state.peers, peer) ? state.peers[peer] : undefined;
  if (!p) {
    p = { name: '', intro: '', skills: [] };
    state.peers[peer] = p;
  }
  return p;
}

/** Inserts after every message of equal or smaller ms: equal times keep the order of applying. */
export function insertMessage(thread: ChatMessage[], msg: ChatMessage): void {
  let lo = 0;
  let hi = thread.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (thread[mid]!.ms <= msg.ms) lo = mid + 1;
    else hi = mid;
  }
  thread.splice(lo, 0, msg);
}

/** Folds one accepted message into the peers of `state` and the chat `threads`. */
export function applyMessage(
  state: ProfileState,
  threads: Map<string, ChatMessage[]>,
  { peer, mine }: Routing,
  payload: Record<string, unknown>,
  event: NostrEvent,
): void {
  const p = peerEntry(state, peer);
  const at = event.created_at;
  const t = payload.t;
  if (t === 'hello' || t === 'accept') {
    if (t === 'hello') p[mine ? 'outHello' : 'inHello'] = true;
    else p[mine ? 'outAccept' : 'inAccept'] = true;
    p.since = p.since === undefined ? at : Math.min(p.since, at);
    if (!mine && at >= (p.at ?? 0)) {
      p.at = at;
      Object.assign(p, cardFields(payload));
    }
    return;
  }
  if (t === 'read') {
    // Only a friend's mark means anything; a stranger's would only fill the profile.
    if (mine || rel(state, peer) !== 'friend') return;
    const mark = readMark(payload.ms, at, Date.now());
    if (mark === null) return;
    const readBy = (state.readBy ??= {});
    if (mark > (readBy[peer] ?? 0)) readBy[peer] = mark;
    return;
  }
  if (t === 'chat' && typeof payload.text === 'string') {
    let thread = threads.get(peer);
    if (!thread) {
      thread = [];
      threads.set(peer, thread);
    }
    insertMessage(thread, {
      id: event.id,
      mine,
      text: clampChars(payload.text, Limits.chat),
      ts: at,
      ms: messageMs(payload.ms, at),
    });
  }
}
