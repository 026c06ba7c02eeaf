// The relay connection opened as the page starts, before the engine exists: the connection's
// handshake and the relay's login challenge then overlap reading the stored history. The engine's
// session takes it over at its first connect; what the socket reported before that waits and is
// delivered in order once the session listens.
import type { WebSocketCtor } from '../client/types';

type Listener = ((event: Event) => void) | null;
const TYPES = ['open', 'message', 'close', 'error'] as const;
/** Events held before the session takes the connection over. */
export const MAX_HELD = 64;

/** A socket whose events wait for their handlers: the part of a WebSocket the session uses. */
class HeldSocket {
  onopen: Listener = null;
  onmessage: Listener = null;
  onclose: Listener = null;
  onerror: Listener = null;
  private held: Event[] = [];
  private adopted = false;

  constructor(readonly real: WebSocket) {
    for (const type of TYPES) real.addEventListener(type, (e) => this.arrive(e));
  }

  get url(): string {
    return this.real.url;
  }
  get readyState(): number {
    return this.real.readyState;
  }
  send(data: string): void {
    this.real.send(data);
  }
  close(code?: number, reason?: string): void {
    this.real.close(code, reason);
  }

  /** From now on events go to the handlers; those held go after the caller's own task. */
  adopt(): void {
    this.adopted = true;
    queueMicrotask(() => this.deliver());
  }

  private arrive(event: Event): void {
    if (this.adopted && this.held.length === 0) this.dispatch(event);
    else if (this.adopted || this.held.length < MAX_HELD) this.held.push(event);
    else {
      // Before login a relay has nothing to say but its challenge; one that floods the start-up
      // loses this connection, and the session opens its own.
      this.held = [];
      this.real.close();
    }
  }

  private deliver(): void {
    while (this.held.length > 0) this.dispatch(this.held.shift()!);
  }

  private dispatch(event: Event): void {
    const handler = this[`on${event.type as (typeof TYPES)[number]}`];
    handler?.call(this, event);
  }
}

/** A connection opened ahead of the engine, for its session to take over. */
export class EarlySocket {
  private socket: HeldSocket | null;

  private constructor(
    readonly url: string,
    socket: HeldSocket,
  ) {
    this.socket = socket;
  }

  /** Opens a connection to `url`; undefined when the page cannot open one now. */
  static open(WS: WebSocketCtor, url: string): EarlySocket | undefined {
    try {
      return new EarlySocket(url, new HeldSocket(new WS(url)));
    } catch {
      return undefined;
    }
  }

  /**
   * A constructor that hands out this connection for its address, once, and opens new ones
   * otherwise: the session's reconnects, or another relay chosen meanwhile.
   */
  handingOut(WS: WebSocketCtor): WebSocketCtor {
    const early = this;
    return function (url: string) {
      const socket = early.socket;
      if (socket && url === early.url && socket.readyState <= 1) {
        early.socket = null;
        socket.adopt();
        return socket as unknown as WebSocket;
      }
      return new WS(url);
    } as unknown as WebSocketCtor;
  }

  /** Closes the connection when nothing took it over. */
  release(): void {
    const socket = this.socket;
    this.socket = null;
    socket?.close();
  }
}
