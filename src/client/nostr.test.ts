import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { sha256 } from '@noble/hashes/sha2.js';
import { utf8ToBytes } from '@noble/hashes/utils.js';
import * as pure from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import {
  conversationKey,
  decodeNip19,
  eventId,
  finalizeEvent,
  fromHex,
  generateSecretKey,
  npubEncode,
  nsecEncode,
  nowSeconds,
  parsePeerId,
  publicKeyOf,
  signHash,
  toHex,
  verifyEvent,
  verifySignature,
} from './nostr';
import type { NostrEvent } from './types';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function readCsv(file: string): string[][] {
  return readFileSync(file, 'utf8')
    .trim()
    .split(/\r?\n/)
    .slice(1)
    .map((line) => line.split(','));
}

describe('BIP-340 vectors', () => {
  const rows = readCsv(path.resolve(repoRoot, '../shared/vectors/bip340-test-vectors.csv'));

  it('signs with the given aux_rand and verifies every row', () => {
    expect(rows.length).toBe(15);
    for (const [index, sk, pk, aux, msg, sig, result] of rows) {
      const label = `row ${index}`;
      if (sk) {
        expect(publicKeyOf(fromHex(sk)), label).toBe(pk!.toLowerCase());
        expect(signHash(msg!, fromHex(sk), fromHex(aux!)), label).toBe(sig!.toLowerCase());
      }
      expect(verifySignature(sig!, msg!, pk!), label).toBe(result === 'TRUE');
    }
  });
});

describe('events', () => {
  const sk = fromHex('b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef');
  const pk = publicKeyOf(sk);

  it('hashes the compact serialisation, escapes included', () => {
    const content = 'he said "hi"\nthen \\ left\t中文 😀';
    const ev = finalizeEvent({ kind: 4444, content, tags: [['p', pk]], created_at: 1700000000 }, sk);
    const expected =
      `[0,"${pk}",1700000000,4444,[["p","${pk}"]],` + '"he said \\"hi\\"\\nthen \\\\ left\\t中文 😀"]';
    expect(ev.id).toBe(toHex(sha256(utf8ToBytes(expected))));
    expect(ev.id).toBe(pure.getEventHash(ev));
    expect(ev.pubkey).toBe(pk);
    expect(ev.sig).toMatch(/^[0-9a-f]{128}$/);
  });

  it('defaults created_at to now and refuses to sign an event of the wrong shape', () => {
    const before = nowSeconds();
    const ev = finalizeEvent({ kind: 1, content: '', tags: [] }, sk);
    expect(ev.created_at).toBeGreaterThanOrEqual(before);
    expect(ev.created_at).toBeLessThanOrEqual(nowSeconds());
    expect(Number.isInteger(nowSeconds())).toBe(true);
    const bad = [
      { kind: '1', content: '', tags: [] },
      { kind: 1, content: 5, tags: [] },
      { kind: 1, content: '', tags: [['p', 3]] },
      { kind: 1, content: '', tags: ['p'] },
      { kind: 1, content: '', tags: [], created_at: '1' },
    ];
    for (const t of bad) expect(() => finalizeEvent(t as never, sk), JSON.stringify(t)).toThrow();
  });

  it('verifies only intact events and never throws', () => {
    const good = () => JSON.parse(JSON.stringify(finalizeEvent({ kind: 1, content: 'x', tags: [] }, sk)));
    const cases: [string, (ev: Record<string, unknown>) => unknown, boolean][] = [
      ['intact', (ev) => ev, true],
      ['upper-case pubkey', (ev) => ({ ...ev, pubkey: (ev.pubkey as string).toUpperCase() }), false],
      ['changed content', (ev) => ({ ...ev, content: 'y' }), false],
      ['changed created_at', (ev) => ({ ...ev, created_at: (ev.created_at as number) + 1 }), false],
      ['id of another event', (ev) => ({ ...ev, id: eventId({ ...ev, content: 'other' } as never) }), false],
      ['malformed sig', (ev) => ({ ...ev, sig: 'zz' }), false],
      ['sig of another event', (ev) => ({ ...ev, sig: finalizeEvent({ kind: 1, content: 'y', tags: [] }, sk).sig }), false],
      ['pubkey not a curve point', (ev) => ({ ...ev, pubkey: 'f'.repeat(64) }), false],
      ['tags not texts', (ev) => ({ ...ev, tags: [[1]] }), false],
      ['missing sig', (ev) => ({ ...ev, sig: undefined }), false],
      ['not an object', () => 'event', false],
      ['null', () => null, false],
    ];
    for (const [name, change, ok] of cases) expect(verifyEvent(change(good())), name).toBe(ok);
  });

  it('refuses an upper-case pubkey even with an id and signature made over it', () => {
    const upper = { pubkey: pk.toUpperCase(), created_at: 1, kind: 1, tags: [], content: 'x' };
    const id = toHex(sha256(utf8ToBytes(JSON.stringify([0, upper.pubkey, 1, 1, [], 'x']))));
    const ev = { ...upper, id, sig: signHash(id, sk) };
    expect(verifySignature(ev.sig, id, ev.pubkey)).toBe(true);
    expect(verifyEvent(ev)).toBe(false);
  });

  it('keeps the verified mark on the object and out of JSON', () => {
    const ev = finalizeEvent({ kind: 1, content: 'x', tags: [] }, sk);
    expect(Object.keys(ev).sort()).toEqual(['content', 'created_at', 'id', 'kind', 'pubkey', 'sig', 'tags']);
    // Signed here: trusted as is, so a later change goes unseen by design.
    ev.content = 'changed';
    expect(verifyEvent(ev)).toBe(true);
    expect(verifyEvent(JSON.parse(JSON.stringify(ev)))).toBe(false);
    // A parsed event's first result sticks to that object.
    const parsed: NostrEvent = JSON.parse(JSON.stringify(finalizeEvent({ kind: 1, content: 'x', tags: [] }, sk)));
    const sig = parsed.sig;
    parsed.sig = '0'.repeat(128);
    expect(verifyEvent(parsed)).toBe(false);
    parsed.sig = sig;
    expect(verifyEvent(parsed)).toBe(false);
    expect(eventId(parsed)).toBe(parsed.id);
  });

  it('interoperates with nostr-tools both ways', () => {
    const ours = finalizeEvent({ kind: 4444, content: 'hé "x"', tags: [['p', pk]] }, generateSecretKey());
    expect(pure.verifyEvent(JSON.parse(JSON.stringify(ours)))).toBe(true);
    const theirs = pure.finalizeEvent({ kind: 31000, content: '{}', tags: [['d', 'card']], created_at: 1 }, sk);
    expect(verifyEvent(JSON.parse(JSON.stringify(theirs)))).toBe(true);
    expect(theirs.pubkey).toBe(pk);
  });
});

describe('keys and NIP-19', () => {
  it('encodes as nostr-tools does and decodes back', () => {
    const sk = generateSecretKey();
    const pk = publicKeyOf(sk);
    expect(pk).toBe(pure.getPublicKey(sk));
    expect(npubEncode(pk)).toBe(nip19.npubEncode(pk));
    expect(nsecEncode(sk)).toBe(nip19.nsecEncode(sk));
    expect(npubEncode(pk)).toMatch(/^npub1[023456789acdefghjklmnpqrstuvwxyz]{58}$/);
    expect(decodeNip19(npubEncode(pk))).toEqual({ type: 'npub', data: pk });
    expect(decodeNip19(nsecEncode(sk))).toEqual({ type: 'nsec', data: sk });
    expect(toHex(fromHex(pk))).toBe(pk);
  });

  it('refuses bad checksums, other types and malformed texts', () => {
    const npub = npubEncode(publicKeyOf(generateSecretKey()));
    const mistyped = npub.slice(0, -1) + (npub.endsWith('q') ? 'p' : 'q');
    const note = nip19.noteEncode('a'.repeat(64));
    for (const text of [mistyped, note, 'npub1', 'hello', '']) {
      expect(() => decodeNip19(text), text).toThrow();
    }
  });

  it('generates distinct valid keys', () => {
    const a = generateSecretKey();
    const b = generateSecretKey();
    expect(a).toHaveLength(32);
    expect(toHex(a)).not.toBe(toHex(b));
    expect(publicKeyOf(a)).toMatch(/^[0-9a-f]{64}$/);
  });
});

describe('parsePeerId', () => {
  const pk = publicKeyOf(generateSecretKey());
  const other = publicKeyOf(generateSecretKey());
  const npub = npubEncode(pk);
  const corrupt = npub.slice(0, 10) + (npub[10] === 'q' ? 'p' : 'q') + npub.slice(11);

  it.each([
    ['invite link', `https://pairloom.example/app#add=${npub}`, pk],
    ['npub alone', npub, pk],
    ['npub in a sentence', `我的 id 是 ${npub}，加我`, pk],
    ['bare hex', pk, pk],
    ['hex between non-hex letters', `x${pk}y`, pk],
    ['corrupted npub, then hex', `${corrupt} ${other}`, other],
    ['corrupted npub, then valid npub', `${corrupt} ${npubEncode(other)}`, null],
    ['65 hex digits', pk + 'a', null],
    ['upper-case hex', pk.toUpperCase(), null],
    ['empty', '', null],
    ['null', null, null],
    ['absent', undefined, null],
  ])('%s', (_name, text, expected) => {
    expect(parsePeerId(text)).toBe(expected);
  });
});

describe('conversationKey', () => {
  it('is the same from both sides and fails for a key that is not a curve point', () => {
    const a = generateSecretKey();
    const b = generateSecretKey();
    expect(toHex(conversationKey(a, publicKeyOf(b)))).toBe(toHex(conversationKey(b, publicKeyOf(a))));
    expect(() => conversationKey(a, 'f'.repeat(64))).toThrow();
    expect(() => conversationKey(a, 'abc')).toThrow();
  });
});
