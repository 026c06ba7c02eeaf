import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { schnorr, secp256k1 } from '@noble/curves/secp256k1.js';
import { bytesToNumberBE } from '@noble/curves/utils.js';
import { describe, expect, it } from 'vitest';
import { finalizeEvent, fromHex, generateSecretKey, publicKeyOf, toHex, verifyEvent } from './nostr';
import { EventVerifier, eventCheckFor, NARROW, schnorrCheckFor, WIDE } from './key-check';
import { PointTable } from './point-table';
import type { NostrEvent } from './types';

const { Point } = secp256k1;
const N = Point.Fn.ORDER;
const P_FIELD = Point.Fp.ORDER;
const randomScalar = () => bytesToNumberBE(crypto.getRandomValues(new Uint8Array(32)));

const repoRoot = resolve(__dirname, '../..');

function rows(file: string) {
  return readFileSync(file, 'utf8')
    .trim()
    .split(/\r?\n/)
    .slice(1)
    .map((line) => {
      const [index, sk, pk, aux, msg, sig, result] = line.split(',').map((f) => f.toLowerCase());
      return { index, sk: sk!, pk: pk!, aux: aux!, msg: msg!, sig: sig!, valid: result === 'true' };
    });
}
const vectors = rows(resolve(repoRoot, '../shared/vectors/bip340-test-vectors.csv'));

describe('multiplying by a public scalar from a table', () => {
  // Scalars whose digits sit on the edges of the signed recoding: all zero, all at the top of a
  // window (carries running through every window), the group order's neighbours, 2^256 - 1.
  const edges = [
    0n,
    1n,
    2n,
    7n,
    8n,
    9n,
    15n,
    16n,
    128n,
    255n,
    256n,
    (1n << 255n) - 1n,
    1n << 255n,
    N - 1n,
    N,
    N + 1n,
    (1n << 256n) - 1n,
    BigInt('0x' + '80'.repeat(32)),
    BigInt('0x' + '7f'.repeat(32)),
    BigInt('0x' + 'f0'.repeat(32)),
  ];
  it.each([2, 3, 4, 5, 7, 8])('window %i agrees with the library on edge and random scalars', (w) => {
    const point = Point.BASE.multiply(randomScalar() % (N - 1n) + 1n);
    const table = new PointTable(point, w);
    for (const n of [...edges, ...Array.from({ length: 12 }, randomScalar)]) {
      const want = n % N === 0n ? Point.ZERO : point.multiplyUnsafe(n % N);
      expect(table.multiply(n).equals(want), `n = ${n.toString(16)}`).toBe(true);
    }
  });

  it('refuses scalars outside 0 .. 2^256 - 1 and windows it has no digits for', () => {
    const table = new PointTable(Point.BASE, 4);
    expect(() => table.multiply(-1n)).toThrow(RangeError);
    expect(() => table.multiply(1n << 256n)).toThrow(RangeError);
    for (const w of [0, 1, 11, 4.5]) expect(() => new PointTable(Point.BASE, w)).toThrow(RangeError);
  });
});

const windows = [
  ['narrow', NARROW, NARROW],
  ['wide', WIDE, WIDE],
  ['narrow with a wide generator', NARROW, WIDE],
] as const;
// The library throws where a check gives false (a signature of the wrong length).
function libraryVerify(sig: Uint8Array, msg: Uint8Array, pk: Uint8Array): boolean {
  try {
    return schnorr.verify(sig, msg, pk);
  } catch {
    return false;
  }
}
const vectorCases = windows.flatMap(([name, w, base]) => vectors.map((row) => ({ ...row, name, w, base })));

describe('verification with a table for one key', () => {
  it.each(vectorCases)('BIP-340 vector $index ($name): the published answer, and its key signs', (row) => {
    const check = schnorrCheckFor(fromHex(row.pk), row.w, row.base);
    expect(check(fromHex(row.sig), fromHex(row.msg))).toBe(row.valid);
    if (row.sk) {
      const sig = schnorr.sign(fromHex(row.msg), fromHex(row.sk), fromHex(row.aux));
      expect(check(sig, fromHex(row.msg))).toBe(true);
    }
  });

  // Each way a signature can be off, applied to fresh signatures of random keys and messages.
  const num32 = (n: bigint) => fromHex(n.toString(16).padStart(64, '0'));
  const tamperings: [string, (sig: Uint8Array, msg: Uint8Array, i: number) => [Uint8Array, Uint8Array]][] = [
    ['untouched', (sig, msg) => [sig, msg]],
    ['one bit of r', (sig, msg, i) => { const b = sig.slice(); b[i % 32]! ^= 1 << i % 8; return [b, msg]; }],
    ['one bit of s', (sig, msg, i) => { const b = sig.slice(); b[32 + (i % 32)]! ^= 1 << i % 8; return [b, msg]; }],
    ['one bit of the message', (sig, msg, i) => { const m = msg.slice(); m[i % 32]! ^= 1 << i % 8; return [sig, m]; }],
    ['s + n', (sig, msg) => { const s = bytesToNumberBE(sig.subarray(32)) + N; return s < 1n << 256n ? [Uint8Array.from([...sig.subarray(0, 32), ...num32(s)]), msg] : [sig.slice(0, 63), msg]; }],
    ['n - s', (sig, msg) => [Uint8Array.from([...sig.subarray(0, 32), ...num32(N - bytesToNumberBE(sig.subarray(32)))]), msg]],
    ['r + p', (sig, msg) => { const r = bytesToNumberBE(sig.subarray(0, 32)) + P_FIELD; return r < 1n << 256n ? [Uint8Array.from([...num32(r), ...sig.subarray(32)]), msg] : [sig.slice(1), msg]; }],
    ['s = 0', (sig, msg) => [Uint8Array.from([...sig.subarray(0, 32), ...new Uint8Array(32)]), msg]],
    ['random 64 bytes', (_sig, msg) => [crypto.getRandomValues(new Uint8Array(64)), msg]],
    ['63 bytes', (sig, msg) => [sig.subarray(0, 63), msg]],
  ];
  it.each(windows)('%s tables agree with the library on random and tampered inputs', (_name, w, base) => {
    for (let k = 0; k < 3; k++) {
      const sk = generateSecretKey();
      const pk = schnorr.getPublicKey(sk);
      const check = schnorrCheckFor(pk, w, base);
      for (let i = 0; i < 6; i++) {
        const msg = crypto.getRandomValues(new Uint8Array(32));
        const sig = schnorr.sign(msg, sk);
        for (const [what, tamper] of tamperings) {
          const [s, m] = tamper(sig, msg, i * 7 + k);
          const want = what === 'untouched';
          expect(libraryVerify(s, m, pk), what).toBe(want);
          expect(check(s, m), what).toBe(want);
        }
        const otherKey = schnorr.getPublicKey(generateSecretKey());
        expect(check(sig, msg)).toBe(true);
        expect(schnorrCheckFor(otherKey, w, base)(sig, msg)).toBe(false);
      }
    }
    // Building the wide tables alone takes seconds on a busy machine.
  }, 30_000);

  it('agrees with the library on tampered signatures and messages', () => {
    const sk = generateSecretKey();
    const pk = schnorr.getPublicKey(sk);
    const check = schnorrCheckFor(pk);
    for (let i = 0; i < 40; i++) {
      const msg = crypto.getRandomValues(new Uint8Array(32));
      const sig = schnorr.sign(msg, sk);
      expect(check(sig, msg)).toBe(true);
      const bad = sig.slice();
      bad[i % 64]! ^= 1 << i % 8;
      expect(check(bad, msg)).toBe(schnorr.verify(bad, msg, pk));
      expect(check(bad, msg)).toBe(false);
      const otherMsg = msg.slice();
      otherMsg[i % 32]! ^= 0x80;
      expect(check(sig, otherMsg)).toBe(false);
    }
    expect(check(new Uint8Array(63), new Uint8Array(32))).toBe(false);
  });

  it('checks events like verifyEvent: id, author, signature', () => {
    const sk = generateSecretKey();
    const pk = publicKeyOf(sk);
    const check = eventCheckFor(pk);
    const ev = JSON.parse(
      JSON.stringify(finalizeEvent({ kind: 4444, content: 'x', tags: [['p', pk]] }, sk)),
    );
    expect(check(ev)).toBe(true);
    expect(check({ ...ev, content: 'y' })).toBe(false);
    expect(check({ ...ev, sig: ev.sig.slice(0, -2) + (ev.sig.endsWith('00') ? '01' : '00') })).toBe(
      false,
    );
    expect(check({ ...ev, sig: 'zz' })).toBe(false);
    const other = generateSecretKey();
    const theirs = JSON.parse(
      JSON.stringify(finalizeEvent({ kind: 4444, content: 'x', tags: [] }, other)),
    );
    expect(check(theirs)).toBe(false);
    expect(eventCheckFor(toHex(schnorr.getPublicKey(other)))(theirs)).toBe(true);
  });
});

describe('verifying a stream of events from many authors', () => {
  it('gives the same answers as verifyEvent through every tier of one key (plain, narrow, wide)', () => {
    const sk = generateSecretKey();
    const pk = publicKeyOf(sk);
    const verifier = new EventVerifier({ wide: true });
    const narrowOnly = new EventVerifier();
    const batched = new EventVerifier({ wide: true });
    const batch: NostrEvent[] = [];
    const wants: boolean[] = [];
    // A second author in the same batches, so that a batch holds several keys and tiers.
    const otherSk = generateSecretKey();
    for (let i = 0; i < 200; i++) {
      let ev: NostrEvent = JSON.parse(
        JSON.stringify(finalizeEvent({ kind: 4444, content: `m${i}`, tags: [['p', pk]] }, sk)),
      );
      // Every fifth one re-labelled, signature or id broken in turn.
      if (i % 5 === 4) {
        const broken = [
          { ...ev, content: 'changed' },
          { ...ev, sig: ev.sig.replace(/^./, (c) => (c === '0' ? '1' : '0')) },
          { ...ev, id: ev.id.replace(/^./, (c) => (c === '0' ? '1' : '0')) },
          { ...ev, pubkey: publicKeyOf(generateSecretKey()) },
        ];
        ev = broken[(i / 5) % 4 | 0]!;
      }
      const want = verifyEvent(JSON.parse(JSON.stringify(ev)));
      expect(want).toBe(i % 5 !== 4);
      expect(verifier.verify(ev), `event ${i}`).toBe(want);
      expect(narrowOnly.verify(ev), `event ${i}`).toBe(want);
      batch.push(ev);
      wants.push(want);
      if (i % 10 === 3) {
        const other = JSON.parse(JSON.stringify(finalizeEvent({ kind: 4444, content: `o${i}`, tags: [] }, otherSk)));
        batch.push(i % 20 === 3 ? { ...other, content: 'changed' } : other);
        wants.push(i % 20 !== 3);
      }
      if (batch.length >= 11 || i === 199) {
        expect(batched.verifyAll(batch), `batch ending at ${i}`).toEqual(wants);
        batch.length = 0;
        wants.length = 0;
      }
    }
    expect(batched.verifyAll([])).toEqual([]);
  }, 60_000);

  it('refuses what is not an event of a curve key', () => {
    const verifier = new EventVerifier({ wide: true });
    const ev = JSON.parse(
      JSON.stringify(finalizeEvent({ kind: 4444, content: 'x', tags: [] }, generateSecretKey())),
    );
    // The x of no curve point: the key's table cannot be built.
    const offCurve = { ...ev, pubkey: 'ff'.repeat(32) };
    for (let i = 0; i < 6; i++) {
      expect(verifier.verify(offCurve)).toBe(false);
      expect(verifier.verify({ ...ev, pubkey: 5 } as unknown as NostrEvent)).toBe(false);
      expect(verifier.verify(null as unknown as NostrEvent)).toBe(false);
    }
  });
});
