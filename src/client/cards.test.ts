import { afterEach, describe, expect, it, vi } from 'vitest';
import { generateSecretKey, publicKeyOf, verifyEvent } from './nostr';
import type { NostrEvent, WebSocketCtor } from './types';
import { ClientEngine } from './engine';
import { lookUpCard, SEARCH_MAX_BYTES } from './cards';
import { autoOk, cardEvent, goOnline, makeEngine, wire } from '../../tests/client/fake-socket';

afterEach(() => {
  vi.useRealTimers();
});

describe('toCard', () => {
  const sk = generateSecretKey();
  const at = 1_700_000_123;
  const cases: { name: string; ev: () => unknown; want: unknown }[] = [
    {
      name: 'a card',
      ev: () =>
        cardEvent(
          sk,
          ' 做分布式 ',
          [
            ['d', 'card'],
            ['name', ' 阿青 '],
            ['t', 'Go'],
            ['t', 'Rust'],
          ],
          at,
        ),
      want: { pk: publicKeyOf(sk), name: '阿青', intro: '做分布式', skills: ['Go', 'Rust'], at },
    },
    {
      name: 'duplicate and blank tags go, first name tag wins, d not examined',
      ev: () =>
        cardEvent(
          sk,
          'x',
          [
            ['name', '甲'],
            ['name', '乙'],
            ['t', 'P2P'],
            ['t', 'P2P'],
            ['t', ' '],
            ['t', '独立游戏'],
          ],
          at,
        ),
      want: { pk: publicKeyOf(sk), name: '甲', intro: 'x', skills: ['P2P', '独立游戏'], at },
    },
    {
      name: 'content of spaces gives an empty intro, no name tag an empty name',
      ev: () => cardEvent(sk, '   ', [['d', 'card']], at),
      want: { pk: publicKeyOf(sk), name: '', intro: '', skills: [], at },
    },
    {
      name: 'empty content',
      ev: () =>
        cardEvent(sk, '', [
          ['d', 'card'],
          ['name', 'a'],
        ]),
      want: null,
    },
    {
      name: 'deleted tag of any value',
      ev: () => cardEvent(sk, 'x', [['deleted', '0']]),
      want: null,
    },
    {
      name: 'withdrawal',
      ev: () =>
        cardEvent(sk, '', [
          ['d', 'card'],
          ['name', 'a'],
          ['deleted', '1'],
        ]),
      want: null,
    },
    {
      name: 'broken signature',
      ev: () => ({ ...cardEvent(sk, 'x', []), sig: 'f'.repeat(128) }),
      want: null,
    },
    {
      name: 'changed content',
      ev: () => ({ ...cardEvent(sk, 'x', []), content: 'y' }),
      want: null,
    },
    {
      name: 'another kind',
      ev: () => ({ ...cardEvent(sk, 'x', []), kind: 30000 }),
      want: null,
    },
    { name: 'not an event', ev: () => 'card', want: null },
  ];

  it.each(cases)('$name', ({ ev, want }) => {
    expect(ClientEngine.toCard(ev() as NostrEvent)).toEqual(want);
  });
});

describe('publishCard', () => {
  function online() {
    const t = makeEngine();
    const socket = goOnline(t);
    autoOk(socket);
    t.e.setProfile({ name: '阿青', intro: '写 Rust', skills: ['Rust', 'WebAssembly'] });
    const events = () => socket.of('EVENT').map((m) => m[1] as NostrEvent);
    return { ...t, socket, events };
  }

  it('publishes the card, then a withdrawal, each a second past the last accepted one', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_700_000_000_500);
    const t = online();
    await t.e.publishCard();
    await t.e.publishCard(false);
    const [card, gone] = t.events();
    expect(card).toMatchObject({
      kind: 31000,
      content: '写 Rust',
      created_at: 1_700_000_000,
      tags: [
        ['d', 'card'],
        ['name', '阿青'],
        ['t', 'Rust'],
        ['t', 'WebAssembly'],
      ],
    });
    expect(gone).toMatchObject({
      kind: 31000,
      content: '',
      created_at: 1_700_000_001,
      tags: [
        ['d', 'card'],
        ['name', '阿青'],
        ['deleted', '1'],
      ],
    });
    expect(ClientEngine.toCard(wire(gone!))).toBeNull();
    expect(t.e.state).toMatchObject({ cardAt: 1_700_000_001, published: false });
    expect(t.stored.value).toMatchObject({ cardAt: 1_700_000_001, published: false });

    // The device clock goes back an hour.
    vi.setSystemTime(1_700_000_000_500 - 3_600_000);
    await t.e.publishCard();
    expect(t.events()[2]!.created_at).toBe(1_700_000_002);
    expect(t.e.state).toMatchObject({ cardAt: 1_700_000_002, published: true });

    // Much later the clock wins.
    vi.setSystemTime(1_800_000_000_000);
    await t.e.publishCard();
    expect(t.events()[3]!.created_at).toBe(1_800_000_000);
  });

  it('a refused card changes neither cardAt nor published', async () => {
    const t = makeEngine();
    const socket = goOnline(t);
    autoOk(socket, 'blocked: no');
    await expect(t.e.publishCard()).rejects.toThrow('blocked: no');
    expect(t.e.state.cardAt).toBeUndefined();
    expect(t.e.state.published).toBeUndefined();
  });
});

describe('search and fetchCard', () => {
  it.each([
    ['no text', undefined, undefined],
    ['spaces', ' \u3000\t', undefined],
    ['trimmed', '  独立游戏 ', '独立游戏'],
    ['cut to 100 code units after trimming', ` ${'a'.repeat(150)}`, 'a'.repeat(100)],
    // Three bytes each: 85 of them are 255 bytes, the relay's limit is 256.
    ['Chinese, cut to 256 UTF-8 bytes', '独'.repeat(100), '独'.repeat(85)],
    ['a pair that would end past the limit stays whole or goes', `${'a'.repeat(99)}😀`, 'a'.repeat(99)],
    ['pairs fit by bytes', '😀'.repeat(70), '😀'.repeat(50)],
    ['two-byte letters', 'é'.repeat(100), 'é'.repeat(100)],
  ])('search with %s', async (_, text, want) => {
    const t = makeEngine();
    const socket = goOnline(t);
    const searching = t.e.search(text);
    const req = socket.of('REQ').at(-1)!;
    const filter: Record<string, unknown> = { kinds: [31000], limit: 60 };
    if (want !== undefined) filter.search = want;
    expect(req).toEqual(['REQ', 'q1', filter]);
    if (typeof want === 'string') {
      expect(new TextEncoder().encode(want).length).toBeLessThanOrEqual(SEARCH_MAX_BYTES);
    }
    socket.deliver(['EOSE', 'q1']);
    expect(await searching).toEqual([]);
  });

  it('fetchCard asks for one author and gives the card or null', async () => {
    const t = makeEngine();
    const socket = goOnline(t);
    const sk = generateSecretKey();
    const peer = publicKeyOf(sk);
    const found = t.e.fetchCard(peer);
    expect(socket.of('REQ').at(-1)).toEqual([
      'REQ',
      'q1',
      { kinds: [31000], authors: [peer], limit: 1 },
    ]);
    socket.deliver(['EVENT', 'q1', cardEvent(sk, 'hi', [['name', '乙']])]);
    socket.deliver(['EOSE', 'q1']);
    expect(await found).toMatchObject({ pk: peer, name: '乙' });

    const withdrawn = t.e.fetchCard(peer);
    socket.deliver(['EVENT', 'q2', cardEvent(sk, '', [['deleted', '1']])]);
    socket.deliver(['EOSE', 'q2']);
    expect(await withdrawn).toBeNull();
  });
});

describe('lookUpCard', () => {
  /** A socket that opens on its own and lets the test answer as the relay. */
  class OpenSocket {
    static last: OpenSocket;
    sent: unknown[][] = [];
    closed = false;
    onopen: (() => void) | null = null;
    onmessage: ((m: { data: string }) => void) | null = null;
    onclose: (() => void) | null = null;
    onerror: (() => void) | null = null;
    constructor(readonly url: string) {
      OpenSocket.last = this;
    }
    /** Plays the relay's login: a challenge, then the answer to the page's login. */
    login(ok = true) {
      this.answer(['AUTH', 'chal-1']);
      const auth = this.sent.at(-1)![1] as NostrEvent;
      this.answer(['OK', auth.id, ok, ok ? '' : 'restricted: no']);
      return auth;
    }
    send(text: string) {
      this.sent.push(JSON.parse(text) as unknown[]);
    }
    close() {
      this.closed = true;
    }
    answer(...messages: unknown[]) {
      for (const m of messages) this.onmessage?.({ data: JSON.stringify(m) });
    }
  }
  const WS = OpenSocket as unknown as WebSocketCtor;
  const sk = generateSecretKey();
  const pk = publicKeyOf(sk);
  const card = (intro: string, at: number) => cardEvent(sk, intro, [['d', 'card'], ['name', '阿青']], at);

  it('logs in with a key of its own, asks for the one card, keeps the newest of that author only, and closes', async () => {
    const found = lookUpCard(WS, 'ws://r/relay', pk);
    const s = OpenSocket.last;
    expect(s.sent).toEqual([]);
    const auth = s.login();
    expect(auth).toMatchObject({ kind: 22242, tags: [['relay', 'ws://r/relay'], ['challenge', 'chal-1']] });
    expect(verifyEvent(auth)).toBe(true);
    expect(auth.pubkey).not.toBe(pk);
    expect(s.sent.at(-1)).toEqual(['REQ', 'card', { kinds: [31000], authors: [pk], limit: 1 }]);
    const stranger = cardEvent(generateSecretKey(), '别人', [['d', 'card']], 9);
    const forged = { ...card('改过的', 8), content: '改过的内容' };
    s.answer(['EVENT', 'card', card('旧的', 5)], ['EVENT', 'card', stranger], ['EVENT', 'other', card('别的订阅', 7)]);
    s.answer(['EVENT', 'card', forged], ['EVENT', 'card', card('新的', 6)], ['EOSE', 'card']);
    expect(await found).toMatchObject({ pk, name: '阿青', intro: '新的', at: 6 });
    expect(s.closed).toBe(true);
  });

  it('gives null when the relay never answers, refuses, or floods', async () => {
    vi.useFakeTimers();
    const silent = lookUpCard(WS, 'ws://r/relay', pk);
    await vi.advanceTimersByTimeAsync(8000);
    expect(await silent).toBeNull();
    expect(OpenSocket.last.closed).toBe(true);
    vi.useRealTimers();

    const refused = lookUpCard(WS, 'ws://r/relay', pk);
    OpenSocket.last.login();
    OpenSocket.last.answer(['CLOSED', 'card', 'blocked']);
    expect(await refused).toBeNull();

    const loginRefused = lookUpCard(WS, 'ws://r/relay', pk);
    OpenSocket.last.login(false);
    expect(await loginRefused).toBeNull();
    expect(OpenSocket.last.sent.some((m) => m[0] === 'REQ')).toBe(false);

    const flood = lookUpCard(WS, 'ws://r/relay', pk);
    OpenSocket.last.login();
    const junk = cardEvent(generateSecretKey(), 'x', [['d', 'card']], 1);
    for (let i = 0; i < 21; i++) OpenSocket.last.answer(['EVENT', 'card', junk]);
    expect(await flood).toBeNull();
    expect(OpenSocket.last.closed).toBe(true);

    const dropped = lookUpCard(WS, 'ws://r/relay', pk);
    OpenSocket.last.onclose!();
    expect(await dropped).toBeNull();
  });
});
