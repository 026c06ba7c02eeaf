// Event primitives: keys and their text forms, event ids, BIP-340 signatures, finding a
// person's key in pasted text, and the NIP-44 conversation key.
import { schnorr, secp256k1 } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { extract } from '@noble/hashes/hkdf.js';
import { bytesToHex, hexToBytes, randomBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import { bech32 } from '@scure/base';
import type { NostrEvent } from './types';

/** The fields a caller supplies; the rest are computed when signing. */
export interface EventTemplate {
  kind: number;
  content: string;
  tags: string[][];
  created_at?: number;
}

export function toHex(bytes: Uint8Array): string {
  return bytesToHex(bytes);
}

/** Throws on an odd length or a character that is not a hex digit. */
export function fromHex(hex: string): Uint8Array {
  return hexToBytes(hex);
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

export function generateSecretKey(): Uint8Array {
  return schnorr.utils.randomSecretKey();
}

/** The x-only public key, as 64 lower-case hex digits. */
export function publicKeyOf(sk: Uint8Array): string {
  return toHex(schnorr.getPublicKey(sk));
}

function encodeKey(prefix: 'npub' | 'nsec', bytes: Uint8Array): string {
  if (bytes.length !== 32) throw new Error(`${prefix} needs a 32-byte key`);
  return bech32.encode(prefix, bech32.toWords(bytes));
}

export function npubEncode(pkHex: string): string {
  return encodeKey('npub', fromHex(pkHex));
}

export function nsecEncode(sk: Uint8Array): string {
  return encodeKey('nsec', sk);
}

/** npub gives the hex key, nsec the key bytes; anything else, or a bad checksum, throws. */
export function decodeNip19(text: string): { type: string; data: string | Uint8Array } {
  const { prefix, words } = bech32.decode(text as `${string}1${string}`);
  if (prefix !== 'npub' && prefix !== 'nsec') throw new Error(`unsupported NIP-19 type: ${prefix}`);
  const bytes = bech32.fromWords(words);
  if (bytes.length !== 32) throw new Error(`${prefix} with a key of ${bytes.length} bytes`);
  return prefix === 'npub' ? { type: prefix, data: toHex(bytes) } : { type: prefix, data: bytes };
}

const LOWER_HEX_64 = /^[0-9a-f]{64}$/;

function hasSerialisableShape(ev: Record<string, unknown>): boolean {
  return (
    typeof ev.kind === 'number' &&
    typeof ev.content === 'string' &&
    typeof ev.created_at === 'number' &&
    typeof ev.pubkey === 'string' &&
    LOWER_HEX_64.test(ev.pubkey) &&
    Array.isArray(ev.tags) &&
    ev.tags.every((tag) => Array.isArray(tag) && tag.every((v) => typeof v === 'string'))
  );
}

/** The NIP-01 serialisation whose SHA-256 is the id; throws on an event of another shape. */
export function serializeEvent(ev: Omit<NostrEvent, 'id' | 'sig'>): string {
  const fields = ev as unknown as Record<string, unknown>;
  if (!fields || typeof fields !== 'object' || !hasSerialisableShape(fields)) {
    throw new Error('event of the wrong shape');
  }
  return JSON.stringify([0, ev.pubkey, ev.created_at, ev.kind, ev.tags, ev.content]);
}

/** The id an event ought to carry, as 64 lower-case hex digits. */
export function eventId(ev: Omit<NostrEvent, 'id' | 'sig'>): string {
  return toHex(sha256(utf8ToBytes(serializeEvent(ev))));
}

/** BIP-340 signature (hex) of a 32-byte hash (hex); fresh auxiliary randomness by default. */
export function signHash(
  hashHex: string,
  sk: Uint8Array,
  auxRand: Uint8Array = randomBytes(32),
): string {
  return toHex(schnorr.sign(fromHex(hashHex), sk, auxRand));
}

/** BIP-340 check; malformed hex or a key that is not a curve point give false, never a throw. */
export function verifySignature(sigHex: string, hashHex: string, pkHex: string): boolean {
  try {
    return schnorr.verify(fromHex(sigHex), fromHex(hashHex), fromHex(pkHex));
  } catch {
    return false;
  }
}

// The verified mark: kept outside the event object so that it never reaches JSON.
const verifiedMark = new WeakMap<object, boolean>();

export function finalizeEvent(template: EventTemplate, sk: Uint8Array): NostrEvent {
  const unsigned = {
    kind: template.kind,
    content: template.content,
    tags: template.tags,
    created_at: template.created_at ?? nowSeconds(),
    pubkey: publicKeyOf(sk),
  };
  const id = eventId(unsigned);
  const sig = signHash(id, sk);
  const event: NostrEvent = { ...unsigned, id, sig };
  verifiedMark.set(event, true);
  return event;
}

/** Whether this event object was signed here or has passed verification already. */
export function hasVerifiedMark(ev: object): boolean {
  return verifiedMark.get(ev) === true;
}

/** Checks id and signature once per event object; never throws. */
export function verifyEvent(ev: unknown): boolean {
  if (!ev || typeof ev !== 'object') return false;
  const known = verifiedMark.get(ev);
  if (known !== undefined) return known;
  const e = ev as NostrEvent;
  let ok = false;
  try {
    ok = typeof e.id === 'string' && typeof e.sig === 'string' && eventId(e) === e.id;
  } catch {
    ok = false;
  }
  ok = ok && verifySignature(e.sig, e.id, e.pubkey);
  verifiedMark.set(ev, ok);
  return ok;
}

const NPUB_RUN = /npub1[023456789acdefghjklmnpqrstuvwxyz]{58}/;
const HEX_RUN = /(?<![0-9a-f])[0-9a-f]{64}(?![0-9a-f])/;

/** The hex key of the person a pasted text names (invite link, npub or bare hex), or null. */
export function parsePeerId(text?: string | null): string | null {
  const s = text ?? '';
  const npub = NPUB_RUN.exec(s);
  if (npub) {
    try {
      const decoded = decodeNip19(npub[0]);
      if (decoded.type === 'npub') return decoded.data as string;
    } catch {
      // A mistyped npub is passed over; a bare hex key may still follow.
    }
  }
  return HEX_RUN.exec(s)?.[0] ?? null;
}

const NIP44_SALT = utf8ToBytes('nip44-v2');

/** NIP-44 v2 conversation key; throws when the peer key is not the x of a curve point. */
export function conversationKey(sk: Uint8Array, peerHex: string): Uint8Array {
  if (!LOWER_HEX_64.test(peerHex)) throw new Error('peer key is not 64 lower-case hex digits');
  const shared = secp256k1.getSharedSecret(sk, fromHex('02' + peerHex));
  return extract(sha256, shared.subarray(1, 33), NIP44_SALT);
}
