import { describe, expect, it, vi } from 'vitest';
import { MS_WINDOW } from './dm';
import { decrypt, encrypt } from './nip44';
import {
  conversationKey,
  eventId,
  finalizeEvent,
  generateSecretKey,
  nsecEncode,
  publicKeyOf,
  toHex,
} from './nostr';
import type { NostrEvent } from './types';
import { finalizeEvent as ntFinalize } from 'nostr-tools/pure';
import * as ntNip44 from 'nostr-tools/nip44';
import { ClientEngine } from './engine';
import { type DmChecker, PageChecker } from './dm-checkers';
import { MAX_IDS, MAX_MESSAGES, readHistory, writeHistory } from './history';
import { autoOk, goOnline, makeEngine, RELAY, wire } from '../../tests/client/fake-socket';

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
  // `messages`: how many chat messages the event adds (none unless given).
  const cases: { name: string; ev: (s: Setup) => NostrEvent; applied: boolean; messages?: number }[] = [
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
      applied: false,
    },
    {
      name: 'someone else’s event whose id is not its hash',
      ev: (s) => ({ ...s.fromPeer(hello), created_at: NOW + 1 }),
      applied: false,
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
      name: 'unknown payload type carrying a text',
      ev: (s) => s.fromPeer({ t: 'poke', text: 'hi', ms: NOW * 1000 }),
      applied: true,
    },
    {
      name: 'chat',
      ev: (s) => s.fromPeer({ t: 'chat', text: 'hi', ms: NOW * 1000 }),
      applied: true,
      messages: 1,
    },
    {
      name: 'created_at not an integer',
      ev: (s) => ({ ...s.fromPeer(hello), created_at: '1700000000' }) as unknown as NostrEvent,
      applied: false,
    },
    {
      name: 'created_at fractional, correctly signed',
      ev: (s) => s.fromPeer(hello, { at: NOW + 0.5 }),
      applied: false,
    },
  ];

  it.each(cases)('$name', async ({ ev, applied, messages = 0 }) => {
    const s = setup();
    const { e } = s;
    const event = ev(s);
    e.onDm(event);
    await e.drained();
    expect(e.seen.has(event.id)).toBe(applied);
    expect(Object.keys(e.state.peers).length).toBe(applied ? 1 : 0);
    expect(e.msgs.get(s.peer)?.length ?? 0).toBe(messages);
  });

  it('drops nothing that is not an event and applies an event once', async () => {
    const { e, fromPeer, peer } = setup();
    for (const junk of [null, 5, 'x', [], {}]) e.onDm(junk as unknown as NostrEvent);
    const ev = fromPeer({ t: 'chat', text: 'hi', ms: 1 });
    e.onDm(ev);
    e.onDm(wire(ev));
    await e.drained();
    expect(e.msgs.get(peer)!.length).toBe(1);
  });

  it('a copy that fails to decrypt does not keep a good copy of the same id out', async () => {
    const { e, fromPeer, peer } = setup();
    const ev = fromPeer({ t: 'chat', text: 'hi', ms: 1 });
    e.onDm({ ...ev, content: ev.content.slice(0, -4) + 'AAA=' });
    e.onDm(ev);
    await e.drained();
    expect(e.msgs.get(peer)!.map((m) => m.text)).toEqual(['hi']);
  });
});

describe('apply', () => {
  it('hello and accept set flags, since is the earliest, card fields follow the newest incoming', async () => {
    const { e, peer, fromPeer, fromMe } = setup();
    e.onDm(fromPeer({ ...hello, name: '  新名字 ' }, { at: 100 }));
    e.onDm(fromPeer({ ...hello, name: '旧名字', skills: ['Go'] }, { at: 90 }));
    e.onDm(fromPeer({ t: 'accept', name: '同秒后到', skills: 'none' }, { at: 100 }));
    await e.drained();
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
    await e.drained();
    expect(e.state.peers[peer]).toMatchObject({ name: '同秒后到', outHello: true, since: 80 });
  });

  it('chat times: a number other than 0 (a numeric text too) near created_at, else created_at × 1000', async () => {
    const { e, peer, fromPeer } = setup();
    const sent = NOW * 1000;
    const cases: [unknown, number][] = [
      [sent + 1234, sent + 1234],
      [String(sent - 5678), sent - 5678],
      [sent + MS_WINDOW, sent + MS_WINDOW],
      [sent - MS_WINDOW, sent - MS_WINDOW],
      [sent + MS_WINDOW + 1, sent],
      [sent - MS_WINDOW - 1, sent],
      [1e300, sent],
      [-1e300, sent],
      [1234, sent],
      [Infinity, sent],
      ['1e999', sent],
      ['abc', NOW * 1000],
      [0, NOW * 1000],
      ['', NOW * 1000],
      [undefined, NOW * 1000],
      [null, NOW * 1000],
    ];
    for (const [ms, want] of cases) {
      e.msgs.clear();
      e.onDm(fromPeer({ t: 'chat', text: ' hi ', ms }));
      await e.drained();
      expect(e.msgs.get(peer), String(ms)).toEqual([
        expect.objectContaining({ mine: false, text: 'hi', ts: NOW, ms: want }),
      ]);
    }
  });

  it('a chat whose text is not a text adds no message but records the peer and the event', async () => {
    const { e, peer, fromPeer } = setup();
    const ev = fromPeer({ t: 'chat', text: 5, ms: 1 });
    e.onDm(ev);
    await e.drained();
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
      e.onDm(
        fromPeer({ t: 'chat', text: text === 'long' ? '字'.repeat(2001) : text, ms: NOW * 1000 + ms }),
      );
    }
    await e.drained();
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
      fromMe({ t: 'chat', text: `m${i}`, ms: NOW * 1000 + i }),
    );
    for (const ev of events) socket.deliver(['EVENT', 'dm', ev]);
    socket.deliver(['EOSE', 'dm']);
    expect(e.synced).toBe(false);
    await e.drained();
    expect(e.synced).toBe(true);
    expect(e.msgs.get(peer)!.map((m) => m.text)).toEqual(events.map((_, i) => `m${i}`));
  });

  it('while the replay streams in, nothing renders; its end renders once, a drop at once', async () => {
    vi.useFakeTimers();
    try {
      for (const end of ['EOSE', 'drop'] as const) {
        const { t, e, fromPeer } = setup();
        e.connect();
        const socket = t.sockets.at(-1)!;
        socket.deliver(['AUTH', 'c']);
        const before = t.changes.count;
        socket.deliver(['OK', (socket.of('AUTH')[0]![1] as NostrEvent).id, true, '']);
        expect(e.status).toBe('online');
        socket.deliver(['EVENT', 'dm', fromPeer({ t: 'chat', text: 'old', ms: NOW * 1000 })]);
        await vi.advanceTimersByTimeAsync(100);
        expect(t.changes.count, end).toBe(before);
        if (end === 'drop') {
          socket.drop();
          expect(t.changes.count, end).toBe(before + 1);
          continue;
        }
        socket.deliver(['EOSE', 'dm']);
        await e.drained();
        await vi.advanceTimersByTimeAsync(30);
        expect(t.changes.count, end).toBe(before + 1);
        expect(e.msgs.size).toBe(1);
      }
    } finally {
      vi.useRealTimers();
    }
  });

  it('reports as live only what others send after the replay, with the relationship before it', async () => {
    const { t, e, peer, fromPeer, fromMe } = setup();
    const live: unknown[] = [];
    e.onLive = (m) => live.push({ peer: m.peer, t: m.payload.t, before: m.before });
    const socket = goOnline(t);
    socket.deliver(['EVENT', 'dm', fromMe({ t: 'hello', name: '我', intro: '', skills: [] })]);
    socket.deliver(['EVENT', 'dm', fromPeer({ t: 'chat', text: 'old', ms: NOW * 1000 })]);
    socket.deliver(['EOSE', 'dm']);
    await e.drained();
    expect(e.synced).toBe(true);
    expect(live).toEqual([]);

    socket.deliver(['EVENT', 'dm', fromPeer(hello, { at: NOW + 1 })]);
    socket.deliver(['EVENT', 'dm', fromPeer({ t: 'chat', text: 'new', ms: NOW * 1000 + 1 })]);
    await e.drained();
    // The own copy of a sent message is never news.
    socket.deliver(['EVENT', 'dm', fromMe({ t: 'chat', text: 'mine', ms: NOW * 1000 + 2 })]);
    await e.drained();
    expect(live).toEqual([
      { peer, t: 'hello', before: 'outgoing' },
      { peer, t: 'chat', before: 'friend' },
    ]);
    expect(e.rel(peer)).toBe('friend');
  });

  it('the result does not depend on the order of delivery', async () => {
    const { meSk, fromPeer, fromMe } = setup();
    const events = [
      fromPeer(hello, { at: NOW + 5 }),
      fromMe({ t: 'accept', name: '我', intro: '', skills: [] }, { at: NOW + 7 }),
      fromPeer({ ...hello, name: '改名' }, { at: NOW + 9 }),
      fromMe({ t: 'chat', text: 'a', ms: NOW * 1000 + 1 }),
      fromPeer({ t: 'chat', text: 'b', ms: NOW * 1000 + 2 }),
      fromMe({ t: 'chat', text: 'c', ms: NOW * 1000 + 3 }),
    ];
    const results = [];
    for (const order of [events, [...events].reverse()]) {
      const { e } = makeEngine(meSk);
      for (const ev of order) e.onDm(wire(ev));
      await e.drained();
      results.push({ peers: e.state.peers, msgs: [...e.msgs] });
    }
    expect(results[0]).toEqual(results[1]);
  });

  it('waiting own events of a replaced identity are not applied to the new one', async () => {
    const { e, fromMe } = setup();
    e.onDm(fromMe(hello));
    e.importKey(nsecEncode(generateSecretKey()));
    await e.drained();
    expect(e.state.peers).toEqual({});
    expect(e.seen.size).toBe(0);
  });
});

describe('dm', () => {
  it('resolves after the relay accepted and the message was applied; the relay’s copy adds nothing', async () => {
    const { t, e, peer } = setup();
    const socket = goOnline(t);
    e.state.peers[peer] = { name: '', intro: '', skills: [], outHello: true, inHello: true };
    const ms = Date.now();
    const sending = e.dm(peer, { t: 'chat', text: '你好', ms });
    await Promise.resolve();
    const sent = socket.of('EVENT')[0]![1] as NostrEvent;
    expect(sent.tags).toEqual([['p', peer]]);
    // The relay's live copy may arrive before the OK.
    socket.deliver(['EVENT', 'dm', wire(sent)]);
    socket.deliver(['OK', sent.id, true, '']);
    await sending;
    expect(e.msgs.get(peer)).toEqual([
      { id: sent.id, mine: true, text: '你好', ts: sent.created_at, ms },
    ]);
    socket.deliver(['EVENT', 'dm', wire(sent)]);
    await e.drained();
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

describe('the sender of every event is checked', () => {
  // What a relay operator can do with the profile's own outgoing message: name a stranger F as
  // its author and the profile as its addressee, with a fresh id. The content still decrypts
  // (both ends share the conversation key), so only the signature can tell.
  function reflect(own: NostrEvent, me: string, as: string): NostrEvent {
    const forged = { ...own, pubkey: as, tags: [['p', me]] };
    return { ...forged, id: eventId(forged) };
  }

  it('refuses the own hello and chat reflected as a stranger’s; accepts the stranger’s own', async () => {
    const { t, e, me, meSk, peer, peerSk } = setup();
    const socket = goOnline(t);
    autoOk(socket);
    await e.hello(peer);
    e.state.peers[peer]!.inHello = true;
    await e.chat(peer, '只写给你');
    const [sentHello, sentChat] = socket.of('EVENT').map((m) => m[1] as NostrEvent);
    // A second profile on the same key sees the history fresh: nothing seen, no flags.
    const { e: other } = makeEngine(meSk);
    for (const own of [sentHello!, sentChat!]) {
      const forged = reflect(own, me, peer);
      expect(decrypt(forged.content, other.ck(peer))).toContain('"t"');
      other.onDm(wire(forged));
    }
    await other.drained();
    expect(other.state.peers).toEqual({});
    expect(other.seen.size).toBe(0);

    // The real peer, signing with an independent implementation.
    const ck = ntNip44.v2.utils.getConversationKey(peerSk, me);
    const signed = (payload: object, at: number) =>
      ntFinalize(
        {
          kind: 4444,
          created_at: at,
          tags: [['p', me]],
          content: ntNip44.v2.encrypt(JSON.stringify(payload), ck),
        },
        peerSk,
      );
    other.onDm(wire(signed(hello, NOW)));
    other.onDm(wire(signed({ t: 'chat', text: '真的是我', ms: (NOW + 1) * 1000 }, NOW + 1)));
    await other.drained();
    expect(other.state.peers[peer]).toMatchObject({ inHello: true, name: '小林' });
    expect(other.msgs.get(peer)!.map((m) => [m.mine, m.text])).toEqual([[false, '真的是我']]);
  });
});

describe('the history kept between page loads', () => {
  function memoryStore() {
    const s = { value: null as unknown, writes: 0 };
    return {
      s,
      store: {
        get: () => s.value,
        set: (v: unknown) => {
          s.value = JSON.parse(JSON.stringify(v));
          s.writes++;
        },
      },
    };
  }

  /** A checker that counts what it is given and checks on the page. */
  function countingChecker() {
    const inner = new PageChecker();
    const counted = { jobs: 0 };
    const checker: DmChecker = {
      mode: 'page',
      submit(jobs, done) {
        counted.jobs += jobs.length;
        inner.submit(jobs, done);
      },
    };
    return { checker, counted };
  }

  it('a reload skips every event it applied before, before any check, and keeps its threads', async () => {
    const { meSk, peer, fromPeer, fromMe } = setup();
    const profile = memoryStore();
    profile.s.value = { sk: toHex(meSk), name: '我' };
    const history = memoryStore();
    const events = [
      fromPeer(hello, { at: NOW }),
      fromMe({ t: 'accept', name: '我', intro: '', skills: [] }, { at: NOW + 1 }),
      fromPeer({ t: 'chat', text: '在吗', ms: (NOW + 2) * 1000 }, { at: NOW + 2 }),
      fromMe({ t: 'chat', text: '在', ms: (NOW + 3) * 1000 }, { at: NOW + 3 }),
      fromPeer({ t: 'poke' }, { at: NOW + 4 }),
    ];
    const load = () => {
      const c = countingChecker();
      const e = new ClientEngine({
        store: profile.store,
        history: history.store,
        relay: RELAY,
        checker: c.checker,
      });
      return { e, counted: c.counted };
    };

    const first = load();
    for (const ev of events) first.e.onDm(wire(ev));
    await first.e.drained();
    first.e.save();
    expect(first.counted.jobs).toBe(events.length);

    const second = load();
    expect(second.e.rel(peer)).toBe('friend');
    expect(second.e.thread(peer).map((m) => m.text)).toEqual(['在吗', '在']);
    for (const ev of events) second.e.onDm(wire(ev));
    await second.e.drained();
    expect(second.counted.jobs).toBe(0);
    expect(second.e.thread(peer).length).toBe(2);

    // Another key's profile on the same storage takes nothing from it.
    profile.s.value = { sk: toHex(generateSecretKey()) };
    const third = load();
    expect(third.e.seen.size).toBe(0);
    expect(third.e.msgs.size).toBe(0);
  });

  it('a stored history is read with its bounds and its shape checked', () => {
    const pk = publicKeyOf(generateSecretKey());
    const peer = 'a'.repeat(64);
    const good = { id: 'b'.repeat(64), mine: false, text: ' hi ', ts: 1, ms: 1000 };
    const h = readHistory(
      {
        pk,
        ids: ['c'.repeat(64), 'not an id', 5],
        msgs: {
          [peer]: [good, { ...good, id: 'd'.repeat(64), ms: 'x' }, { ...good, id: 'e'.repeat(64), ms: 500 }],
          [pk]: [{ ...good, id: 'f'.repeat(64) }],
          notakey: [good],
        },
      },
      pk,
    );
    expect([...h.seen].sort()).toEqual(['b'.repeat(64), 'c'.repeat(64), 'e'.repeat(64)]);
    expect(h.msgs.get(peer)!.map((m) => [m.ms, m.text])).toEqual([
      [500, ' hi '],
      [1000, ' hi '],
    ]);
    const long = readHistory({ pk, ids: [], msgs: { [peer]: [{ ...good, text: '字'.repeat(2001) }] } }, pk);
    expect(long.msgs.get(peer)![0]!.text).toBe('字'.repeat(2000));
    expect(readHistory({ pk: 'x', ids: ['c'.repeat(64)] }, pk).seen.size).toBe(0);
    // Whole records damaged: none stops the page from starting, and none yields a thread.
    const junks = [
      ...[null, 5, 'x', [], { pk, msgs: [] }],
      ...[{ pk }, { pk, msgs: null }, { pk, ids: {}, msgs: {} }, { pk, msgs: { [peer]: {} } }],
    ];
    for (const junk of junks) {
      expect(readHistory(junk, pk).msgs.size, JSON.stringify(junk)).toBe(0);
    }

    // Damaged items beside a good one: each is left out, and the good one stays.
    const other = '9'.repeat(64);
    const damaged: [string, Record<string, unknown[]>][] = [
      ['a null item', { [peer]: [good, null] }],
      ['an id in upper case', { [peer]: [good, { ...good, id: 'D'.repeat(64) }] }],
      ['an id of 63 digits', { [peer]: [good, { ...good, id: 'd'.repeat(63) }] }],
      ['an id in a list', { [peer]: [good, { ...good, id: ['d'.repeat(64)] }] }],
      ['mine as a text', { [peer]: [good, { ...good, id: 'd'.repeat(64), mine: 'false' }] }],
      ['ts fractional', { [peer]: [good, { ...good, id: 'd'.repeat(64), ts: 1.5 }] }],
      ['ts as a text', { [peer]: [good, { ...good, id: 'd'.repeat(64), ts: '1' }] }],
      ['text not a text', { [peer]: [good, { ...good, id: 'd'.repeat(64), text: 5 }] }],
      ['ms infinite', { [peer]: [good, { ...good, id: 'd'.repeat(64), ms: Infinity }] }],
      ['a message stored twice', { [peer]: [good, good] }],
      ['a message stored again in another thread', { [peer]: [good], [other]: [good] }],
    ];
    for (const [name, msgs] of damaged) {
      const got = readHistory({ pk, ids: [], msgs }, pk);
      expect([...got.msgs.keys()], name).toEqual([peer]);
      expect(got.msgs.get(peer)!, name).toEqual([good]);
      expect([...got.seen], name).toEqual([good.id]);
    }

    // Reading keeps the first MAX_MESSAGES messages over all threads, and the newest ids.
    const hexId = (n: number) => n.toString(16).padStart(64, '0');
    const over = readHistory(
      {
        pk,
        ids: Array.from({ length: MAX_IDS + 1 }, (_, i) => hexId(i)),
        msgs: {
          [peer]: Array.from({ length: 5000 }, (_, i) => ({ ...good, id: hexId(100_000 + i), ms: i })),
          [other]: Array.from({ length: MAX_MESSAGES - 4999 }, (_, i) => ({ ...good, id: hexId(200_000 + i), ms: i })),
        },
      },
      pk,
    );
    expect(over.msgs.get(peer)!.length + over.msgs.get(other)!.length).toBe(MAX_MESSAGES);
    expect(over.msgs.get(other)!.at(-1)!.id).toBe(hexId(200_000 + MAX_MESSAGES - 5001));
    expect(over.seen.has(hexId(0))).toBe(false);
    expect(over.seen.has(hexId(1))).toBe(true);
    expect(over.seen.size).toBe(MAX_IDS + MAX_MESSAGES);

    // Past the bound the oldest messages go, and their ids with them, so a replay restores them.
    const many = Array.from({ length: MAX_MESSAGES + 3 }, (_, i) => ({
      ...good,
      id: i.toString(16).padStart(64, '0'),
      ms: i,
    }));
    const stored = writeHistory(pk, {
      seen: new Set(['c'.repeat(64), ...many.map((m) => m.id)]),
      msgs: new Map([[peer, many]]),
    });
    expect(stored.msgs[peer]!.length).toBe(MAX_MESSAGES);
    expect(stored.msgs[peer]![0]!.ms).toBe(3);
    expect(stored.ids).toEqual(['c'.repeat(64)]);

    // Equal times at the cut, over two threads: the first of them in thread order fill the room
    // the newer ones leave, and not one more.
    const at = (base: number, ms: number[]) => ms.map((t, i) => ({ ...good, id: hexId(base + i), ms: t }));
    const newer = (n: number, from: number) => Array.from({ length: n }, (_, i) => from + i);
    const tied = writeHistory(pk, {
      seen: new Set(),
      msgs: new Map([
        [peer, at(300_000, [50, 50, 50, ...newer(3997, 1000)])],
        [other, at(400_000, [50, 50, ...newer(4001, 10_000)])],
      ]),
    });
    expect(tied.msgs[peer]!.length).toBe(3999);
    expect(tied.msgs[peer]!.slice(0, 2).map((m) => m.id)).toEqual([hexId(300_000), hexId(300_001)]);
    expect(tied.msgs[other]!.length).toBe(4001);
    expect(tied.msgs[other]![0]!.ms).toBe(10_000);
  });
});
