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

/** A check under `pk` with tables of `window` bits for the key, `baseWindow` for the generator. */
export function schnorrCheckFor(pk: Uint8Array, window = NARROW, baseWindow = window): KeyCheck {
  let table: PointTable;
  try {
    if (pk.length !== 32) return () => false;
    // Fails for an x at or above the field size and for an x that is not on the curve.
    const P: CurvePoint = schnorr.utils.lift_x(bytesToNumberBE(pk));
    table = new PointTable(P, window);
  } catch {
    return () => false;
  }
  const G = baseTable(baseWindow);
  return (sig, msg) => {
    try {
      if (sig.length !== 64 || msg.length !== 32) return false;
      const rBytes = sig.subarray(0, 32);
      const r = bytesToNumberBE(rBytes);
      const s = bytesToNumberBE(sig.subarray(32, 64));
      // r < p and s < n; zero for either never comes from an honest signer (as the library's
      // own check treats them).
      if (!Fp.isValidNot0(r) || !Fn.isValidNot0(s)) return false;
      const e = Fn.create(
        bytesToNumberBE(schnorr.utils.taggedHash('BIP0340/challenge', rBytes, pk, msg)),
      );
      // R = s·G − e·P
      const R = G.multiply(s).add(table.multiply(Fn.neg(e)));
      if (R.is0()) return false;
      const { x, y } = R.toAffine();
      return (y & 1n) === 0n && x === r;
    } catch {
      return false;
    }
  };
}

/** Checks an event of the key `pk` (hex) as `verifyEvent` does: id, then signature. */
export function eventCheckFor(
  pk: string,
  window = NARROW,
  baseWindow = window,
): (event: NostrEvent) => boolean {
  let check: KeyCheck;
  try {
    check = schnorrCheckFor(fromHex(pk), window, baseWindow);
  } catch {
    return () => false;
  }
  return (event) => {
    try {
      return (
        event.pubkey === pk &&
        typeof event.id === 'string' &&
        typeof event.sig === 'string' &&
        eventId(event) === event.id &&
        check(fromHex(event.sig), fromHex(event.id))
      );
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
  check?: (event: NostrEvent) => boolean;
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
    const pk = event?.pubkey;
    if (typeof pk !== 'string') return false;
    let entry = this.keys.get(pk);
    if (!entry) {
      if (this.keys.size >= MAX_KEYS) this.forget();
      entry = { count: 0 };
      this.keys.set(pk, entry);
    }
    entry.count++;
    if (entry.count <= TABLE_AFTER) return verifyEvent(event);
    if (this.wide && !entry.wide && entry.count > WIDE_AFTER && this.wideTables < MAX_WIDE_TABLES) {
      entry.check = eventCheckFor(pk, WIDE);
      entry.wide = true;
      this.wideTables++;
    }
    if (!entry.check) {
      if (this.tables >= MAX_TABLES) {
        this.forget();
        this.keys.set(pk, entry);
      }
      entry.check = eventCheckFor(pk, NARROW, this.wide ? WIDE : NARROW);
      this.tables++;
    }
    return entry.check(event);
  }

  // Past a bound everything counted so far goes; keys that keep coming earn their tables again.
  private forget(): void {
    this.keys.clear();
    this.tables = 0;
    this.wideTables = 0;
  }
}
