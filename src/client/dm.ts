// Encrypted direct messages: sending one, the acceptance rules for received ones, and folding
// an accepted message into the peers and the chat threads.
import type { ClientEngine } from './engine';
import { clampChars, Limits, normalizeSkills } from './limits';
import { decrypt, encrypt } from './nip44';
import { verifyEvent } from './nostr';
import { ownEventCheck } from './ownkey';
import type { ChatMessage, DmPayload, NostrEvent, PeerRecord } from './types';

const LOWER_HEX_64 = /^[0-9a-f]{64}$/;

// Events that `dm` signed here: they carry their verified mark and are applied at once, so
// that `dm` resolves only after its message is in the state. Everything else waits below.
const local = new WeakSet<object>();

// A replay brings up to 4000 events in a burst: 2000 of the profile's own, each needing a
// Schnorr check (about a millisecond each in a browser with a plain check; `ownkey` halves
// that), and 2000 to decrypt. Events from the network wait here and are checked and applied in
// slices of this many milliseconds, with the page's other work running between slices; a
// socket that hands over many messages in one task then costs little more than parsing them.
// Applying is independent of order (flags only turn true, `since` is a minimum, threads are
// sorted), so the delay changes nothing in the result.
const SLICE_MS = 8;

interface Backlog {
  events: NostrEvent[];
  head: number;
  scheduled: boolean;
  waiting: (() => void)[];
}

const backlogs = new WeakMap<ClientEngine, Backlog>();

function backlogOf(e: ClientEngine): Backlog {
  let b = backlogs.get(e);
  if (!b) {
    b = { events: [], head: 0, scheduled: false, waiting: [] };
    backlogs.set(e, b);
  }
  return b;
}

// A message-channel post runs as its own task without the 4 ms clamp of nested timers.
function nextTask(run: () => void): void {
  if (typeof MessageChannel === 'function') {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      run();
    };
    channel.port2.postMessage(null);
  } else {
    setTimeout(run, 0);
  }
}

function schedule(e: ClientEngine, b: Backlog): void {
  if (b.scheduled) return;
  b.scheduled = true;
  nextTask(() => drainSlice(e, b));
}

function drainSlice(e: ClientEngine, b: Backlog): void {
  b.scheduled = false;
  const end = performance.now() + SLICE_MS;
  while (b.head < b.events.length && performance.now() < end) {
    const event = b.events[b.head++]!;
    // Checked again now: the key may have changed, or a copy was applied meanwhile.
    const r = route(e, event);
    if (r) accept(e, event, r);
  }
  if (b.head < b.events.length) {
    schedule(e, b);
    return;
  }
  b.events = [];
  b.head = 0;
  const waiting = b.waiting;
  b.waiting = [];
  for (const run of waiting) run();
}

/** Runs `then` once no received event waits to be applied: at once when none does. */
export function whenDrained(e: ClientEngine, then: () => void): void {
  const b = backlogs.get(e);
  if (!b || b.head === b.events.length) then();
  else b.waiting.push(then);
}

/** Resolves once no received event waits to be applied. */
export function drained(e: ClientEngine): Promise<void> {
  return new Promise((resolve) => whenDrained(e, resolve));
}

export async function dm(e: ClientEngine, peer: string, payload: DmPayload): Promise<void> {
  const content = encrypt(JSON.stringify(payload), e.ck(peer));
  const event = e.sign(4444, content, [['p', peer]]);
  await e.publish(event);
  local.add(event);
  e.onDm(event);
}

// The own key's check with its table, rebuilt when the key changes.
const ownChecks = new WeakMap<
  ClientEngine,
  { pk: string; check: (event: NostrEvent) => boolean }
>();

function verifiedOwn(e: ClientEngine, event: NostrEvent): boolean {
  if (local.has(event)) return verifyEvent(event);
  let own = ownChecks.get(e);
  if (own?.pk !== e.pk) {
    own = { pk: e.pk, check: ownEventCheck(e.pk) };
    ownChecks.set(e, own);
  }
  return own.check(event);
}

interface Routing {
  peer: string;
  mine: boolean;
}

/** Steps that need no cryptography: the kind, the sender and the addressee. */
function route(e: ClientEngine, event: unknown): Routing | null {
  if (!event || typeof event !== 'object') return null;
  const ev = event as Partial<NostrEvent>;
  if (typeof ev.id !== 'string' || e.seen.has(ev.id) || ev.kind !== 4444) return null;
  // created_at feeds `since`, `at` and message times; the peer's own signature is never
  // checked, so its type is.
  if (!Number.isSafeInteger(ev.created_at) || typeof ev.content !== 'string') return null;
  if (!e.ready) return null;
  const me = e.pk;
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

export function onDm(e: ClientEngine, event: NostrEvent): void {
  const r = route(e, event);
  if (!r) return;
  if (local.has(event)) {
    accept(e, event, r);
    return;
  }
  // Copies of one id are all kept: a copy that fails to decrypt must not hide a good one.
  const b = backlogOf(e);
  b.events.push(event);
  schedule(e, b);
}

function accept(e: ClientEngine, event: NostrEvent, { peer, mine }: Routing): void {
  // Someone else's signature is not checked: only the two ends of the conversation key can
  // produce a content whose MAC passes, so decrypting authenticates the sender.
  if (mine && !verifiedOwn(e, event)) return;
  let payload: unknown;
  try {
    payload = JSON.parse(decrypt(event.content, e.ck(peer)));
  } catch {
    return;
  }
  if (!payload || typeof payload !== 'object') return;
  e.seen.add(event.id);
  e.apply(peer, mine, payload as Record<string, unknown>, event);
  e.changed();
}

function peerEntry(e: ClientEngine, peer: string): PeerRecord {
  let p = e.state.peers[peer];
  if (!p) {
    p = { name: '', intro: '', skills: [] };
    e.state.peers[peer] = p;
  }
  return p;
}

/** The sender's clock when it is a number other than 0 (a numeric text counts). */
function messageMs(value: unknown, createdAt: number): number {
  const n =
    typeof value === 'number'
      ? value
      : typeof value === 'string' && value.trim() !== ''
        ? Number(value)
        : 0;
  return Number.isFinite(n) && n !== 0 ? n : createdAt * 1000;
}

export function apply(
  e: ClientEngine,
  peer: string,
  mine: boolean,
  payload: Record<string, unknown>,
  event: NostrEvent,
): void {
  const p = peerEntry(e, peer);
  const at = event.created_at;
  const t = payload.t;
  if (t === 'hello' || t === 'accept') {
    if (t === 'hello') p[mine ? 'outHello' : 'inHello'] = true;
    else p[mine ? 'outAccept' : 'inAccept'] = true;
    p.since = p.since === undefined ? at : Math.min(p.since, at);
    if (!mine && at >= (p.at ?? 0)) {
      p.at = at;
      p.name = clampChars(payload.name, Limits.name);
      p.intro = clampChars(payload.intro, Limits.intro);
      p.skills = normalizeSkills(payload.skills);
    }
    return;
  }
  if (t === 'chat' && typeof payload.text === 'string') {
    const msg: ChatMessage = {
      id: event.id,
      mine,
      text: clampChars(payload.text, Limits.chat),
      ts: at,
      ms: messageMs(payload.ms, at),
    };
    let thread = e.msgs.get(peer);
    if (!thread) {
      thread = [];
      e.msgs.set(peer, thread);
    }
    // After every message of equal or smaller ms: equal times keep the order of applying.
    let lo = 0;
    let hi = thread.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (thread[mid]!.ms <= msg.ms) lo = mid + 1;
      else hi = mid;
    }
    thread.splice(lo, 0, msg);
  }
}
