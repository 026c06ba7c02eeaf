import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { chacha20 } from '@noble/ciphers/chacha.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import { base64 } from '@scure/base';
import * as theirs from 'nostr-tools/nip44';
import { calcPaddedLen, decrypt, encrypt, messageKeys } from './nip44';
import { conversationKey, fromHex, generateSecretKey, publicKeyOf, toHex } from './nostr';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const vectors = JSON.parse(
  readFileSync(path.resolve(repoRoot, '../shared/vectors/nip44.vectors.json'), 'utf8'),
).v2;

const hashHex = (text: string) => toHex(sha256(utf8ToBytes(text)));

/** The decrypted padded block of a payload, MAC unchecked: lets tests look at the wire form. */
function openBlock(payload: string, key: Uint8Array): Uint8Array {
  const data = base64.decode(payload);
  const nonce = data.subarray(1, 33);
  const k = messageKeys(key, nonce);
  return chacha20(k.chachaKey, k.chachaNonce, data.subarray(33, data.length - 32));
}

/** A payload around any block, with a valid MAC, so only the block's own checks can refuse it. */
function sealBlock(block: Uint8Array, key: Uint8Array): string {
  const nonce = new Uint8Array(32).fill(7);
  const k = messageKeys(key, nonce);
  const ct = chacha20(k.chachaKey, k.chachaNonce, block);
  const tag = hmac(sha256, k.hmacKey, concatBytes(nonce, ct));
  return base64.encode(concatBytes(Uint8Array.of(2), nonce, ct, tag));
}

function block(prefix: number[], textLen: number, total: number): Uint8Array {
  const b = new Uint8Array(total);
  b.set(prefix);
  b.fill(0x61, prefix.length, prefix.length + textLen);
  return b;
}

describe('NIP-44 published vectors', () => {
  it('derives every valid conversation key', () => {
    for (const v of vectors.valid.get_conversation_key) {
      expect(toHex(conversationKey(fromHex(v.sec1), v.pub2))).toBe(v.conversation_key);
    }
  });

  it('refuses every invalid key pair', () => {
    for (const v of vectors.invalid.get_conversation_key) {
      expect(() => conversationKey(fromHex(v.sec1), v.pub2), v.note).toThrow();
    }
  });

  it('derives the message keys', () => {
    const { conversation_key, keys } = vectors.valid.get_message_keys;
    for (const v of keys) {
      const k = messageKeys(fromHex(conversation_key), fromHex(v.nonce));
      expect([toHex(k.chachaKey), toHex(k.chachaNonce), toHex(k.hmacKey)]).toEqual([
        v.chacha_key,
        v.chacha_nonce,
        v.hmac_key,
      ]);
    }
  });

  it('pads to the published lengths', () => {
    for (const [len, padded] of vectors.valid.calc_padded_len) {
      expect(calcPaddedLen(len), `L=${len}`).toBe(padded);
    }
  });

  it('encrypts to the published payloads and decrypts them from both sides', () => {
    for (const v of vectors.valid.encrypt_decrypt) {
      const sec1 = fromHex(v.sec1);
      const sec2 = fromHex(v.sec2);
      const key = conversationKey(sec1, publicKeyOf(sec2));
      expect(toHex(key)).toBe(v.conversation_key);
      expect(encrypt(v.plaintext, key, fromHex(v.nonce))).toBe(v.payload);
      expect(decrypt(v.payload, conversationKey(sec2, publicKeyOf(sec1)))).toBe(v.plaintext);
    }
  });

  it('handles the long messages, checked by hash', () => {
    for (const v of vectors.valid.encrypt_decrypt_long_msg) {
      const text = v.pattern.repeat(v.repeat);
      expect(hashHex(text)).toBe(v.plaintext_sha256);
      const payload = encrypt(text, fromHex(v.conversation_key), fromHex(v.nonce));
      expect(hashHex(payload)).toBe(v.payload_sha256);
      expect(decrypt(payload, fromHex(v.conversation_key))).toBe(text);
    }
  });

  it('refuses every invalid payload', () => {
    for (const v of vectors.invalid.decrypt) {
      // The notes name the failure; ours carry the same words, without the figures after a colon.
      expect(() => decrypt(v.payload, fromHex(v.conversation_key)), v.note).toThrow(v.note.replace(/:.*/, ''));
    }
  });

  it('refuses an empty text; the lengths NIP-44 refuses above 65535 take the 4-byte form', () => {
    const key = fromHex(vectors.valid.encrypt_decrypt[0].conversation_key);
    for (const len of vectors.invalid.encrypt_msg_lengths as number[]) {
      if (len === 0) {
        expect(() => encrypt('', key)).toThrow();
        continue;
      }
      expect(len).toBeGreaterThan(65535);
      const text = 'z'.repeat(len);
      const payload = encrypt(text, key);
      const b = openBlock(payload, key);
      expect(Array.from(b.subarray(0, 6))).toEqual([0, 0, len >>> 24, (len >>> 16) & 255, (len >>> 8) & 255, len & 255]);
      expect(b.length).toBe(6 + calcPaddedLen(len));
      expect(decrypt(payload, key)).toBe(text);
    }
    // The vectors include a 10 MB text: seconds of work, more on a busy machine.
  }, 60_000);
});

describe('NIP-44 padding and length forms', () => {
  const key = conversationKey(generateSecretKey(), publicKeyOf(generateSecretKey()));

  it('pads lengths past the published table', () => {
    const rows: [number, number][] = [
      [1, 32],
      [257, 320],
      [65535, 65536],
      [65537, 81920],
      [70000, 81920],
      [2 ** 31 + 1, 2 ** 31 + 2 ** 29],
      [2 ** 32 - 1, 2 ** 32],
    ];
    for (const [len, padded] of rows) expect(calcPaddedLen(len), `L=${len}`).toBe(padded);
    expect(() => calcPaddedLen(0)).toThrow();
  });

  it('builds blocks of prefix plus padded length', () => {
    const rows: [string, number[], number][] = [
      ['a', [0, 1], 34],
      ['b'.repeat(33), [0, 33], 66],
      ['c'.repeat(257), [1, 1], 322],
      ['é', [0, 2], 34],
    ];
    for (const [text, prefix, size] of rows) {
      const b = openBlock(encrypt(text, key), key);
      expect(Array.from(b.subarray(0, 2))).toEqual(prefix);
      expect(b.length).toBe(size);
      expect(b.subarray(2 + utf8ToBytes(text).length).every((x) => x === 0)).toBe(true);
    }
  });

  it('round-trips a 70,000-byte text in the 4-byte form', () => {
    const text = '好'.repeat(23333) + 'x';
    expect(utf8ToBytes(text).length).toBe(70000);
    const payload = encrypt(text, key);
    expect(Array.from(openBlock(payload, key).subarray(0, 6))).toEqual([0, 0, 0, 1, 0x11, 0x70]);
    expect(decrypt(payload, key)).toBe(text);
  });

  it('checks the length prefix of a block with a valid MAC', () => {
    const cases: [string, Uint8Array, boolean][] = [
      ['4-byte form, 70000', block([0, 0, 0, 1, 0x11, 0x70], 70000, 6 + 81920), true],
      ['4-byte form announcing 65535', block([0, 0, 0, 0, 0xff, 0xff], 65535, 6 + 65536), false],
      ['4-byte form announcing 0', block([0, 0, 0, 0, 0, 0], 0, 6 + 32), false],
      ['4-byte form, block one chunk short', block([0, 0, 0, 1, 0x11, 0x70], 70000, 6 + 81920 - 16384), false],
      ['4-byte form, text cut short', block([0, 0, 0, 1, 0x11, 0x70], 60000, 6 + 60000), false],
      ['2-byte form, 100', block([0, 100], 100, 2 + 128), true],
      ['2-byte form, one byte of padding too many', block([0, 100], 100, 2 + 129), false],
      ['2-byte form, 65535 with a 4-byte sized block', block([0xff, 0xff], 65535, 6 + 65536), false],
    ];
    for (const [name, b, ok] of cases) {
      const payload = sealBlock(b, key);
      if (ok) expect(decrypt(payload, key), name).toHaveLength(b[1] === 100 ? 100 : 70000);
      else expect(() => decrypt(payload, key), name).toThrow('invalid padding');
    }
  });

  it('replaces malformed UTF-8 and keeps a leading byte-order mark', () => {
    const bad = block([0, 3], 0, 34);
    bad.set([0x61, 0xff, 0x62], 2);
    expect(decrypt(sealBlock(bad, key), key)).toBe('a\ufffdb');
    expect(decrypt(encrypt('\ufeffhi', key), key)).toBe('\ufeffhi');
  });

  it('refuses a changed MAC byte, a non-text payload, a wrong version and a wrong key', () => {
    const payload = encrypt('hello', key);
    const data = base64.decode(payload);
    data[data.length - 1] ^= 1;
    expect(() => decrypt(base64.encode(data), key)).toThrow('invalid MAC');
    const v1 = base64.decode(payload);
    v1[0] = 1;
    expect(() => decrypt(base64.encode(v1), key)).toThrow('unknown encryption version');
    for (const value of [null, undefined, 42, { payload }]) expect(() => decrypt(value, key)).toThrow();
    const other = conversationKey(generateSecretKey(), publicKeyOf(generateSecretKey()));
    expect(() => decrypt(payload, other)).toThrow('invalid MAC');
    // A key or a nonce one byte short or long is refused as such, not used as it is.
    for (const n of [31, 33]) {
      const bytes = new Uint8Array(n).fill(1);
      expect(() => encrypt('hello', bytes), `key of ${n}`).toThrow('conversation key must be 32 bytes');
      expect(() => decrypt(payload, bytes), `key of ${n}`).toThrow('conversation key must be 32 bytes');
      expect(() => encrypt('hello', key, bytes), `nonce of ${n}`).toThrow('nonce must be 32 bytes');
    }
  });
});

describe('NIP-44 interoperability with nostr-tools', () => {
  const alice = generateSecretKey();
  const bob = generateSecretKey();

  it('agrees on the conversation key', () => {
    expect(conversationKey(alice, publicKeyOf(bob))).toEqual(
      theirs.getConversationKey(bob, publicKeyOf(alice)),
    );
  });

  it('decrypts in both directions', () => {
    const ours = conversationKey(alice, publicKeyOf(bob));
    const peer = theirs.getConversationKey(bob, publicKeyOf(alice));
    for (const text of ['x', 'hello "world"\n', '中文 ✓ 😀'.repeat(300), 'y'.repeat(65535)]) {
      expect(theirs.decrypt(encrypt(text, ours), peer)).toBe(text);
      expect(decrypt(theirs.encrypt(text, peer), ours)).toBe(text);
    }
  });
});
