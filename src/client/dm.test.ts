import { describe, expect, it } from 'vitest';
import { drained } from './dm';
import { encrypt } from './nip44';
import {
  conversationKey,
  finalizeEvent,
  generateSecretKey,
  nsecEncode,
  publicKeyOf,
} from './nostr';
import type { NostrEvent } from './types';
import { goOnline, makeEngine, wire } from '../../tests/client/fake-socket';

const NOW = 1_700_000_000;

interface Opts {
  to?: string;
  tags?: string[][];
  at?: number;
  kind?: number;
  key?: Uint8Array;
}

/** An event signed by `sk`, its content `text` encrypted between `sk` and the addressee. */
function event(sk: Uint8Array, text: string, o: Opts & { to: string }): NostrEvent {
  const key = o.key ?? conversationKey(sk, o.to);
  return wire(
    finalizeEvent(
      {
        kind: o.kind ?? 4444,
        content: encrypt(text, key),
        tags: o.tags ?? [['p', o.to]],
        created_at: o.at ?? NOW,
      },
      sk,
    ),
  );
}

function setup() {
  const meSk = generateSecretKey();
  const t = makeEngine(meSk);
  const peerSk = generateSecretKey();
  const peer = publicKeyOf(peerSk);
  const me = t.e.pk;
  const fromPeer = (payload: unknown, o: Opts = {}) =>
    event(peerSk, typeof payload === 'string' ? payload : JSON.stringify(payload), {
      to: me,
      ...o,
    });
  const fromMe = (payload: unknown, o: Opts = {}) =>
    event(meSk, typeof payload === 'string' ? payload : JSON.stringify(payload), {
      to: peer,
      ...o,
    });
  return { t, e: t.e, meSk, me, peerSk, peer, fromPeer, fromMe };
}

type Setup = ReturnType<typeof setup>;

const hello = { t: 'hello', name: '小林', intro: '写编译器', skills: ['Rust'] };

describe('onDm acceptance', () => {
  const other = publicKeyOf(generateSecretKey());
  const brokenSig = (ev: NostrEvent) => ({
    ...ev,
    sig: ev.sig.replace(/^./, (c) => (c === '0' ? '1' : '0')),
  });
  const cases: { name: string; ev: (s: Setup) => NostrEvent; applied: boolean }[] = [
    { name: 'hello addressed to me', ev: (s) => s.fromPeer(hello), applied: true },
    {
      name: 'first p tag is me, second someone else',
      ev: (s) =>
        s.fromPeer(hello, {
          tags: [
            ['e', 'x'],
            ['p', s.me],
            ['p', other],
          ],
        }),
      applied: true,
    },
    {
      name: 'first p tag is someone else, second me',
      ev: (s) =>
        s.fromPeer(hello, {
          tags: [
            ['p', other],
            ['p', s.me],
          ],
        }),
      applied: false,
    },
    { name: 'no p tag', ev: (s) => s.fromPeer(hello, { tags: [] }), applied: false },
    { name: 'another kind', ev: (s) => s.fromPeer(hello, { kind: 4 }), applied: false },
    {
      name: 'own event to myself',
      ev: (s) => event(s.meSk, JSON.stringify(hello), { to: s.me }),
      applied: false,
    },
    { name: 'own event, good signature', ev: (s) => s.fromMe(hello), applied: true },
    { name: 'own event, broken signature', ev: (s) => brokenSig(s.fromMe(hello)), applied: false },
    {
      name: 'someone else’s event, broken signature, good encryption',
      ev: (s) => brokenSig(s.fromPeer(hello)),
      applied: true,
    },
    {
      name: 'encrypted under a third party’s key',
      ev: (s) => s.fromPeer(hello, { key: conversationKey(s.peerSk, other) }),
      applied: false,
    },
    {
      name: 'upper-case addressee in my own event',
      ev: (s) => s.fromMe(hello, { tags: [['p', s.peer.toUpperCase()]] }),
      applied: false,
    },
    { name: 'payload not JSON', ev: (s) => s.fromPeer('hello there'), applied: false },
    { name: 'payload null', ev: (s) => s.fromPeer('null'), applied: false },
    { name: 'payload number', ev: (s) => s.fromPeer('42'), applied: false },
    { name: 'payload text', ev: (s) => s.fromPeer('"hello"'), applied: false },
    { name: 'payload boolean', ev: (s) => s.fromPeer('true'), applied: false },
    { name: 'payload list', ev: (s) => s.fromPeer('[]'), applied: true },
    { name: 'unknown payload type', ev: (s) => s.fromPeer({ t: 'poke', x: 1 }), applied: true },
    {
      name: 'created_at not an integer',
      ev: (s) => ({ ...s.fromPeer(hello), created_at: '1700000000' }) as unknown as NostrEvent,
      applied: false,
    },
  ];

  it.each(cases)('$name', async ({ ev, applied }) => {
    const s = setup();
    const { e } = s;
    const event = ev(s);
    e.onDm(event);
    await drained(e);
    expect(e.seen.has(event.id)).toBe(applied);
    expect(Object.keys(e.state.peers).length).toBe(applied ? 1 : 0);
  });

  it('drops nothing that is not an event and applies an event once', async () => {
    const { e, fromPeer, peer } = setup();
    for (const junk of [null, 5, 'x', [], {}]) e.onDm(junk as unknown as NostrEvent);
    const ev = fromPeer({ t: 'chat', text: 'hi', ms: 1 });
    e.onDm(ev);
    e.onDm(wire(ev));
    await drained(e);
    expect(e.msgs.get(peer)!.length).toBe(1);
  });

  it('a copy that fails to decrypt does not keep a good copy of the same id out', async () => {
    const { e, fromPeer, peer } = setup();
    const ev = fromPeer({ t: 'chat', text: 'hi', ms: 1 });
    e.onDm({ ...ev, content: ev.content.slice(0, -4) + 'AAA=' });
    e.onDm(ev);
    await drained(e);
    expect(e.msgs.get(peer)!.map((m) => m.text)).toEqual(['hi']);
  });
});

describe('apply', () => {
  it('hello and accept set flags, since is the earliest, card fields follow the newest incoming', async () => {
    const { e, peer, fromPeer, fromMe } = setup();
    e.onDm(fromPeer({ ...hello, name: '  新名字 ' }, { at: 100 }));
    e.onDm(fromPeer({ ...hello, name: '旧名字', skills: ['Go'] }, { at: 90 }));
    e.onDm(fromPeer({ t: 'accept', name: '同秒后到', skills: 'none' }, { at: 100 }));
    await drained(e);
    expect(e.state.peers[peer]).toEqual({
      name: '同秒后到',
      intro: '',
      skills: [],
      inHello: true,
      inAccept: true,
      since: 90,
      at: 100,
    });
    e.onDm(fromMe({ t: 'hello', name: '我', intro: '', skills: [] }, { at: 80 }));
    await drained(e);
    expect(e.state.peers[peer]).toMatchObject({ name: '同秒后到', outHello: true, since: 80 });
  });

  it('chat times: a number other than 0, a numeric text, otherwise created_at × 1000', async () => {
    const { e, peer, fromPeer } = setup();
    const cases: [unknown, number][] = [
      [1234, 1234],
      ['5678', 5678],
      ['abc', NOW * 1000],
      [0, NOW * 1000],
      ['', NOW * 1000],
      [undefined, NOW * 1000],
      [null, NOW * 1000],
    ];
    for (const [ms, want] of cases) {
      e.msgs.clear();
      e.onDm(fromPeer({ t: 'chat', text: ' hi ', ms }));
      await drained(e);
      expect(e.msgs.get(peer), String(ms)).toEqual([
        expect.objectContaining({ mine: false, text: 'hi', ts: NOW, ms: want }),
      ]);
    }
  });

  it('a chat whose text is not a text adds no message but records the peer and the event', async () => {
    const { e, peer, fromPeer } = setup();
    const ev = fromPeer({ t: 'chat', text: 5, ms: 1 });
    e.onDm(ev);
    await drained(e);
    expect(e.msgs.has(peer)).toBe(false);
    expect(e.state.peers[peer]).toEqual({ name: '', intro: '', skills: [] });
    expect(e.seen.has(ev.id)).toBe(true);
  });

  it('threads are sorted by ms; equal times keep the order of applying; text clamped to 2000', async () => {
    const { e, peer, fromPeer } = setup();
    for (const [text, ms] of [
      ['c', 30],
      ['a', 10],
      ['b1', 20],
      ['b2', 20],
      ['long', 40],
    ] as const) {
      e.onDm(fromPeer({ t: 'chat', text: text === 'long' ? '字'.repeat(2001) : text, ms }));
    }
    await drained(e);
    const thread = e.msgs.get(peer)!;
    expect(thread.slice(0, 4).map((m) => m.text)).toEqual(['a', 'b1', 'b2', 'c']);
    expect([...thread[4]!.text].length).toBe(2000);
  });
});

describe('events from the relay', () => {
  it('are applied in the background; synced waits for them', async () => {
    const { t, e, peer, fromMe } = setup();
    const socket = goOnline(t);
    const events = Array.from({ length: 30 }, (_, i) =>
      fromMe({ t: 'chat', text: `m${i}`, ms: 1000 + i }),
    );
    for (const ev of events) socket.deliver(['EVENT', 'dm', ev]);
    socket.deliver(['EOSE', 'dm']);
    expect(e.synced).toBe(false);
    await drained(e);
    expect(e.synced).toBe(true);
    expect(e.msgs.get(peer)!.map((m) => m.text)).toEqual(events.map((_, i) => `m${i}`));
  });

  it('the result does not depend on the order of delivery', async () => {
    const { meSk, fromPeer, fromMe } = setup();
    const events = [
      fromPeer(hello, { at: NOW + 5 }),
      fromMe({ t: 'accept', name: '我', intro: '', skills: [] }, { at: NOW + 7 }),
      fromPeer({ ...hello, name: '改名' }, { at: NOW + 9 }),
      fromMe({ t: 'chat', text: 'a', ms: 1 }),
      fromPeer({ t: 'chat', text: 'b', ms: 2 }),
      fromMe({ t: 'chat', text: 'c', ms: 3 }),
    ];
    const results = [];
    for (const order of [events, [...events].reverse()]) {
      const { e } = makeEngine(meSk);
      for (const ev of order) e.onDm(wire(ev));
      await drained(e);
      results.push({ peers: e.state.peers, msgs: [...e.msgs] });
    }
    expect(results[0]).toEqual(results[1]);
  });

  it('waiting own events of a replaced identity are not applied to the new one', async () => {
    const { e, fromMe } = setup();
    e.onDm(fromMe(hello));
    e.importKey(nsecEncode(generateSecretKey()));
    await drained(e);
    expect(e.state.peers).toEqual({});
    expect(e.seen.size).toBe(0);
  });
});

describe('dm', () => {
  it('resolves after the relay accepted and the message was applied; the relay’s copy adds nothing', async () => {
    const { t, e, peer } = setup();
    const socket = goOnline(t);
    e.state.peers[peer] = { name: '', intro: '', skills: [], outHello: true, inHello: true };
    const sending = e.dm(peer, { t: 'chat', text: '你好', ms: 42 });
    await Promise.resolve();
    const sent = socket.of('EVENT')[0]![1] as NostrEvent;
    expect(sent.tags).toEqual([['p', peer]]);
    // The relay's live copy may arrive before the OK.
    socket.deliver(['EVENT', 'dm', wire(sent)]);
    socket.deliver(['OK', sent.id, true, '']);
    await sending;
    expect(e.msgs.get(peer)).toEqual([
      { id: sent.id, mine: true, text: '你好', ts: sent.created_at, ms: 42 },
    ]);
    socket.deliver(['EVENT', 'dm', wire(sent)]);
    await drained(e);
    expect(e.msgs.get(peer)!.length).toBe(1);
  });

  it('applies nothing when publishing fails or the peer key is no curve point', async () => {
    const { t, e, peer } = setup();
    const socket = goOnline(t);
    const refused = e.dm(peer, { t: 'chat', text: 'x', ms: 1 });
    await Promise.resolve();
    socket.deliver(['OK', (socket.of('EVENT')[0]![1] as NostrEvent).id, false, 'blocked: spam']);
    await expect(refused).rejects.toThrow('blocked: spam');
    // x = 5 is not on secp256k1 (5³ + 7 = 132 is no square mod p).
    await expect(e.dm('0'.repeat(63) + '5', { t: 'chat', text: 'x', ms: 1 })).rejects.toThrow();
    expect(e.state.peers).toEqual({});
    expect(e.msgs.size).toBe(0);
  });
});
