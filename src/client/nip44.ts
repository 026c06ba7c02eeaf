// NIP-44 version 2 encryption between two people, with one extension: a text of 65536 bytes or
// more carries a 4-byte length (after a 2-byte zero) where NIP-44 stops at 65535 bytes.
import { chacha20 } from '@noble/ciphers/chacha.js';
import { equalBytes } from '@noble/ciphers/utils.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hmac } from '@noble/hashes/hmac.js';
import { expand } from '@noble/hashes/hkdf.js';
import { concatBytes, randomBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import { base64 } from '@scure/base';

const VERSION = 2;
const MIN_PAYLOAD_CHARS = 132;
// version byte + nonce + the smallest padded block (2-byte prefix + 32) + MAC
const MIN_PAYLOAD_BYTES = 99;
const SHORT_MAX = 0xffff;
const LONG_MAX = 0xffffffff;

// ignoreBOM keeps a leading U+FEFF of the text instead of eating it as a byte-order mark.
const utf8Decoder = new TextDecoder('utf-8', { ignoreBOM: true });

export interface MessageKeys {
  chachaKey: Uint8Array;
  chachaNonce: Uint8Array;
  hmacKey: Uint8Array;
}

export function messageKeys(conversationKey: Uint8Array, nonce: Uint8Array): MessageKeys {
  if (conversationKey.length !== 32) throw new Error('conversation key must be 32 bytes');
  if (nonce.length !== 32) throw new Error('nonce must be 32 bytes');
  const keys = expand(sha256, conversationKey, nonce, 76);
  return {
    chachaKey: keys.subarray(0, 32),
    chachaNonce: keys.subarray(32, 44),
    hmacKey: keys.subarray(44, 76),
  };
}

/** Padded length of a text of `len` bytes (the length prefix not counted). */
export function calcPaddedLen(len: number): number {
  if (!Number.isSafeInteger(len) || len < 1) throw new Error('invalid text length');
  if (len <= 32) return 32;
  // len - 1 fits in 32 bits for every length that can be encrypted, so clz32 is exact.
  const nextPower = 2 ** (32 - Math.clz32(len - 1));
  const chunk = nextPower <= 256 ? 32 : nextPower / 8;
  return chunk * (Math.floor((len - 1) / chunk) + 1);
}

function pad(text: string): Uint8Array {
  const bytes = utf8ToBytes(text);
  const len = bytes.length;
  if (len < 1 || len > LONG_MAX) throw new Error('invalid text length: ' + len);
  const prefixSize = len > SHORT_MAX ? 6 : 2;
  const block = new Uint8Array(prefixSize + calcPaddedLen(len));
  const view = new DataView(block.buffer);
  if (prefixSize === 2) view.setUint16(0, len);
  else view.setUint32(2, len);
  block.set(bytes, prefixSize);
  return block;
}

function unpad(block: Uint8Array): string {
  const view = new DataView(block.buffer, block.byteOffset, block.byteLength);
  let len = view.getUint16(0);
  let prefixSize = 2;
  if (len === 0) {
    if (block.length < 6) throw new Error('invalid padding');
    len = view.getUint32(2);
    prefixSize = 6;
    if (len <= SHORT_MAX) throw new Error('invalid padding');
  }
  // P(len) >= len, so a block of exactly this size also holds every text byte.
  if (block.length !== prefixSize + calcPaddedLen(len)) throw new Error('invalid padding');
  return utf8Decoder.decode(block.subarray(prefixSize, prefixSize + len));
}

function mac(key: Uint8Array, nonce: Uint8Array, ciphertext: Uint8Array): Uint8Array {
  return hmac.create(sha256, key).update(nonce).update(ciphertext).digest();
}

export function encrypt(
  text: string,
  key: Uint8Array,
  nonce: Uint8Array = randomBytes(32),
): string {
  const keys = messageKeys(key, nonce);
  const ciphertext = chacha20(keys.chachaKey, keys.chachaNonce, pad(text));
  const tag = mac(keys.hmacKey, nonce, ciphertext);
  return base64.encode(concatBytes(Uint8Array.of(VERSION), nonce, ciphertext, tag));
}

/** The text of a payload; throws on anything that is not a well-formed payload for this key. */
export function decrypt(payload: unknown, key: Uint8Array): string {
  if (typeof payload !== 'string' || payload.length < MIN_PAYLOAD_CHARS) {
    throw new Error('invalid payload length');
  }
  if (payload[0] === '#') throw new Error('unknown encryption version');
  let data: Uint8Array;
  try {
    data = base64.decode(payload);
  } catch {
    throw new Error('invalid base64');
  }
  if (data.length < MIN_PAYLOAD_BYTES) throw new Error('invalid data length');
  if (data[0] !== VERSION) throw new Error('unknown encryption version ' + data[0]);
  const nonce = data.subarray(1, 33);
  const ciphertext = data.subarray(33, data.length - 32);
  const keys = messageKeys(key, nonce);
  if (!equalBytes(mac(keys.hmacKey, nonce, ciphertext), data.subarray(data.length - 32))) {
    throw new Error('invalid MAC');
  }
  return unpad(chacha20(keys.chachaKey, keys.chachaNonce, ciphertext));
}
