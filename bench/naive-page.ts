// The naive page of the real-page replay benchmark: what a first attempt looks like. It
// authenticates, asks for the same history, and in the socket's message handler verifies each
// own event and decrypts every event synchronously with nostr-tools; the conversation key is
// derived per event, or once per peer with `cache=1`. It persists nothing, so a reload does the
// same work again. With `work=0` it only counts the events: how fast the relay and the browser
// deliver them, the floor under any page. Figures land on `window.naiveResult`.
import { finalizeEvent, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import { makeAuthEvent } from 'nostr-tools/nip42';
import * as nip44 from 'nostr-tools/nip44';
import { hexToBytes } from '@noble/hashes/utils.js';

declare global {
  interface Window {
    naiveResult?: unknown;
  }
}

const params = new URLSearchParams(location.search);
const url = params.get('ws')!;
const sk = hexToBytes(params.get('sk')!);
const cache = params.get('cache') === '1';
const work = params.get('work') !== '0';
const me = getPublicKey(sk);
const keys = new Map<string, Uint8Array>();
const keyOf = (peer: string) => {
  if (!cache) return nip44.v2.utils.getConversationKey(sk, peer);
  let k = keys.get(peer);
  if (!k) keys.set(peer, (k = nip44.v2.utils.getConversationKey(sk, peer)));
  return k;
};
const applied: unknown[] = [];
const socket = new WebSocket(url);
let authId = '';
socket.onmessage = (m) => {
  const [type, a, b] = JSON.parse(m.data as string);
  if (type === 'AUTH') {
    const auth = finalizeEvent(makeAuthEvent(url, String(a)), sk);
    authId = auth.id;
    socket.send(JSON.stringify(['AUTH', auth]));
  } else if (type === 'OK' && a === authId) {
    socket.send(
      JSON.stringify([
        'REQ',
        'dm',
        { kinds: [4444], '#p': [me], limit: 2000 },
        { kinds: [4444], authors: [me], limit: 2000 },
      ]),
    );
  } else if (type === 'EVENT' && a === 'dm' && !work) {
    applied.push(b);
  } else if (type === 'EVENT' && a === 'dm') {
    const ev = b;
    const mine = ev.pubkey === me;
    if (mine && !verifyEvent(ev)) return;
    const peer = mine ? ev.tags.find((t: string[]) => t[0] === 'p')?.[1] : ev.pubkey;
    try {
      applied.push(JSON.parse(nip44.v2.decrypt(ev.content, keyOf(peer))));
    } catch {
      // dropped
    }
  } else if (type === 'EOSE' && a === 'dm') {
    window.naiveResult = { doneMs: performance.now(), applied: applied.length };
    socket.close();
  }
};
