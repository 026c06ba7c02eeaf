// An independent peer for the protocol tests: nostr-tools signs, encrypts and verifies, and
// a plain `ws` socket speaks NIP-01 and NIP-42 to the relay, without any of our client code.
import { finalizeEvent, getPublicKey, type Event, type EventTemplate } from 'nostr-tools/pure';
import { makeAuthEvent } from 'nostr-tools/nip42';
import WebSocket from 'ws';

export interface RawPeer {
  pk: string;
  sk: Uint8Array;
  /** Events delivered to subscriptions, in arrival order. */
  events: Event[];
  publish(template: EventTemplate): Promise<Event>;
  subscribe(id: string, filter: Record<string, unknown>): void;
  close(): void;
}

export async function rawPeer(url: string, sk: Uint8Array): Promise<RawPeer> {
  const socket = new WebSocket(url);
  const events: Event[] = [];
  const waiting = new Map<string, (ok: boolean, msg: string) => void>();
  let authed: () => void;
  const ready = new Promise<void>((resolve) => (authed = resolve));
  let authId = '';
  socket.on('message', (data) => {
    const [type, a, b, c] = JSON.parse(String(data)) as [string, unknown, unknown, unknown];
    if (type === 'AUTH') {
      const auth = finalizeEvent(makeAuthEvent(url, String(a)), sk);
      authId = auth.id;
      socket.send(JSON.stringify(['AUTH', auth]));
    } else if (type === 'OK' && a === authId) {
      if (b !== true) throw new Error(`relay refused the peer's auth: ${String(c)}`);
      authed();
    } else if (type === 'OK') {
      waiting.get(a as string)?.(b === true, String(c));
    } else if (type === 'EVENT') {
      events.push(b as Event);
    }
  });
  await ready;
  return {
    pk: getPublicKey(sk),
    sk,
    events,
    publish(template) {
      const ev = finalizeEvent(template, sk);
      return new Promise((resolve, reject) => {
        waiting.set(ev.id, (ok, msg) => (ok ? resolve(ev) : reject(new Error(msg))));
        socket.send(JSON.stringify(['EVENT', ev]));
      });
    },
    subscribe(id, filter) {
      socket.send(JSON.stringify(['REQ', id, filter]));
    },
    close() {
      socket.close();
    },
  };
}
