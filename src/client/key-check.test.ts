import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { schnorr } from '@noble/curves/secp256k1.js';
import { describe, expect, it } from 'vitest';
import { finalizeEvent, fromHex, generateSecretKey, publicKeyOf, toHex } from './nostr';
import { eventCheckFor, schnorrCheckFor } from './key-check';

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

describe('verification with a table for one key', () => {
  it.each(vectors)('BIP-340 vector $index: the published answer, and its key signs', (row) => {
    const check = schnorrCheckFor(fromHex(row.pk));
    expect(check(fromHex(row.sig), fromHex(row.msg))).toBe(row.valid);
    if (row.sk) {
      const sig = schnorr.sign(fromHex(row.msg), fromHex(row.sk), fromHex(row.aux));
      expect(check(sig, fromHex(row.msg))).toBe(true);
    }
  });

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
