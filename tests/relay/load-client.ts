// Many relay clients at once for the load, fault and proxy tests: each from its own loopback
// address (127.0.0.0/8), authenticated, publishing with a bounded number of events in flight and
// timing each OK. Every wait has a time limit.
import WebSocket from 'ws';
import type { Event } from 'nostr-tools/pure';
import { authEvent, type Key } from './client';

/** The n-th client address of 127.0.0.0/8 past 127.0.0.1 (127.0.1.1, 127.0.1.2, …). */
export function loopbackAddress(n: number): string {
  const i = n + 1;
  return `127.${1 + Math.floor(i / 65_536) % 254}.${Math.floor(i / 256) % 256}.${(i % 254) + 1}`;
}

export interface Ok {
  accepted: boolean;
  message: string;
  /** Milliseconds from sending the EVENT to its OK. */
  ms: number;
}

// Wakes whoever waits for any client to change (a message or a close).
let anyChangeWaiters: (() => void)[] = [];

/** Resolves at the next message or close on any client, or after `timeoutMs`. */
export function anyChange(timeoutMs = 10_000): Promise<void> {
  return new Promise((done) => {
    const timer = setTimeout(wake, timeoutMs);
    function wake() {
      clearTimeout(timer);
      anyChangeWaiters = anyChangeWaiters.filter((w) => w !== wake);
      done();
    }
    anyChangeWaiters.push(wake);
  });
}

export class LoadClient {
  readonly oks = new Map<string, Ok>();
  /** The AUTH challenge, once it came (it may come with the handshake's answer). */
  challenge: string | undefined;
  closed = false;
  private sentAt = new Map<string, number>();
  private onMessage: ((m: unknown[]) => void)[] = [];
  private onChange: (() => void)[] = [];

  private constructor(readonly ws: WebSocket) {
    ws.on('message', (data) => {
      const m = JSON.parse(data.toString()) as unknown[];
      if (m[0] === 'AUTH' && typeof m[1] === 'string') this.challenge ??= m[1];
      if (m[0] === 'OK' && typeof m[1] === 'string' && this.sentAt.has(m[1])) {
        const id = m[1];
        this.oks.set(id, {
          accepted: m[2] === true,
          message: String(m[3] ?? ''),
          ms: performance.now() - this.sentAt.get(id)!,
        });
        this.sentAt.delete(id);
      }
      for (const f of this.onMessage) f(m);
      this.changed();
    });
    ws.on('close', () => {
      this.closed = true;
      this.changed();
    });
    ws.on('error', () => undefined);
  }

  /** Opens a WebSocket from `localAddress`; rejects when the relay refuses or does not answer. */
  static open(
    url: string,
    localAddress: string,
    timeoutMs = 20_000,
    headers?: Record<string, string>,
  ): Promise<LoadClient> {
    const ws = new WebSocket(url, { localAddress, handshakeTimeout: timeoutMs, headers });
    return new Promise((done, fail) => {
      ws.once('open', () => done(new LoadClient(ws)));
      ws.once('error', fail);
      ws.once('unexpected-response', (_req, res) => {
        ws.terminate();
        fail(new Error(`HTTP ${res.statusCode} from ${localAddress}`));
      });
    });
  }

  /** Answers the challenge for `key`, naming `relayUrl`; resolves with the OK's text. */
  async authenticate(key: Key, relayUrl: string, timeoutMs = 20_000): Promise<{ ok: boolean; message: string }> {
    const challenge =
      this.challenge ?? ((await this.next((m) => m[0] === 'AUTH', 'AUTH challenge', timeoutMs))[1] as string);
    const auth = authEvent(key, relayUrl, challenge);
    this.ws.send(JSON.stringify(['AUTH', auth]));
    const ok = await this.next((m) => m[0] === 'OK' && m[1] === auth.id, 'AUTH OK', timeoutMs);
    return { ok: ok[2] === true, message: String(ok[3]) };
  }

  /** Resolves with the next message that satisfies `test`; fails on close or time-out. */
  next(test: (m: unknown[]) => boolean, what: string, timeoutMs = 20_000): Promise<unknown[]> {
    return new Promise((done, fail) => {
      const timer = setTimeout(() => finish(new Error(`timed out waiting for ${what}`)), timeoutMs);
      const watch = (m: unknown[]) => {
        if (test(m)) finish(undefined, m);
      };
      const closed = () => {
        if (this.closed) finish(new Error(`closed waiting for ${what}`));
      };
      const finish = (error?: Error, m?: unknown[]) => {
        clearTimeout(timer);
        this.onMessage = this.onMessage.filter((f) => f !== watch);
        this.onChange = this.onChange.filter((f) => f !== closed);
        if (error) fail(error);
        else done(m!);
      };
      this.onMessage.push(watch);
      this.onChange.push(closed);
      closed();
    });
  }

  /**
   * Publishes `events` keeping at most `window` unanswered. Resolves once each has its OK, or
   * once the connection closed (the events without an OK then have none in `oks`).
   */
  publish(events: Event[], window: number, timeoutMs = 120_000): Promise<void> {
    let next = 0;
    const sendMore = () => {
      while (!this.closed && next < events.length && this.sentAt.size < window) {
        const e = events[next++];
        this.sentAt.set(e.id, performance.now());
        this.ws.send(JSON.stringify(['EVENT', e]));
      }
    };
    return new Promise((done, fail) => {
      const timer = setTimeout(() => {
        finish();
        fail(new Error(`timed out with ${events.length - this.answered(events)} events unanswered`));
      }, timeoutMs);
      const step = () => {
        if (this.closed || this.answered(events) === events.length) {
          clearTimeout(timer);
          finish();
          done();
        } else {
          sendMore();
        }
      };
      const finish = () => {
        this.onChange = this.onChange.filter((f) => f !== step);
      };
      this.onChange.push(step);
      step();
    });
  }

  private answered(events: Event[]): number {
    let n = 0;
    for (const e of events) if (this.oks.has(e.id)) n++;
    return n;
  }

  /** The ids of the stored events that `filter` selects (the REQ ends at EOSE, then closes). */
  async stored(filter: object, timeoutMs = 30_000): Promise<Set<string>> {
    const sub = `q${Math.random().toString(36).slice(2, 10)}`;
    const ids = new Set<string>();
    const collect = (m: unknown[]) => {
      if (m[0] === 'EVENT' && m[1] === sub) ids.add((m[2] as Event).id);
    };
    this.onMessage.push(collect);
    try {
      this.ws.send(JSON.stringify(['REQ', sub, filter]));
      const end = await this.next((m) => (m[0] === 'EOSE' || m[0] === 'CLOSED') && m[1] === sub, `EOSE of ${sub}`, timeoutMs);
      if (end[0] === 'CLOSED') throw new Error(`REQ refused: ${String(end[2])}`);
      this.ws.send(JSON.stringify(['CLOSE', sub]));
      return ids;
    } finally {
      this.onMessage = this.onMessage.filter((f) => f !== collect);
    }
  }

  close() {
    this.ws.close();
  }

  terminate() {
    this.ws.terminate();
  }

  private changed() {
    for (const f of [...this.onChange]) f();
    for (const w of [...anyChangeWaiters]) w();
  }
}

/** The value below which `q` of the samples lie (nearest rank). */
export function quantile(samples: number[], q: number): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length, Math.max(1, Math.ceil(q * sorted.length))) - 1];
}
