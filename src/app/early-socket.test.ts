import { describe, expect, it } from 'vitest';
import { EarlySocket, MAX_HELD } from './early-socket';
import type { WebSocketCtor } from '../client/types';

// A socket the test drives: events are fired by hand, as the network would.
class Socket extends EventTarget {
  static made: Socket[] = [];
  readyState = 0;
  sent: string[] = [];
  constructor(readonly url: string) {
    super();
    Socket.made.push(this);
  }
  send(data: string): void {
    this.sent.push(data);
  }
  close(): void {
    this.readyState = 3;
  }
  fire(type: string, data?: string): void {
    if (type === 'open') this.readyState = 1;
    if (type === 'close') this.readyState = 3;
    this.dispatchEvent(
      type === 'message' ? new MessageEvent('message', { data }) : new Event(type),
    );
  }
}
const WS = Socket as unknown as WebSocketCtor;
const URL_A = 'ws://a.test/relay';

function fresh() {
  Socket.made = [];
  const early = EarlySocket.open(WS, URL_A)!;
  return { early, real: Socket.made[0]!, make: early.handingOut(WS) };
}

describe('EarlySocket', () => {
  it('holds what came before the handlers, then delivers it in order, and later events at once', async () => {
    const { real, make } = fresh();
    real.fire('open');
    real.fire('message', '["AUTH","c1"]');
    const socket = new make(URL_A);
    const seen: string[] = [];
    socket.onopen = () => seen.push('open');
    socket.onmessage = (m) => seen.push(String(m.data));
    socket.onclose = () => seen.push('close');
    expect(seen).toEqual([]);
    await Promise.resolve();
    expect(seen).toEqual(['open', '["AUTH","c1"]']);
    real.fire('message', '["OK"]');
    real.fire('close');
    expect(seen).toEqual(['open', '["AUTH","c1"]', '["OK"]', 'close']);
    socket.send('x');
    expect(real.sent).toEqual(['x']);
  });

  it('is handed out once, for its own address; anything else opens a new socket', () => {
    const { real, make } = fresh();
    expect((new make(URL_A) as unknown as { real: Socket }).real).toBe(real);
    new make(URL_A);
    new make('ws://b.test/relay');
    expect(Socket.made.map((s) => s.url)).toEqual([URL_A, URL_A, 'ws://b.test/relay']);
  });

  it('a connection that closed before it was taken is not handed out', () => {
    const { real, make } = fresh();
    real.fire('close');
    const socket = new make(URL_A);
    expect(socket).toBe(Socket.made[1]);
  });

  it('release closes it when nothing took it, and leaves a taken one open', () => {
    const first = fresh();
    first.early.release();
    expect(first.real.readyState).toBe(3);
    const second = fresh();
    new second.make(URL_A);
    second.early.release();
    expect(second.real.readyState).toBe(0);
  });

  it('a relay that floods the start-up loses the early connection; the session opens its own', () => {
    const { real, make } = fresh();
    real.fire('open');
    // The open event is held too: with it, MAX_HELD events in all.
    for (let i = 1; i < MAX_HELD; i++) real.fire('message', `["NOTICE","${i}"]`);
    expect(real.readyState).toBe(1);
    real.fire('message', '["NOTICE","one too many"]');
    expect(real.readyState).toBe(3);
    const socket = new make(URL_A);
    expect(socket).toBe(Socket.made[1]);
  });

  it('a page that cannot open a socket gets none', () => {
    const Throwing = class {
      constructor() {
        throw new SyntaxError('bad address');
      }
    } as unknown as WebSocketCtor;
    expect(EarlySocket.open(Throwing, 'nonsense')).toBeUndefined();
  });
});
