// Range-based set reconciliation, protocol version 1, from the initiating side: which
// (created_at, id) items the relay lacks and which it has that we lack, learnt by trading
// fingerprints of ranges and narrowing the ranges that differ. Messages are bytes; the relay
// frames them as hex.
import { sha256 } from '@noble/hashes/sha2.js';

export const PROTOCOL_VERSION = 0x61;
const ID_SIZE = 32;
const FINGERPRINT_SIZE = 16;
// A range with fewer items than twice this goes as an id list; a longer one in this many parts.
const BUCKETS = 16;
const MODE_SKIP = 0;
const MODE_FINGERPRINT = 1;
const MODE_ID_LIST = 2;
// The most one answered range can add: an id list just short of splitting, with its bound.
const ROOM_FOR_A_RANGE = (BUCKETS * 2 - 1) * ID_SIZE + 64;

/** One record: a time (created_at, a safe integer) and a 32-byte id. */
export interface NegItem {
  at: number;
  id: Uint8Array;
}

// `at` Infinity is the reserved top of the time space; `prefix` is the id's leading bytes, the
// rest implied zero.
interface Bound {
  at: number;
  prefix: Uint8Array;
}

const BOTTOM: Bound = { at: 0, prefix: new Uint8Array(0) };
const TOP: Bound = { at: Infinity, prefix: new Uint8Array(0) };

function compareBytes(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return a[i]! - b[i]!;
  return a.length - b.length;
}

function compareItems(a: NegItem, b: NegItem): number {
  return a.at !== b.at ? a.at - b.at : compareBytes(a.id, b.id);
}

// An item against a bound whose prefix stands for the full id padded with zero bytes.
function itemBelow(item: NegItem, bound: Bound): boolean {
  if (item.at !== bound.at) return item.at < bound.at;
  for (let i = 0; i < ID_SIZE; i++) {
    const b = i < bound.prefix.length ? bound.prefix[i]! : 0;
    if (item.id[i] !== b) return item.id[i]! < b;
  }
  return false;
}

/** The fingerprint of some ids: SHA-256 of their sum mod 2^256 (little-endian) and count. */
export function fingerprint(ids: readonly Uint8Array[]): Uint8Array {
  const sum = new Uint8Array(ID_SIZE);
  for (const id of ids) {
    let carry = 0;
    for (let i = 0; i < ID_SIZE; i++) {
      const v = sum[i]! + id[i]! + carry;
      sum[i] = v & 0xff;
      carry = v >>> 8;
    }
  }
  const count = encodeVarint(ids.length);
  const input = new Uint8Array(ID_SIZE + count.length);
  input.set(sum);
  input.set(count, ID_SIZE);
  return sha256(input).subarray(0, FINGERPRINT_SIZE);
}

/** Base-128 digits, most significant first, the high bit set on all but the last. */
export function encodeVarint(n: number): Uint8Array {
  if (!Number.isSafeInteger(n) || n < 0) throw new Error('varint out of range');
  const digits = [n % 128];
  for (let v = Math.floor(n / 128); v > 0; v = Math.floor(v / 128)) digits.push((v % 128) | 0x80);
  return Uint8Array.from(digits.reverse());
}

class Writer {
  private chunks: Uint8Array[] = [];
  length = 0;
  private lastAt = 0;

  bytes(b: Uint8Array | number[]): void {
    const u = b instanceof Uint8Array ? b : Uint8Array.from(b);
    this.chunks.push(u);
    this.length += u.length;
  }

  varint(n: number): void {
    this.bytes(encodeVarint(n));
  }

  bound(b: Bound): void {
    if (b.at === Infinity) {
      this.varint(0);
      this.lastAt = Infinity;
    } else {
      this.varint(1 + b.at - this.lastAt);
      this.lastAt = b.at;
    }
    this.varint(b.prefix.length);
    this.bytes(b.prefix);
  }

  done(): Uint8Array {
    const out = new Uint8Array(this.length);
    let at = 0;
    for (const c of this.chunks) {
      out.set(c, at);
      at += c.length;
    }
    return out;
  }
}

class Reader {
  private pos = 0;
  private lastAt = 0;
  constructor(private buf: Uint8Array) {}

  get more(): boolean {
    return this.pos < this.buf.length;
  }

  byte(): number {
    if (this.pos >= this.buf.length) throw new Error('message cut short');
    return this.buf[this.pos++]!;
  }

  take(n: number): Uint8Array {
    if (n > this.buf.length - this.pos) throw new Error('message cut short');
    const out = this.buf.subarray(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }

  // Times and counts past 2^53 cannot be the relay's honest answer about created_at values.
  varint(): number {
    let n = 0;
    for (;;) {
      const b = this.byte();
      n = n * 128 + (b & 0x7f);
      if (n > Number.MAX_SAFE_INTEGER) throw new Error('varint too large');
      if ((b & 0x80) === 0) return n;
    }
  }

  bound(): Bound {
    const t = this.varint();
    let at: number;
    if (t === 0) at = Infinity;
    else {
      at = this.lastAt + (t - 1);
      if (at > Number.MAX_SAFE_INTEGER) throw new Error('time too large');
    }
    this.lastAt = at;
    const len = this.varint();
    if (len > ID_SIZE) throw new Error('bound prefix too long');
    return { at, prefix: this.take(len) };
  }
}

export class NegentropyError extends Error {}

/** What one round taught: ids only we have, ids only the relay has. */
export interface RoundResult {
  /** The next message to send, or null: reconciliation is complete. */
  next: Uint8Array | null;
  have: Uint8Array[];
  need: Uint8Array[];
}

/**
 * The initiating side over a fixed set of items. `frameLimit` caps each outgoing message in
 * bytes (0: none); past it the rest of the space goes as one fingerprint, left for a later
 * round. Not for use by two reconciliations at once.
 */
export class NegentropyInitiator {
  private items: NegItem[];
  private frameLimit: number;

  constructor(items: readonly NegItem[], frameLimit = 0) {
    if (frameLimit !== 0 && frameLimit < 4096) throw new Error('frame limit too small');
    for (const it of items) {
      if (!Number.isSafeInteger(it.at) || it.at < 0 || it.id.length !== ID_SIZE) {
        throw new Error('bad item');
      }
    }
    // Sorted, a repeated item sits beside its first copy.
    const sorted = [...items].sort(compareItems);
    this.items = sorted.filter((it, i) => i === 0 || compareItems(sorted[i - 1]!, it) !== 0);
    this.frameLimit = frameLimit;
  }

  /** The opening message. */
  initiate(): Uint8Array {
    const out = new Writer();
    out.bytes([PROTOCOL_VERSION]);
    this.split(out, 0, this.items.length, TOP);
    return out.done();
  }

  /** Reads the relay's message; throws NegentropyError for one that is not of this protocol. */
  reconcile(message: Uint8Array): RoundResult {
    try {
      return this.round(message);
    } catch (err) {
      if (err instanceof NegentropyError) throw err;
      throw new NegentropyError(err instanceof Error ? err.message : String(err));
    }
  }

  private round(message: Uint8Array): RoundResult {
    const r = new Reader(message);
    const version = r.byte();
    if (version !== PROTOCOL_VERSION) {
      throw new NegentropyError(`protocol version ${version} not supported`);
    }
    const have: Uint8Array[] = [];
    const need: Uint8Array[] = [];
    const out = new Writer();
    out.bytes([PROTOCOL_VERSION]);
    let lower = BOTTOM;
    let lowerIndex = 0;
    // A skip is written only when a range that is not skipped follows it.
    let skipping = false;
    while (r.more) {
      if (this.frameLimit !== 0 && out.length + ROOM_FOR_A_RANGE > this.frameLimit) {
        // The rest of the space as one fingerprint; the relay answers for it next round.
        const rest = this.items.slice(lowerIndex).map((it) => it.id);
        if (skipping) {
          out.bound(lower);
          out.varint(MODE_SKIP);
        }
        out.bound(TOP);
        out.varint(MODE_FINGERPRINT);
        out.bytes(fingerprint(rest));
        return { next: out.done(), have, need };
      }
      const upper = r.bound();
      if (compareBound(upper, lower) < 0) throw new NegentropyError('ranges out of order');
      const mode = r.varint();
      const upperIndex = this.lowerBoundIndex(lowerIndex, upper);
      const ours = this.items.slice(lowerIndex, upperIndex);
      if (mode === MODE_SKIP) {
        skipping = true;
      } else if (mode === MODE_FINGERPRINT) {
        const theirs = r.take(FINGERPRINT_SIZE);
        const mine = fingerprint(ours.map((it) => it.id));
        if (compareBytes(theirs, mine) === 0) skipping = true;
        else {
          if (skipping) {
            out.bound(lower);
            out.varint(MODE_SKIP);
            skipping = false;
          }
          this.split(out, lowerIndex, upperIndex, upper);
        }
      } else if (mode === MODE_ID_LIST) {
        const count = r.varint();
        if (count * ID_SIZE > message.length) throw new NegentropyError('id list too long');
        const theirs = new Set<string>();
        for (let i = 0; i < count; i++) {
          const id = r.take(ID_SIZE);
          theirs.add(keyOf(id));
        }
        const mineKeys = new Set<string>();
        for (const it of ours) {
          const k = keyOf(it.id);
          mineKeys.add(k);
          if (!theirs.has(k)) have.push(it.id);
        }
        for (const k of theirs) if (!mineKeys.has(k)) need.push(fromKey(k));
        skipping = true;
      } else {
        throw new NegentropyError(`unknown mode ${mode}`);
      }
      lower = upper;
      lowerIndex = upperIndex;
      if (upper.at === Infinity && r.more) throw new NegentropyError('range past the top');
    }
    const bytes = out.done();
    return { next: bytes.length === 1 ? null : bytes, have, need };
  }

  // The items [lo, hi) up to `upper`: their ids when few, else fingerprints of even parts, each
  // part ending at the shortest bound that separates it from the next.
  private split(out: Writer, lo: number, hi: number, upper: Bound): void {
    const n = hi - lo;
    if (n < BUCKETS * 2) {
      out.bound(upper);
      out.varint(MODE_ID_LIST);
      out.varint(n);
      for (let i = lo; i < hi; i++) out.bytes(this.items[i]!.id);
      return;
    }
    const per = Math.floor(n / BUCKETS);
    const extra = n % BUCKETS;
    let at = lo;
    for (let b = 0; b < BUCKETS; b++) {
      const size = per + (b < extra ? 1 : 0);
      const ids = this.items.slice(at, at + size).map((it) => it.id);
      at += size;
      const bound =
        b === BUCKETS - 1 ? upper : minimalBound(this.items[at - 1]!, this.items[at]!);
      out.bound(bound);
      out.varint(MODE_FINGERPRINT);
      out.bytes(fingerprint(ids));
    }
  }

  private lowerBoundIndex(from: number, bound: Bound): number {
    let lo = from;
    let hi = this.items.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (itemBelow(this.items[mid]!, bound)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
}

function compareBound(a: Bound, b: Bound): number {
  if (a.at !== b.at) return a.at < b.at ? -1 : 1;
  const pa = new Uint8Array(ID_SIZE);
  pa.set(a.prefix);
  const pb = new Uint8Array(ID_SIZE);
  pb.set(b.prefix);
  return compareBytes(pa, pb);
}

// The shortest bound above `prev` and at or below `next`.
function minimalBound(prev: NegItem, next: NegItem): Bound {
  if (prev.at !== next.at) return { at: next.at, prefix: new Uint8Array(0) };
  let shared = 0;
  while (shared < ID_SIZE && prev.id[shared] === next.id[shared]) shared++;
  return { at: next.at, prefix: next.id.slice(0, Math.min(shared + 1, ID_SIZE)) };
}

function keyOf(id: Uint8Array): string {
  let s = '';
  for (const b of id) s += b.toString(16).padStart(2, '0');
  return s;
}

function fromKey(hex: string): Uint8Array {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return out;
}
