// The stored history of the replay benchmarks: 4000 direct messages (2000 from the profile to
// 50 people, 2000 from them), published through the relay by their authors.
import { finalizeEvent, getPublicKey } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
import { makeAuthEvent } from 'nostr-tools/nip42';
import { bytesToHex } from '@noble/hashes/utils.js';
import NodeWebSocket from 'ws';

export const OWN = 2000;
export const INCOMING = 2000;
export const PEERS = 50;

/** Relay limits high enough for the seeding clients, all on one address, to publish it all. */
export const SEEDING_RELAY_ENV = {
  PAIRLOOM_RATE_EVENTS: '100000',
  PAIRLOOM_RATE_EVENTS_BURST: '100000',
  PAIRLOOM_RATE_REQS: '1000',
  PAIRLOOM_RATE_REQS_BURST: '1000',
  PAIRLOOM_RATE_AUTH: '1000',
  PAIRLOOM_RATE_AUTH_BURST: '1000',
  PAIRLOOM_IP_CONNECTIONS: '1000',
};

type Template = { kind: number; created_at: number; tags: string[][]; content: string };

/** The stored history: `own` from the profile to its peers and `incoming` from them. */
export function history(meSk: Uint8Array, peerSks: Uint8Array[]) {
  const me = getPublicKey(meSk);
  const now = Math.floor(Date.now() / 1000);
  const start = now - OWN - INCOMING - 60;
  const byAuthor = new Map<Uint8Array, Template[]>();
  const add = (sk: Uint8Array, t: Template) => {
    if (!byAuthor.has(sk)) byAuthor.set(sk, []);
    byAuthor.get(sk)!.push(t);
  };
  const keys = new Map<string, Uint8Array>();
  const ck = (sk: Uint8Array, to: string) => {
    const id = bytesToHex(sk) + to;
    if (!keys.has(id)) keys.set(id, nip44.v2.utils.getConversationKey(sk, to));
    return keys.get(id)!;
  };
  const payload = (i: number) =>
    i < PEERS * 2
      ? { t: i < PEERS ? 'hello' : 'accept', name: `同学 ${i}`, intro: '写点代码 '.repeat(20), skills: ['Go'] }
      : { t: 'chat', text: `第 ${i} 条消息 `.repeat(8), ms: (start + i) * 1000 + 1 };
  for (let i = 0; i < OWN; i++) {
    const peer = getPublicKey(peerSks[i % PEERS]!);
    const body = JSON.stringify(payload(i));
    add(meSk, { kind: 4444, created_at: start + i, tags: [['p', peer]], content: nip44.v2.encrypt(body, ck(meSk, peer)) });
  }
  for (let i = 0; i < INCOMING; i++) {
    const sk = peerSks[i % PEERS]!;
    const body = JSON.stringify(payload(i));
    add(sk, { kind: 4444, created_at: start + i, tags: [['p', me]], content: nip44.v2.encrypt(body, ck(sk, me)) });
  }
  return byAuthor;
}

/** `count` new messages to the profile from its peers, sent now: what a day away brings. */
export function news(meSk: Uint8Array, peerSks: Uint8Array[], count: number, tag: string) {
  const me = getPublicKey(meSk);
  const now = Math.floor(Date.now() / 1000);
  const byAuthor = new Map<Uint8Array, Template[]>();
  for (let i = 0; i < count; i++) {
    const sk = peerSks[i % peerSks.length]!;
    const body = JSON.stringify({ t: 'chat', text: `${tag} 的第 ${i} 条新消息`, ms: now * 1000 + i });
    const content = nip44.v2.encrypt(body, nip44.v2.utils.getConversationKey(sk, me));
    if (!byAuthor.has(sk)) byAuthor.set(sk, []);
    byAuthor.get(sk)!.push({ kind: 4444, created_at: now, tags: [['p', me]], content });
  }
  return byAuthor;
}

/** Publishes each author's events over its own authenticated connection. */
export async function seed(url: string, byAuthor: Map<Uint8Array, Template[]>): Promise<void> {
  await Promise.all(
    [...byAuthor].map(
      ([sk, templates]) =>
        new Promise<void>((done, fail) => {
          const socket = new NodeWebSocket(url);
          let authId = '';
          let next = 0;
          let open = 0;
          const timer = setTimeout(() => fail(new Error('seeding timed out')), 120_000);
          const pump = () => {
            while (open < 64 && next < templates.length) {
              socket.send(JSON.stringify(['EVENT', finalizeEvent(templates[next++]!, sk)]));
              open++;
            }
            if (open === 0 && next === templates.length) {
              clearTimeout(timer);
              socket.close();
              done();
            }
          };
          socket.on('message', (data) => {
            const [type, a, b, c] = JSON.parse(String(data));
            if (type === 'AUTH') {
              const auth = finalizeEvent(makeAuthEvent(url, String(a)), sk);
              authId = auth.id;
              socket.send(JSON.stringify(['AUTH', auth]));
            } else if (type === 'OK' && a === authId) {
              if (b !== true) fail(new Error(`auth refused: ${c}`));
              else pump();
            } else if (type === 'OK') {
              if (b !== true) fail(new Error(`event refused: ${c}`));
              open--;
              pump();
            }
          });
          socket.on('error', fail);
        }),
    ),
  );
}

