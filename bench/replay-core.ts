// The replay measured by bench/replay.mjs, the same code in Node and in the page: a profile
// connects, authenticates and receives its stored history, half of it its own events.
import { ClientEngine } from '../src/client/engine';
import { encrypt } from '../src/client/nip44';
import {
  conversationKey,
  finalizeEvent,
  fromHex,
  generateSecretKey,
  publicKeyOf,
  toHex,
} from '../src/client/nostr';
import type { DmChecker } from '../src/client/dm-checkers';
import type { NostrEvent, WebSocketCtor } from '../src/client/types';

/** `own` events from the profile to its peers and `incoming` from them, JSON-ready. */
export function makeEvents(meSkHex: string, own: number, incoming: number, peerCount = 20) {
  const meSk = fromHex(meSkHex);
  const me = publicKeyOf(meSk);
  const peers = Array.from({ length: peerCount }, () => generateSecretKey());
  const events: NostrEvent[] = [];
  const start = 1_700_000_000;
  const keys = new Map<string, Uint8Array>();
  const keyOf = (from: Uint8Array, to: string) => {
    const id = toHex(from) + to;
    if (!keys.has(id)) keys.set(id, conversationKey(from, to));
    return keys.get(id)!;
  };
  const message = (i: number, from: Uint8Array, to: string) => {
    const payload =
      i < peerCount * 2
        ? {
            t: i % 2 ? 'accept' : 'hello',
            name: `name ${i}`,
            intro: 'intro '.repeat(20),
            skills: ['Go'],
          }
        : { t: 'chat', text: `message ${i} `.repeat(8), ms: (start + i) * 1000 };
    const ev = finalizeEvent(
      {
        kind: 4444,
        content: encrypt(JSON.stringify(payload), keyOf(from, to)),
        tags: [['p', to]],
        created_at: start + i,
      },
      from,
    );
    events.push(JSON.parse(JSON.stringify(ev)) as NostrEvent);
  };
  for (let i = 0; i < own; i++) {
    const peer = peers[i % peerCount]!;
    message(i, meSk, publicKeyOf(peer));
  }
  for (let i = 0; i < incoming; i++) message(i, peers[i % peerCount]!, me);
  // A relay sends the newest first.
  events.sort((a, b) => b.created_at - a.created_at);
  return events;
}

export function newSecretKeyHex(): string {
  return toHex(generateSecretKey());
}

/**
 * Measures the longest stretch the event loop was kept busy: a message-channel ping that
 * re-posts itself records the largest gap between two of its turns.
 */
function gapProbe() {
  const channel = new MessageChannel();
  let last = performance.now();
  let max = 0;
  let running = true;
  const onTick: (() => void)[] = [];
  channel.port1.onmessage = () => {
    const now = performance.now();
    max = Math.max(max, now - last);
    last = now;
    for (const f of onTick) f();
    if (running) channel.port2.postMessage(0);
  };
  channel.port2.postMessage(0);
  return {
    onTick,
    stop() {
      running = false;
      channel.port1.close();
      return max;
    },
  };
}

function handlerSetter(port: MessagePort): (this: MessagePort, h: unknown) => void {
  for (let o: object | null = port; o; o = Object.getPrototypeOf(o)) {
    const d = Object.getOwnPropertyDescriptor(o, 'onmessage');
    if (d?.set) return d.set;
  }
  throw new Error('no onmessage setter');
}

/**
 * Times every message-channel task (the engine's backlog slices run as such tasks) by
 * wrapping the handlers of channels created from now on.
 */
function timeChannelTasks() {
  const Base = globalThis.MessageChannel;
  const stats = { maxMs: 0, tasks: 0 };
  globalThis.MessageChannel = class extends Base {
    constructor() {
      super();
      const port = this.port1;
      const set = handlerSetter(port);
      Object.defineProperty(port, 'onmessage', {
        configurable: true,
        set(handler: (ev: MessageEvent) => void) {
          set.call(port, (ev: MessageEvent) => {
            const t0 = performance.now();
            handler(ev);
            stats.maxMs = Math.max(stats.maxMs, performance.now() - t0);
            stats.tasks++;
          });
        },
      });
    }
  };
  return {
    stats,
    restore() {
      globalThis.MessageChannel = Base;
    },
  };
}

export interface ReplayResult {
  totalMs: number;
  maxGapMs: number;
  /** The longest run of relay messages handled back to back in one task, in ms. */
  maxBurstMs: number;
  burstMessages: number;
  /** The longest message-channel task: a slice of the engine's backlog, in ms. */
  maxSliceMs: number;
  slices: number;
  /** Relay messages whose handling alone took over 10 ms. */
  slow: string[];
  applied: number;
  threads: number;
  messages: number;
}

/** Connects a profile with key `skHex` to `url` and waits until its history is applied. */
export function runReplay(
  url: string,
  skHex: string,
  WS?: WebSocketCtor,
  checker?: DmChecker,
): Promise<ReplayResult> {
  let stored: unknown = { sk: skHex, name: 'bench' };
  // Consecutive socket messages with no gap between them ran in one task of the socket.
  let burstStart = 0;
  let burstEnd = -1;
  let burstCount = 0;
  let maxBurstMs = 0;
  let burstMessages = 0;
  const slow: string[] = [];
  const timed = (handler: (m: MessageEvent) => void) => (m: MessageEvent) => {
    const t0 = performance.now();
    if (t0 - burstEnd > 0.05) {
      burstStart = t0;
      burstCount = 0;
    }
    handler(m);
    burstEnd = performance.now();
    if (burstEnd - t0 > 10) slow.push(`${String(m.data).slice(2, 7)} ${(burstEnd - t0).toFixed(1)} ms`);
    burstCount++;
    if (burstEnd - burstStart > maxBurstMs) {
      maxBurstMs = burstEnd - burstStart;
      burstMessages = burstCount;
    }
  };
  const Base = (WS ?? globalThis.WebSocket) as unknown as typeof WebSocket;
  // Times the engine's message handler by wrapping it as the session installs it.
  class TimedSocket extends Base {
    override set onmessage(handler: ((m: MessageEvent) => void) | null) {
      super.onmessage = handler ? timed(handler) : null;
    }
    override get onmessage() {
      return super.onmessage;
    }
  }
  const e = new ClientEngine({
    store: { get: () => stored, set: (v) => (stored = JSON.parse(JSON.stringify(v))) },
    relay: url,
    WS: TimedSocket as unknown as WebSocketCtor,
    ...(checker ? { checker } : {}),
  });
  return new Promise((resolve) => {
    const probe = gapProbe();
    const slices = timeChannelTasks();
    const started = performance.now();
    probe.onTick.push(() => {
      if (e.synced !== true) return;
      const totalMs = performance.now() - started;
      probe.onTick.length = 0;
      const maxGapMs = probe.stop();
      slices.restore();
      e.close();
      let messages = 0;
      for (const t of e.msgs.values()) messages += t.length;
      resolve({
        totalMs,
        maxGapMs,
        maxBurstMs,
        burstMessages,
        maxSliceMs: slices.stats.maxMs,
        slices: slices.stats.tasks,
        slow,
        applied: e.seen.size,
        threads: e.msgs.size,
        messages,
      });
    });
    e.connect();
  });
}
