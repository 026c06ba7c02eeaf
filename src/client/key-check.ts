// BIP-340 verification with a multiplication table per frequent key. A replay carries up to
// 2000 of the profile's own events and the rest from a few dozen people; with a key's multiples
// computed once, and walked in variable time (the scalars of a check are public), each further
// check of that key costs a fraction of a plain one.
import { schnorr, secp256k1 } from '@noble/curves/secp256k1.js';
import { bytesToNumberBE } from '@noble/curves/utils.js';
import { eventId, fromHex, verifyEvent } from './nostr';
import { type CurvePoint, PointTable } from './point-table';
import type { NostrEvent } from './types';

const { Point } = secp256k1;
const { Fp, Fn } = Point;

// Window 4: 520 points, built in a few milliseconds, small enough for one slice of the page's
// backlog. Window 8: 4224 points, worth it for a key with hundreds of events (a dedicated
// worker's generator table, the profile's own key).
export const NARROW = 4;
export const WIDE = 8;

const baseTables = new Map<number, PointTable>();
function baseTable(window: number): PointTable {
  let table = baseTables.get(window);
  if (!table) {
    table = new PointTable(Point.BASE, window);
    baseTables.set(window, table);
  }
  return table;
}

/** A BIP-340 check of (signature, message) under one fixed x-only key; never throws. */
export type KeyCheck = (sig: Uint8Array, msg: Uint8Array) => boolean;

/**
 * Where a check stands before its last step: the point R = s·G − e·P and the x it must have.
 * The last step needs R in affine form, an inversion that costs as much as a third of the
 * rest; a batch of checks shares one inversion for all.
 */
interface Pending {
  R: CurvePoint;
  r: bigint;
}

/** The last step of a check, with 1/Z of R when already known. */
function settle({ R, r }: Pending, inverseZ?: bigint): boolean {
  const { x, y } = R.toAffine(inverseZ);
  return (y & 1n) === 0n && x === r;
}

type Prepare = (sig: Uint8Array, msg: Uint8Array) => Pending | null;

/** The first steps of checks under `pk`; null for a key that is not a curve point. */
function prepareFor(pk: Uint8Array, window: number, baseWindow: number): Prepare | null {
  let table: PointTable;
  try {
    if (pk.length !== 32) return null;
    // Fails for an x at or above the field size and for an x that is not on the curve.
    const P: CurvePoint = schnorr.utils.lift_x(bytesToNumberBE(pk));
    table = new PointTable(P, window);
  } catch {
    return null;
  }
  const G = baseTable(baseWindow);
  return (sig, msg) => {
    if (sig.length !== 64 || msg.length !== 32) return null;
    const rBytes = sig.subarray(0, 32);
    const r = bytesToNumberBE(rBytes);
    const s = bytesToNumberBE(sig.subarray(32, 64));
    // r < p and s < n; zero for either never comes from an honest signer (as the library's
    // own check treats them).
    if (!Fp.isValidNot0(r) || !Fn.isValidNot0(s)) return null;
    const e = Fn.create(
      bytesToNumberBE(schnorr.utils.taggedHash('BIP0340/challenge', rBytes, pk, msg)),
    );
    const R = G.multiply(s).add(table.multiply(Fn.neg(e)));
    return R.is0() ? null : { R, r };
  };
}

/** A check under `pk` with tables of `window` bits for the key, `baseWindow` for the generator. */
export function schnorrCheckFor(pk: Uint8Array, window = NARROW, baseWindow = window): KeyCheck {
  const prepare = prepareFor(pk, window, baseWindow);
  if (!prepare) return () => false;
  return (sig, msg) => {
    try {
      const pending = prepare(sig, msg);
      return pending !== null && settle(pending);
    } catch {
      return false;
    }
  };
}

type EventPrepare = (event: NostrEvent) => Pending | null;

/** The first steps of checking events of the key `pk` (hex): id, author, then signature. */
function eventPrepareFor(pk: string, window: number, baseWindow: number): EventPrepare {
  let prepare: Prepare | null = null;
  try {
    prepare = prepareFor(fromHex(pk), window, baseWindow);
  } catch {
    prepare = null;
  }
  if (!prepare) return () => null;
  const run = prepare;
  return (event) => {
    if (
      event.pubkey !== pk ||
      typeof event.id !== 'string' ||
      typeof event.sig !== 'string' ||
      eventId(event) !== event.id
    ) {
      return null;
    }
    return run(fromHex(event.sig), fromHex(event.id));
  };
}

/** Checks an event of the key `pk` (hex) as `verifyEvent` does: id, then signature. */
export function eventCheckFor(
  pk: string,
  window = NARROW,
  baseWindow = window,
): (event: NostrEvent) => boolean {
  const prepare = eventPrepareFor(pk, window, baseWindow);
  return (event) => {
    try {
      const pending = prepare(event);
      return pending !== null && settle(pending);
    } catch {
      return false;
    }
  };
}

// A narrow table costs about four plain checks to build, so a key earns one on its fourth
// event; a wide one saves a third of each check and pays for itself after about 130 more.
const TABLE_AFTER = 3;
const WIDE_AFTER = 160;
// Bounds on what outside input can make this hold: keys counted, narrow tables (about 100 KB
// each) and wide ones (about 800 KB each).
const MAX_KEYS = 4096;
const MAX_TABLES = 128;
const MAX_WIDE_TABLES = 3;

interface KeyEntry {
  count: number;
  prepare?: EventPrepare;
  wide?: boolean;
}

/**
 * `verifyEvent` for a stream of events from many authors: keys that keep coming get a table,
 * and with `wide`, keys that come by the hundred a wide one (for a worker: a wide table takes
 * tens of milliseconds to build). Never throws; anything that is not a well-formed, correctly
 * signed event gives false.
 */
export class EventVerifier {
  private keys = new Map<string, KeyEntry>();
  private tables = 0;
  private wideTables = 0;
  private readonly wide: boolean;

  constructor(options: { wide?: boolean } = {}) {
    this.wide = options.wide ?? false;
  }

  verify(event: NostrEvent): boolean {
    return this.verifyAll([event])[0]!;
  }

  /** One answer per event, in order; the checks of a batch share their last inversion. */
  verifyAll(events: NostrEvent[]): boolean[] {
    const ok = events.map(() => false);
    const pending: { at: number; p: Pending }[] = [];
    events.forEach((event, at) => {
      try {
        const prepare = this.tier(event);
        if (prepare === 'plain') ok[at] = verifyEvent(event);
        else if (prepare) {
          const p = prepare(event);
          if (p) pending.push({ at, p });
        }
      } catch {
        ok[at] = false;
      }
    });
    let inverses: (bigint | undefined)[] = [];
    try {
      // No Z is zero: R = 0 was refused above.
      inverses = Fp.invertBatch(pending.map(({ p }) => p.R.Z));
    } catch {
      inverses = [];
    }
    pending.forEach(({ at, p }, i) => {
      try {
        ok[at] = settle(p, inverses[i]);
      } catch {
        ok[at] = false;
      }
    });
    return ok;
  }

  /** How an event of this author is checked: by the library, from a table, or not at all. */
  private tier(event: NostrEvent): EventPrepare | 'plain' | null {
    const pk = event?.pubkey;
    if (typeof pk !== 'string') return null;
    let entry = this.keys.get(pk);
    if (!entry) {
      if (this.keys.size >= MAX_KEYS) this.forget();
      entry = { count: 0 };
      this.keys.set(pk, entry);
    }
    entry.count++;
    if (entry.count <= TABLE_AFTER) return 'plain';
    if (this.wide && !entry.wide && entry.count > WIDE_AFTER && this.wideTables < MAX_WIDE_TABLES) {
      entry.prepare = eventPrepareFor(pk, WIDE, WIDE);
      entry.wide = true;
      this.wideTables++;
    }
    if (!entry.prepare) {
      if (this.tables >= MAX_TABLES) {
        this.forget();
        this.keys.set(pk, entry);
      }
      entry.prepare = eventPrepareFor(pk, NARROW, this.wide ? WIDE : NARROW);
      this.tables++;
    }
    return entry.prepare;
  }

  // Past a bound everything counted so far goes; keys that keep coming earn their tables again.
  private forget(): void {
    this.keys.clear();
    this.tables = 0;
    this.wideTables = 0;
  }
}
