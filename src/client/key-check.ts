// BIP-340 verification with a multiplication table per frequent key. A replay carries up to
// 2000 of the profile's own events and the rest from a few dozen people; with a key's multiples
// computed once, each further check of that key costs about a third of a plain one.
import { schnorr, secp256k1 } from '@noble/curves/secp256k1.js';
import { bytesToNumberBE } from '@noble/curves/utils.js';
import { eventId, fromHex, verifyEvent } from './nostr';
import type { NostrEvent } from './types';

const { Point } = secp256k1;
const { Fp, Fn } = Point;
// Window 4: a table of about 600 points, built in about 10 ms, small enough to be built inside
// one slice of the replay backlog.
const WINDOW = 4;

/** A BIP-340 check of (signature, message) under one fixed x-only key; never throws. */
export type KeyCheck = (sig: Uint8Array, msg: Uint8Array) => boolean;

export function schnorrCheckFor(pk: Uint8Array): KeyCheck {
  let P: InstanceType<typeof Point>;
  try {
    if (pk.length !== 32) return () => false;
    // Fails for an x at or above the field size and for an x that is not on the curve.
    P = schnorr.utils.lift_x(bytesToNumberBE(pk));
  } catch {
    return () => false;
  }
  P.precompute(WINDOW, false);
  return (sig, msg) => {
    try {
      if (sig.length !== 64) return false;
      const rBytes = sig.subarray(0, 32);
      const r = bytesToNumberBE(rBytes);
      const s = bytesToNumberBE(sig.subarray(32, 64));
      // r < p and s < n; zero for either never comes from an honest signer (as the library's
      // own check treats them).
      if (!Fp.isValidNot0(r) || !Fn.isValidNot0(s)) return false;
      const e = Fn.create(
        bytesToNumberBE(schnorr.utils.taggedHash('BIP0340/challenge', rBytes, pk, msg)),
      );
      // R = s·G − e·P; both products from precomputed tables.
      const R = Point.BASE.multiplyUnsafe(s).add(P.multiplyUnsafe(Fn.neg(e)));
      if (R.is0()) return false;
      const { x, y } = R.toAffine();
      return (y & 1n) === 0n && x === r;
    } catch {
      return false;
    }
  };
}

/** Checks an event of the key `pk` (hex) as `verifyEvent` does: id, then signature. */
export function eventCheckFor(pk: string): (event: NostrEvent) => boolean {
  let check: KeyCheck;
  try {
    check = schnorrCheckFor(fromHex(pk));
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

// A table costs about four plain checks to build, so a key earns one on its fourth event.
const TABLE_AFTER = 3;
// Bounds on what outside input can make this hold: keys counted, and tables (about 50 KB each).
const MAX_KEYS = 4096;
const MAX_TABLES = 128;

/**
 * `verifyEvent` for a stream of events from many authors: keys that keep coming get a table.
 * Never throws; anything that is not a well-formed, correctly signed event gives false.
 */
export class EventVerifier {
  private counts = new Map<string, number>();
  private tables = new Map<string, (event: NostrEvent) => boolean>();

  verify(event: NostrEvent): boolean {
    const pk = event?.pubkey;
    if (typeof pk !== 'string') return false;
    const table = this.tables.get(pk);
    if (table) return table(event);
    const n = (this.counts.get(pk) ?? 0) + 1;
    if (n <= TABLE_AFTER) {
      if (this.counts.size >= MAX_KEYS) this.counts.clear();
      this.counts.set(pk, n);
      return verifyEvent(event);
    }
    this.counts.delete(pk);
    if (this.tables.size >= MAX_TABLES) this.tables.clear();
    const check = eventCheckFor(pk);
    this.tables.set(pk, check);
    return check(event);
  }
}
