import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Negentropy, NegentropyStorage } from '@nostr-dev-kit/sync';
import { sha256 } from '@noble/hashes/sha2.js';
import type { EventPlace } from './history';
import type { NegItem } from './negentropy';
import { fromHex, generateSecretKey, publicKeyOf, toHex } from './nostr';
import { RelaySession } from './session';
import { ANSWER_TIMEOUT_MS, surelyLacking } from './sync';
import type { NostrEvent } from './types';
import { fakeWs, RELAY, type FakeSocket } from '../../tests/client/fake-socket';

const id = (s: string) => toHex(sha256(new TextEncoder().encode(s)));
const item = (at: number, name: string): NegItem => ({ at, id: fromHex(id(name)) });

describe('stored ids the relay surely lacks', () => {
  const items = [item(10, 'a'), item(20, 'b'), item(30, 'c'), item(40, 'd')];
  const have = (...names: string[]) => new Set(names.map(id));
  it.each([
    // The relay's window is not full: it has everything it holds, so every gap is real.
    ['window not full', have('a', 'c'), 0, 10, ['a', 'c']],
    // Full: 'a' is older than every shared item and may sit past the window's end.
    ['window full, old one doubtful', have('a', 'c'), 3, 5, ['c']],
    ['window full, nothing shared', have('a', 'b', 'c', 'd'), 5, 5, []],
    ['nothing lacking', have(), 5, 5, []],
  ] as const)('%s', (_, lacking, needCount, limit, expected) => {
    expect(surelyLacking(items, lacking, needCount, limit).sort()).toEqual(
      expected.map(id).sort(),
    );
  });
});

// The relay played by the independent responder over the events it stores.
async function responderOver(events: [number, string][]): Promise<Negentropy> {
  const storage = new NegentropyStorage();
  for (const [at, hex] of events) storage.insert(at, hex);
  storage.seal();
  return new Negentropy(storage, 0);
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('a login with a stored history', () => {
  const sk = generateSecretKey();
  const me = publicKeyOf(sk);
  const peer = publicKeyOf(generateSecretKey());
  // Stored: three from the peer, two own.
  const stored: [string, EventPlace][] = [
    [id('in1'), [100, peer, 0]],
    [id('in2'), [200, peer, 0]],
    [id('in3'), [300, peer, 0]],
    [id('out1'), [150, peer, 1]],
    [id('out2'), [250, peer, 1]],
  ];
  const ownEvent = { id: id('out2'), kind: 4444 } as NostrEvent;

  function login() {
    const { WS, sockets } = fakeWs();
    const received: string[] = [];
    let synced = 0;
    const session = new RelaySession({
      url: () => RELAY,
      WS: () => WS,
      me: () => me,
      sign: () => ({ id: 'a'.repeat(64) }) as NostrEvent,
      notify: () => {},
      onDm: (event) => received.push(event.id),
      applied: () => false,
      whenDrained: (then) => then(),
      synced: () => synced++,
      places: () => new Map(stored),
      ownEvent: (wanted) => (wanted === ownEvent.id ? ownEvent : null),
    });
    session.connect();
    const socket = sockets[0]!;
    socket.deliver(['AUTH', 'c']);
    socket.deliver(['OK', 'a'.repeat(64), true, '']);
    return { session, socket, received, synced: () => synced };
  }

  // Answers every NEG-OPEN and NEG-MSG sent so far from the relay's events, for each filter.
  async function relayAnswers(socket: FakeSocket, relay: Record<string, [number, string][]>) {
    const peers = new Map<string, Negentropy>();
    let answered = 0;
    for (;;) {
      const neg = socket.sent.filter((m) => m[0] === 'NEG-OPEN' || m[0] === 'NEG-MSG');
      if (answered === neg.length) return;
      for (const m of neg.slice(answered)) {
        const sub = m[1] as string;
        if (m[0] === 'NEG-OPEN') {
          const f = m[2] as Record<string, unknown>;
          const key = f.authors && f['#p'] ? 'from' : f.authors ? 'own' : 'in';
          peers.set(sub, await responderOver(relay[key] ?? []));
        }
        const answer = await peers.get(sub)!.reconcile(fromHex(m.at(-1) as string));
        socket.deliver(['NEG-MSG', sub, toHex(answer.nextMessage!)]);
      }
      answered = neg.length;
    }
  }

  it('opens "dm" for live events only, reconciles, fetches what it lacks and gives back its own', async () => {
    const { socket, received, synced } = login();
    expect(socket.of('REQ')[0]).toEqual([
      'REQ',
      'dm',
      { kinds: [4444], '#p': [me], limit: 0 },
      { kinds: [4444], authors: [me], limit: 0 },
    ]);
    socket.deliver(['EOSE', 'dm']);
    const opens = socket.of('NEG-OPEN');
    expect(opens.map((m) => m[2])).toEqual([
      { kinds: [4444], '#p': [me], limit: 2000 },
      { kinds: [4444], authors: [me], limit: 2000 },
    ]);
    // The relay lost own message out2 and has two new ones, one each way.
    const fresh = [id('in4'), id('out3')];
    await relayAnswers(socket, {
      in: [[100, id('in1')], [200, id('in2')], [300, id('in3')], [400, fresh[0]!]],
      own: [[150, id('out1')], [450, fresh[1]!]],
    });
    expect(socket.of('NEG-CLOSE').length).toBe(2);
    expect(socket.of('EVENT')).toEqual([['EVENT', ownEvent]]);
    const fetch = socket.of('REQ').at(-1)!;
    expect(fetch[1]).toBe('dmn');
    expect((fetch[2] as { ids: string[] }).ids.sort()).toEqual([...fresh].sort());
    expect(synced()).toBe(0);
    for (const f of fresh) socket.deliver(['EVENT', 'dmn', { id: f }]);
    socket.deliver(['EOSE', 'dmn']);
    expect(received.sort()).toEqual([...fresh].sort());
    expect(socket.of('CLOSE')).toEqual([['CLOSE', 'dmn']]);
    expect(synced()).toBe(1);
    // No replay followed.
    expect(socket.of('REQ').filter((m) => m[1] === 'dm').length).toBe(1);
  });

  it('fetches the ids it lacks 200 to a request, one request at a time', async () => {
    const { socket, synced } = login();
    socket.deliver(['EOSE', 'dm']);
    const many: [number, string][] = Array.from({ length: 450 }, (_, i) => [1000 + i, id(`n${i}`)]);
    const storedIn = stored.filter((s) => s[1][2] === 0).map((s): [number, string] => [s[1][0], s[0]]);
    await relayAnswers(socket, { in: [...storedIn, ...many] });
    const asked: string[] = [];
    for (const size of [200, 200, 50]) {
      const req = socket.of('REQ').at(-1)!;
      expect(req[1]).toBe('dmn');
      const ids = (req[2] as { ids: string[] }).ids;
      expect(ids.length).toBe(size);
      asked.push(...ids);
      socket.deliver(['EOSE', 'dmn']);
    }
    expect(asked.sort()).toEqual(many.map((m) => m[1]).sort());
    expect(synced()).toBe(1);
  });

  const replayFilters = [
    { kinds: [4444], '#p': [me], limit: 2000 },
    { kinds: [4444], authors: [me], limit: 2000 },
  ];
  const first = (s: FakeSocket) => s.of('NEG-OPEN')[0]![1];
  // With the reconciliations the client still closes: one the relay ended needs none.
  it.each([
    ['a NEG-ERR', (s: FakeSocket) => s.deliver(['NEG-ERR', first(s), 'blocked: no']), 1],
    ['a notice of an unknown message', (s: FakeSocket) => s.deliver(['NOTICE', 'invalid: ?']), 2],
    ['a message that is not hex', (s: FakeSocket) => s.deliver(['NEG-MSG', first(s), 'zz']), 2],
    ['another protocol version', (s: FakeSocket) => s.deliver(['NEG-MSG', first(s), '62']), 2],
    ['silence', () => vi.advanceTimersByTime(ANSWER_TIMEOUT_MS), 2],
  ] as const)('%s replays as without a stored history', async (_, trouble, closes) => {
    const { socket, synced } = login();
    socket.deliver(['EOSE', 'dm']);
    await trouble(socket);
    const req = socket.of('REQ').at(-1)!;
    expect(req).toEqual(['REQ', 'dm', ...replayFilters]);
    expect(socket.of('NEG-CLOSE').length).toBe(closes);
    expect(synced()).toBe(0);
    socket.deliver(['EOSE', 'dm']);
    expect(synced()).toBe(1);
  });

  it('a refusal before the live subscription answered waits for its EOSE before replaying', () => {
    const { socket, synced } = login();
    socket.deliver(['NOTICE', 'invalid: unknown']);
    expect(socket.of('REQ').length).toBe(1);
    // This EOSE is the live subscription's: it must not end the replay.
    socket.deliver(['EOSE', 'dm']);
    expect(socket.of('REQ').at(-1)).toEqual(['REQ', 'dm', ...replayFilters]);
    expect(synced()).toBe(0);
    socket.deliver(['EOSE', 'dm']);
    expect(synced()).toBe(1);
  });

  it('a relay refusing a fetch gets the replay, and the same connection does not reconcile again', async () => {
    const { socket, synced } = login();
    socket.deliver(['EOSE', 'dm']);
    await relayAnswers(socket, { in: [[900, id('new')]] });
    expect(socket.of('REQ').at(-1)![1]).toBe('dmn');
    socket.deliver(['CLOSED', 'dmn', 'rate-limited: slow down']);
    expect(socket.of('REQ').at(-1)).toEqual(['REQ', 'dm', ...replayFilters]);
    socket.deliver(['EOSE', 'dm']);
    expect(synced()).toBe(1);
    // The relay ends "dm" later: asked again by replay, not by reconciling.
    const opens = socket.of('NEG-OPEN').length;
    socket.deliver(['CLOSED', 'dm', 'error: busy']);
    vi.advanceTimersByTime(1000);
    expect(socket.of('REQ').at(-1)).toEqual(['REQ', 'dm', ...replayFilters]);
    expect(socket.of('NEG-OPEN').length).toBe(opens);
  });
});
