// A bare relay client for protocol tests: raw frames in, parsed messages out, waits by condition.
import WebSocket from 'ws';
import { finalizeEvent, generateSecretKey, getPublicKey, type Event } from 'nostr-tools/pure';

export type Message = unknown[];

export interface Key {
  sk: Uint8Array;
  pk: string;
}

export function newKey(): Key {
  const sk = generateSecretKey();
  return { sk, pk: getPublicKey(sk) };
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

export function sign(
  key: Key,
  kind: number,
  content: string,
  tags: string[][],
  createdAt = nowSeconds(),
): Event {
  return finalizeEvent({ kind, content, tags, created_at: createdAt }, key.sk);
}

export function authEvent(key: Key, relayUrl: string, challenge: string, createdAt?: number) {
  return sign(key, 22242, '', [
    ['relay', relayUrl],
    ['challenge', challenge],
  ], createdAt);
}

export class Client {
  readonly messages: Message[] = [];
  /** The OK messages by event id. */
  readonly oks = new Map<string, Message>();
  closeCode: number | undefined;
  private waiters: (() => void)[] = [];

  private constructor(readonly ws: WebSocket) {
    ws.on('message', (data) => {
      const m = JSON.parse(data.toString()) as Message;
      this.messages.push(m);
      if (m[0] === 'OK') this.oks.set(m[1] as string, m);
      this.wake();
    });
    ws.on('close', (code) => {
      this.closeCode = code;
      this.wake();
    });
  }

  static async open(url: string, headers?: Record<string, string>): Promise<Client> {
    const ws = new WebSocket(url, { headers });
    const client = new Client(ws);
    await new Promise<void>((done, fail) => {
      ws.once('open', () => done());
      ws.once('error', fail);
    });
    return client;
  }

  /** Opens a connection and authenticates `key` with a correct answer to the challenge. */
  static async authed(url: string, key: Key): Promise<Client> {
    const client = await Client.open(url);
    const challenge = await client.challenge();
    const auth = authEvent(key, url, challenge);
    client.send(['AUTH', auth]);
    const ok = await client.ok(auth.id);
    if (ok[2] !== true) throw new Error(`auth refused: ${String(ok[3])}`);
    return client;
  }

  private wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  send(message: unknown) {
    this.ws.send(JSON.stringify(message));
  }

  sendRaw(data: string | Buffer, binary = false) {
    this.ws.send(data, { binary });
  }

  /** Resolves with the first message (from `from` on) that satisfies `test`. */
  async waitFor(test: (m: Message) => boolean, what: string, from = 0, timeoutMs = 10_000): Promise<Message> {
    let found: Message | undefined;
    await this.waitUntil(() => {
      for (; !found && from < this.messages.length; from++) {
        if (test(this.messages[from])) found = this.messages[from];
      }
      return found !== undefined;
    }, what, timeoutMs);
    return found!;
  }

  /** Resolves once `done()` holds, checking it after every message; fails on close or time-out. */
  async waitUntil(done: () => boolean, what: string, timeoutMs = 10_000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (done()) return;
      if (this.closeCode !== undefined) throw new Error(`closed (${this.closeCode}) waiting for ${what}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise<void>((wake) => {
        const timer = setTimeout(wake, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          wake();
        });
      });
    }
  }

  async challenge(): Promise<string> {
    const m = await this.waitFor((m) => m[0] === 'AUTH', 'AUTH challenge');
    return m[1] as string;
  }

  ok(id: string, from = 0): Promise<Message> {
    return this.waitFor((m) => m[0] === 'OK' && m[1] === id, `OK for ${id}`, from);
  }

  /** Sends every event at once and resolves with their OKs once all have come. */
  async publishAll(events: Event[], timeoutMs = 60_000): Promise<Message[]> {
    for (const ev of events) this.send(['EVENT', ev]);
    await this.waitUntil(
      () => this.oks.size >= events.length && events.every((e) => this.oks.has(e.id)),
      `OKs of ${events.length} events`,
      timeoutMs,
    );
    return events.map((e) => this.oks.get(e.id)!);
  }

  /** Stops reading from the socket: what the relay sends piles up in the kernel, then the relay. */
  pause() {
    this.ws.pause();
  }

  resume() {
    this.ws.resume();
  }

  async publish(event: Event): Promise<Message> {
    const from = this.messages.length;
    this.send(['EVENT', event]);
    return this.ok(event.id, from);
  }

  /** Sends a REQ and resolves with the events that came before its EOSE or CLOSED. */
  async req(subId: string, ...filters: object[]): Promise<{ events: Event[]; end: Message }> {
    const from = this.messages.length;
    this.send(['REQ', subId, ...filters]);
    const end = await this.waitFor(
      (m) => (m[0] === 'EOSE' || m[0] === 'CLOSED') && m[1] === subId,
      `EOSE of ${subId}`,
      from,
    );
    const endAt = this.messages.indexOf(end);
    const events = this.messages
      .slice(from, endAt)
      .filter((m) => m[0] === 'EVENT' && m[1] === subId)
      .map((m) => m[2] as Event);
    return { events, end };
  }

  eventsFor(subId: string, from = 0): Event[] {
    return this.messages
      .slice(from)
      .filter((m) => m[0] === 'EVENT' && m[1] === subId)
      .map((m) => m[2] as Event);
  }

  async waitClosed(): Promise<number> {
    await this.waitFor(() => false, 'close').catch(() => undefined);
    if (this.closeCode === undefined) throw new Error('connection did not close');
    return this.closeCode;
  }

  close() {
    this.ws.close();
  }
}
