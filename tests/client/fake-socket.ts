// A scripted stand-in for the page's WebSocket: the test plays the relay, reading what the
// engine sent and delivering messages, closes and errors by hand.
import { ClientEngine } from '../../src/client/engine';
import { finalizeEvent, generateSecretKey, toHex } from '../../src/client/nostr';
import type { NostrEvent, WebSocketCtor } from '../../src/client/types';

export class FakeSocket {
  sent: unknown[][] = [];
  closed = false;
  /** A browser's socket throws on send until it is open. */
  connecting = false;
  onmessage: ((m: { data: string }) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;

  constructor(readonly url: string) {}

  send(text: string): void {
    if (this.connecting) throw new Error('InvalidStateError: still in CONNECTING state');
    this.sent.push(JSON.parse(text) as unknown[]);
  }

  close(): void {
    this.closed = true;
  }

  deliver(message: unknown): void {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }

  drop(): void {
    this.onclose?.({});
  }

  /** The messages sent so far whose type is `type`. */
  of(type: string): unknown[][] {
    return this.sent.filter((m) => m[0] === type);
  }
}

/** A WebSocket class whose instances land in `sockets`; `refuse` makes the constructor throw. */
export function fakeWs() {
  const sockets: FakeSocket[] = [];
  const ctl = { refuse: null as string | null };
  const WS = class extends FakeSocket {
    constructor(url: string) {
      if (ctl.refuse !== null) throw new SyntaxError(ctl.refuse);
      super(url);
      sockets.push(this);
    }
  } as unknown as WebSocketCtor;
  return { WS, sockets, ctl };
}

export const RELAY = 'ws://relay.test/relay';

export interface TestEngine {
  e: ClientEngine;
  sockets: FakeSocket[];
  ctl: { refuse: string | null };
  stored: { value: unknown; writes: number };
  changes: { count: number };
}

/** An engine with a fresh identity, a memory store and the scripted socket class. */
export function makeEngine(sk: Uint8Array = generateSecretKey()): TestEngine {
  const { WS, sockets, ctl } = fakeWs();
  const stored = { value: { sk: toHex(sk), name: '测试' } as unknown, writes: 0 };
  const changes = { count: 0 };
  const e = new ClientEngine({
    store: {
      get: () => stored.value,
      set: (v) => {
        stored.value = JSON.parse(JSON.stringify(v));
        stored.writes++;
      },
    },
    relay: RELAY,
    WS,
    onChange: () => changes.count++,
  });
  return { e, sockets, ctl, stored, changes };
}

/** Connects and authenticates; returns the socket that is now online. */
export function goOnline(t: TestEngine, challenge = 'c1'): FakeSocket {
  t.e.connect();
  const socket = t.sockets[t.sockets.length - 1]!;
  socket.deliver(['AUTH', challenge]);
  const auth = socket.of('AUTH').at(-1)![1] as NostrEvent;
  socket.deliver(['OK', auth.id, true, '']);
  return socket;
}

/** The event as it arrives from the network: a plain copy without the local verified mark. */
export function wire<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

export function cardEvent(
  sk: Uint8Array,
  content: string,
  tags: string[][],
  createdAt = 1_700_000_000,
): NostrEvent {
  return wire(finalizeEvent({ kind: 31000, content, tags, created_at: createdAt }, sk));
}

/** Makes the scripted relay accept every published event (or refuse it with `refuse`). */
export function autoOk(socket: FakeSocket, refuse?: string): void {
  const send = socket.send.bind(socket);
  socket.send = (text: string) => {
    send(text);
    const m = JSON.parse(text) as unknown[];
    if (m[0] !== 'EVENT') return;
    const id = (m[1] as NostrEvent).id;
    queueMicrotask(() => socket.deliver(['OK', id, refuse === undefined, refuse ?? '']));
  };
}
