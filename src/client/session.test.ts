import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClientEngine } from './engine';
import { encrypt } from './nip44';
import { generateSecretKey, publicKeyOf, toHex, verifyEvent } from './nostr';
import { RelaySession } from './session';
import type { NostrEvent } from './types';
import {
  autoOk,
  cardEvent,
  fakeWs,
  goOnline,
  makeEngine,
  RELAY,
  type FakeSocket,
  type TestEngine,
  wire,
} from '../../tests/client/fake-socket';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

/** Settles a promise into a value that an assertion can read. */
function outcome<T>(p: Promise<T>) {
  const o: { done: boolean; value?: T; error?: string } = { done: false };
  p.then(
    (value) => Object.assign(o, { done: true, value }),
    (err: Error) => Object.assign(o, { done: true, error: err.message }),
  );
  return o;
}

function signed(t: TestEngine, kind = 1): NostrEvent {
  return t.e.sign(kind, 'x', []);
}

describe('reconnecting', () => {
  it('backs off 1, 2, 4, 8, 16, 30, 30 s and starts again at 1 s after an authentication', async () => {
    const t = makeEngine();
    t.e.connect();
    expect(t.e.status).toBe('connecting');
    for (const wait of [1000, 2000, 4000, 8000, 16000, 30000, 30000]) {
      const before = t.sockets.length;
      t.sockets.at(-1)!.drop();
      expect(t.e.status).toBe('offline');
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(t.sockets.length).toBe(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(t.sockets.length).toBe(before + 1);
    }
    const socket = t.sockets.at(-1)!;
    socket.deliver(['AUTH', 'c']);
    socket.deliver(['OK', (socket.of('AUTH')[0]![1] as NostrEvent).id, true, '']);
    expect(t.e.status).toBe('online');
    socket.drop();
    const before = t.sockets.length;
    await vi.advanceTimersByTimeAsync(999);
    expect(t.sockets.length).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.sockets.length).toBe(before + 1);
  });

  it('handles close and error of one socket once, and nothing from a detached socket', async () => {
    const t = makeEngine();
    t.e.connect();
    const first = t.sockets[0]!;
    first.onerror!({});
    first.onclose!({});
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.sockets.length).toBe(2);
    // The second handler did not schedule a further attempt of its own.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.sockets.length).toBe(2);
    first.deliver(['AUTH', 'late']);
    expect(first.of('AUTH')).toEqual([]);
  });

  it('a malformed address goes offline with the error text and keeps retrying', async () => {
    const t = makeEngine();
    t.ctl.refuse = 'bad address';
    t.e.connect();
    expect(t.e.status).toBe('offline');
    expect(t.e.statusWhy).toBe('bad address');
    t.ctl.refuse = null;
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.sockets.length).toBe(1);
    expect(t.e.status).toBe('connecting');
    expect(t.e.statusWhy).toBeUndefined();
  });

  it('does nothing without an identity or with a socket already there', () => {
    const t = makeEngine();
    const blank = makeEngine();
    blank.e.state.sk = undefined;
    blank.e.connect();
    expect(blank.sockets.length).toBe(0);
    expect(blank.e.status).toBe('offline');
    t.e.connect();
    t.e.connect();
    expect(t.sockets.length).toBe(1);
  });
});

describe('authentication', () => {
  it('answers every challenge with a kind 22242 event bound to the relay and the challenge', () => {
    const t = makeEngine();
    t.e.connect();
    const socket = t.sockets[0]!;
    socket.deliver(['AUTH', 12345]);
    const auth = socket.of('AUTH')[0]![1] as NostrEvent;
    expect(auth.kind).toBe(22242);
    expect(auth.content).toBe('');
    expect(auth.tags).toEqual([
      ['relay', RELAY],
      ['challenge', '12345'],
    ]);
    expect(auth.pubkey).toBe(t.e.pk);
    expect(verifyEvent(JSON.parse(JSON.stringify(auth)))).toBe(true);
    expect(t.e.session.authId).toBe(auth.id);
  });

  it('subscribes to the profile’s messages both ways after an accepted answer, again on a new challenge', () => {
    const t = makeEngine();
    const socket = goOnline(t);
    expect(t.e.status).toBe('online');
    expect(t.e.synced).toBe(false);
    const dmReq = [
      'REQ',
      'dm',
      { kinds: [4444], '#p': [t.e.pk], limit: 2000 },
      { kinds: [4444], authors: [t.e.pk], limit: 2000 },
    ];
    expect(socket.of('REQ')).toEqual([dmReq]);
    socket.deliver(['AUTH', 'c2']);
    socket.deliver(['OK', (socket.of('AUTH')[1]![1] as NostrEvent).id, true, '']);
    expect(socket.of('REQ')).toEqual([dmReq, dmReq]);
  });

  it('a refused answer shows the relay’s reason and schedules nothing until the close', async () => {
    const t = makeEngine();
    t.e.connect();
    const socket = t.sockets[0]!;
    socket.deliver(['AUTH', 'c']);
    socket.deliver(['OK', (socket.of('AUTH')[0]![1] as NostrEvent).id, false, 'restricted: no']);
    expect(t.e.status).toBe('offline');
    expect(t.e.statusWhy).toBe('中继拒绝了登录：restricted: no');
    expect(t.e.session.timer).toBeUndefined();
    expect(socket.closed).toBe(false);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(t.sockets.length).toBe(1);
    socket.drop();
    expect(t.e.statusWhy).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.sockets.length).toBe(2);
  });

  describe('signed off the page', () => {
    /** A session whose `signAway` answers as `away` says; `asked` counts the page's own signatures. */
    function awaySession(away: (sign: () => NostrEvent) => Promise<NostrEvent> | null) {
      const { WS, sockets } = fakeWs();
      const t = makeEngine();
      const asked = { page: 0 };
      const pageSign = (kind: number, content: string, tags: string[][]) => {
        asked.page++;
        return t.e.sign(kind, content, tags);
      };
      const session = new RelaySession({
        url: () => RELAY,
        WS: () => WS,
        me: () => t.e.pk,
        sign: pageSign,
        signAway: (kind, content, tags) => away(() => wire(t.e.sign(kind, content, tags))),
        notify: () => {},
        onDm: () => {},
        applied: () => false,
        whenDrained: (then) => then(),
        synced: () => {},
      });
      session.connect();
      return { session, socket: sockets[0]!, asked, t };
    }

    it.each([
      ['the worker signs', (sign: () => NostrEvent) => Promise.resolve(sign()), 0],
      ['the worker fails: the page signs', () => Promise.reject(new Error('gone')), 1],
      ['no worker is free: the page signs at once', () => null, 1],
    ] as const)('%s', async (_name, away, pageSigns) => {
      const { session, socket, asked, t } = awaySession(away);
      socket.deliver(['AUTH', 'c']);
      await vi.advanceTimersByTimeAsync(0);
      const sent = socket.of('AUTH');
      expect(sent.length).toBe(1);
      const auth = sent[0]![1] as NostrEvent;
      expect(verifyEvent(wire(auth))).toBe(true);
      expect(auth.tags).toContainEqual(['challenge', 'c']);
      expect(auth.pubkey).toBe(t.e.pk);
      expect(asked.page).toBe(pageSigns);
      socket.deliver(['OK', auth.id, true, '']);
      expect(session.status).toBe('online');
    });

    it('answers only the latest challenge, and nothing on a socket that went away', async () => {
      const waiting: { sign: () => NostrEvent; done: (e: NostrEvent) => void }[] = [];
      const { session, socket } = awaySession(
        (sign) => new Promise((done) => waiting.push({ sign, done })),
      );
      socket.deliver(['AUTH', 'old']);
      socket.deliver(['AUTH', 'new']);
      for (const w of waiting.reverse()) w.done(w.sign());
      await vi.advanceTimersByTimeAsync(0);
      const sent = socket.of('AUTH').map((m) => (m[1] as NostrEvent).tags[1]![1]);
      expect(sent).toEqual(['new']);

      socket.deliver(['AUTH', 'late']);
      session.close();
      waiting.at(-1)!.done(waiting.at(-1)!.sign());
      await vi.advanceTimersByTimeAsync(0);
      expect(socket.of('AUTH').length).toBe(1);
    });
  });

  it('marks the history delivered on the "dm" EOSE and on a drop', async () => {
    for (const end of ['EOSE', 'drop'] as const) {
      const t = makeEngine();
      const socket = goOnline(t);
      if (end === 'drop') socket.drop();
      else socket.deliver([end, 'dm']);
      await t.e.drained();
      expect(t.e.synced, end).toBe(true);
      expect(t.e.session.subs.has('dm'), end).toBe(end === 'EOSE');
      // changed() saves 30 ms later.
      const writes = t.stored.writes;
      await vi.advanceTimersByTimeAsync(30);
      expect(t.stored.writes, end).toBe(writes + 1);
    }
  });

  it('asks apart for the messages of the people written to, newest first, blocked ones not', () => {
    const t = makeEngine();
    const [friend, outgoing, incoming, blocked] = ['f1', 'f2', 'f3', 'f4'].map((c) => c.repeat(32));
    Object.assign(t.e.state.peers, {
      [friend!]: { name: '', intro: '', skills: [], outHello: true, inAccept: true, since: 10 },
      [outgoing!]: { name: '', intro: '', skills: [], outHello: true, since: 20 },
      [incoming!]: { name: '', intro: '', skills: [], inHello: true, since: 30 },
      [blocked!]: { name: '', intro: '', skills: [], outHello: true, since: 40 },
    });
    t.e.state.blocked[blocked!] = true;
    const socket = goOnline(t);
    expect(socket.of('REQ')).toEqual([
      [
        'REQ',
        'dm',
        { kinds: [4444], '#p': [t.e.pk], limit: 2000 },
        { kinds: [4444], authors: [t.e.pk], limit: 2000 },
      ],
      ['REQ', 'dmf', { kinds: [4444], authors: [outgoing, friend], '#p': [t.e.pk], limit: 2000 }],
    ]);
  });

  it('the history is in only when both answers are, and the backfill is closed at its end', async () => {
    const t = makeEngine();
    t.e.state.peers['f1'.repeat(32)] = { name: '', intro: '', skills: [], outHello: true };
    const socket = goOnline(t);
    socket.deliver(['EOSE', 'dm']);
    await t.e.drained();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.e.synced).toBe(false);
    socket.deliver(['EOSE', 'dmf']);
    await t.e.drained();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.e.synced).toBe(true);
    expect(socket.of('CLOSE')).toEqual([['CLOSE', 'dmf']]);
    expect(t.e.session.subs.has('dm')).toBe(true);
    expect(t.e.session.subs.has('dmf')).toBe(false);
  });

  it('a new device asks once more, naming the people its own replayed messages were to', async () => {
    const sk = generateSecretKey();
    const before = makeEngine(sk);
    const peer = 'ab'.repeat(32);
    autoOk(goOnline(before));
    await before.e.hello(peer);
    const hello = wire(before.sockets.at(-1)!.of('EVENT')[0]![1] as NostrEvent);

    const t = makeEngine(sk);
    const socket = goOnline(t);
    expect(socket.of('REQ')).toHaveLength(1);
    socket.deliver(['EVENT', 'dm', hello]);
    socket.deliver(['EOSE', 'dm']);
    await t.e.drained();
    await vi.advanceTimersByTimeAsync(0);
    const reqs = socket.of('REQ');
    expect(reqs).toHaveLength(2);
    expect(reqs[1]).toEqual([
      'REQ',
      'dmf',
      { kinds: [4444], authors: [peer], '#p': [t.e.pk], limit: 2000 },
    ]);
    expect(t.e.synced).toBe(true);
    // Its answer ends the asking: nobody is named twice.
    socket.deliver(['EOSE', 'dmf']);
    await t.e.drained();
    await vi.advanceTimersByTimeAsync(0);
    expect(socket.of('REQ')).toHaveLength(2);
    expect(t.e.synced).toBe(true);
  });

  it('a CLOSED "dm" is not delivered history: not online, asked again after 0.5, 1, 2 s', async () => {
    const t = makeEngine();
    const socket = goOnline(t);
    const busy = 'rate-limited: 中继正忙，请稍后再试';
    for (const wait of [500, 1000, 2000]) {
      const reqs = socket.of('REQ').length;
      socket.deliver(['CLOSED', 'dm', busy]);
      await t.e.drained();
      expect(t.e.synced).toBe(false);
      expect(t.e.status).not.toBe('online');
      expect(t.e.statusWhy).toBe(busy);
      expect(t.e.session.subs.has('dm')).toBe(false);
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(socket.of('REQ').length).toBe(reqs);
      await vi.advanceTimersByTimeAsync(1);
      expect(socket.of('REQ').length).toBe(reqs + 1);
      expect(socket.of('REQ').at(-1)![1]).toBe('dm');
      expect(t.e.status).toBe('online');
    }
    // Once the relay serves it, the history is delivered and a later refusal starts at 0.5 s.
    socket.deliver(['EOSE', 'dm']);
    await t.e.drained();
    expect(t.e.synced).toBe(true);
    const reqs = socket.of('REQ').length;
    socket.deliver(['CLOSED', 'dm', busy]);
    await vi.advanceTimersByTimeAsync(500);
    expect(socket.of('REQ').length).toBe(reqs + 1);
    // A dropped connection ends the waiting: the next connection subscribes on its own login.
    socket.deliver(['CLOSED', 'dm', busy]);
    socket.drop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(socket.of('REQ').length).toBe(reqs + 1);
  });
});

describe('publish', () => {
  it('fails at once while not online and sends nothing', async () => {
    const t = makeEngine();
    t.e.connect();
    await expect(t.e.publish(signed(t))).rejects.toThrow('中继连不上，稍后再试');
    expect(t.sockets[0]!.of('EVENT')).toEqual([]);
  });

  it('settles by the relay’s OK, its time-out or a dropped connection', async () => {
    const t = makeEngine();
    const socket = goOnline(t);
    const cases = [
      { ok: [true, ''], want: { value: undefined } },
      { ok: [false, 'blocked: too big'], want: { error: 'blocked: too big' } },
      { ok: [false, ''], want: { error: '中继拒收' } },
      { ok: [false], want: { error: '中继拒收' } },
    ];
    for (const c of cases) {
      const ev = signed(t);
      const o = outcome(t.e.publish(ev));
      expect(socket.of('EVENT').at(-1)).toEqual(['EVENT', ev]);
      socket.deliver(['OK', 'f'.repeat(64), true, '']);
      await Promise.resolve();
      expect(o.done).toBe(false);
      socket.deliver(['OK', ev.id, ...c.ok]);
      await vi.advanceTimersByTimeAsync(0);
      expect(o).toEqual({ done: true, ...c.want });
    }
    expect(t.e.session.pending.size).toBe(0);

    const silent = outcome(t.e.publish(signed(t)));
    await vi.advanceTimersByTimeAsync(9_999);
    expect(silent.done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(silent).toEqual({ done: true, error: '中继没有回应' });
    expect(t.e.session.pending.size).toBe(0);

    const cut = outcome(t.e.publish(signed(t)));
    socket.drop();
    await vi.advanceTimersByTimeAsync(0);
    expect(cut).toEqual({ done: true, error: '和中继的连接断了' });
  });

  it('after close() an open publish ends by its own time-out, not as a dropped connection', async () => {
    const t = makeEngine();
    const socket = goOnline(t);
    const o = outcome(t.e.publish(signed(t)));
    await vi.advanceTimersByTimeAsync(4_000);
    const notices = t.changes.count;
    t.e.close();
    expect(t.e.status).toBe('offline');
    expect(t.changes.count).toBe(notices);
    expect(socket.closed).toBe(true);
    expect(t.e.session.ws).toBeNull();
    socket.drop();
    await vi.advanceTimersByTimeAsync(5_999);
    expect(o.done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(o).toEqual({ done: true, error: '中继没有回应' });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(t.sockets.length).toBe(1);
  });
});

describe('query', () => {
  const author = generateSecretKey();
  const card = (name: string) =>
    cardEvent(author, `about ${name}`, [
      ['d', 'card'],
      ['name', name],
    ]);

  it('fails at once while not online', async () => {
    const t = makeEngine();
    await expect(t.e.query({ kinds: [31000] })).rejects.toThrow('中继连不上，稍后再试');
  });

  it('numbers queries and keeps their events apart; EOSE finishes with CLOSE', async () => {
    const t = makeEngine();
    const socket = goOnline(t);
    const q1 = outcome(t.e.query({ kinds: [31000], limit: 1 }));
    const q2 = outcome(t.e.query({ kinds: [31000], limit: 2 }));
    expect(socket.of('REQ').slice(1)).toEqual([
      ['REQ', 'q1', { kinds: [31000], limit: 1 }],
      ['REQ', 'q2', { kinds: [31000], limit: 2 }],
    ]);
    const broken = { ...card('坏'), sig: '0'.repeat(128) };
    socket.deliver(['EVENT', 'q1', card('甲')]);
    socket.deliver(['EVENT', 'q1', broken]);
    socket.deliver(['EVENT', 'q2', card('乙')]);
    socket.deliver(['EVENT', 'q2', card('乙')]);
    socket.deliver(['EOSE', 'q1']);
    await vi.advanceTimersByTimeAsync(0);
    expect(q1.value!.map((c) => c.name)).toEqual(['甲']);
    expect(q1.value![0]).toMatchObject({ pk: publicKeyOf(author), intro: 'about 甲' });
    expect(q2.done).toBe(false);
    expect(socket.of('CLOSE')).toEqual([['CLOSE', 'q1']]);
    socket.deliver(['EOSE', 'q2']);
    await vi.advanceTimersByTimeAsync(0);
    expect(q2.value!.map((c) => c.name)).toEqual(['乙', '乙']);
    void t.e.query({ kinds: [31000] });
    expect(socket.of('REQ').at(-1)![1]).toBe('q3');
  });

  it('CLOSED resolves with what came, without CLOSE; silence resolves after 8 s with CLOSE', async () => {
    const t = makeEngine();
    const socket = goOnline(t);
    const refused = outcome(t.e.query({ kinds: [31000] }));
    socket.deliver(['EVENT', 'q1', card('甲')]);
    socket.deliver(['CLOSED', 'q1', 'error: too many']);
    await vi.advanceTimersByTimeAsync(0);
    expect(refused.value!.map((c) => c.name)).toEqual(['甲']);
    expect(socket.of('CLOSE')).toEqual([]);

    const slow = outcome(t.e.query({ kinds: [31000] }));
    socket.deliver(['EVENT', 'q2', card('乙')]);
    await vi.advanceTimersByTimeAsync(7_999);
    expect(slow.done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(slow.value!.map((c) => c.name)).toEqual(['乙']);
    expect(socket.of('CLOSE')).toEqual([['CLOSE', 'q2']]);
    expect(t.e.session.subs.has('q2')).toBe(false);
    // Events after the finish go nowhere.
    socket.deliver(['EVENT', 'q2', card('丙')]);
    expect(slow.value!.length).toBe(1);
  });

  it('a query left open by close() resolves at its time-out while the next socket connects', async () => {
    const t = makeEngine();
    goOnline(t);
    const q = outcome(t.e.query({ kinds: [31000] }));
    t.e.close();
    t.e.connect();
    t.sockets.at(-1)!.connecting = true;
    await vi.advanceTimersByTimeAsync(8_000);
    expect(q.value).toEqual([]);
    expect(t.e.session.subs.has('q1')).toBe(false);
  });

  it('a dropped connection resolves open queries with the cards so far', async () => {
    const t = makeEngine();
    const socket = goOnline(t);
    const q = outcome(t.e.query({ kinds: [31000] }));
    socket.deliver(['EVENT', 'q1', card('甲')]);
    socket.drop();
    await vi.advanceTimersByTimeAsync(0);
    expect(q.value!.map((c) => c.name)).toEqual(['甲']);
  });
});

describe('status and messages', () => {
  it('setStatus notifies only on a change of status or reason', () => {
    const t = makeEngine();
    const steps: [Parameters<typeof t.e.session.setStatus>, number][] = [
      [['offline'], 0],
      [['offline', 'x'], 1],
      [['offline', 'x'], 0],
      [['connecting'], 1],
      [['connecting', undefined], 0],
      [['offline'], 1],
    ];
    for (const [args, notified] of steps) {
      const before = t.changes.count;
      t.e.session.setStatus(...args);
      expect(t.changes.count - before, JSON.stringify(args)).toBe(notified);
    }
  });

  it('ignores unparsable and unknown messages and OKs for unknown ids', () => {
    const t = makeEngine();
    const socket: FakeSocket = goOnline(t);
    const snapshot = () => [t.e.status, t.e.session.subs.size, t.e.session.pending.size, socket.sent.length];
    const before = snapshot();
    for (const m of [
      'not json',
      '{"a":1}',
      '["NOTICE","hi"]',
      '["EVENT","nope",{}]',
      '["EOSE",1]',
      '[]',
    ]) {
      socket.deliver(m);
    }
    socket.deliver(['OK', 'a'.repeat(64), true, '']);
    expect(snapshot()).toEqual(before);
  });
});

describe('events of the "dm" subscription', () => {
  /** A session online with its "dm" subscription; `seen` ids count as applied. */
  function dmSession(seen: Set<string>) {
    const { WS, sockets } = fakeWs();
    const got: { event: NostrEvent; raw: string | undefined }[] = [];
    const sk = generateSecretKey();
    const t = makeEngine(sk);
    const session = new RelaySession({
      url: () => RELAY,
      WS: () => WS,
      me: () => t.e.pk,
      sign: (kind, content, tags) => t.e.sign(kind, content, tags),
      notify: () => {},
      onDm: (event, raw) => got.push({ event, raw }),
      applied: (id) => seen.has(id),
      whenDrained: (then) => then(),
      synced: () => {},
    });
    session.connect();
    const socket = sockets[0]!;
    socket.deliver(['AUTH', 'c']);
    socket.deliver(['OK', (socket.of('AUTH')[0]![1] as NostrEvent).id, true, '']);
    expect(session.subs.has('dm')).toBe(true);
    return { socket, got };
  }
  const ev = (n: number) => ({ id: n.toString(16).padStart(64, '0'), pubkey: 'ab'.repeat(32), n });

  it('hands over the event text only where it parses to the very event handed over', () => {
    const { socket, got } = dmSession(new Set());
    const e = ev(1);
    const body = JSON.stringify(e);
    const cases: [string, boolean][] = [
      [`["EVENT","dm",${body}]`, true],
      [`["EVENT","dm",${body} ]`, true],
      // A fourth part: the cut would not parse to the event (nor parse at all).
      [`["EVENT","dm",${body},${JSON.stringify(ev(2))}]`, false],
      [`["EVENT","dm",${body},"x"]`, false],
      // Another layout than the relay's: parsed as usual, nothing cut.
      [`["EVENT", "dm", ${body}]`, false],
      [`[ "EVENT","dm",${body}]`, false],
    ];
    for (const [text, cut] of cases) {
      got.length = 0;
      socket.deliver(text);
      expect(got.length, text).toBe(1);
      expect(got[0]!.event).toEqual(e);
      if (cut) expect(JSON.parse(got[0]!.raw!), text).toEqual(got[0]!.event);
      else expect(got[0]!.raw, text).toBeUndefined();
    }
    got.length = 0;
    socket.deliver(`["EVENT","q1",${body}]`);
    expect(got).toEqual([]);
  });

  it('passes over an applied event on its id before parsing, and only that one', () => {
    const applied = ev(7);
    const { socket, got } = dmSession(new Set([applied.id]));
    socket.deliver(`["EVENT","dm",${JSON.stringify(applied)}]`);
    // Broken JSON after the id: never parsed, so nothing at all happens.
    socket.deliver(`["EVENT","dm",{"id":"${applied.id}",!!`);
    expect(got).toEqual([]);
    const fresh = ev(8);
    socket.deliver(`["EVENT","dm",${JSON.stringify(fresh)}]`);
    // An id in upper case is not the applied one.
    socket.deliver(`["EVENT","dm",${JSON.stringify({ ...applied, id: applied.id.replace(/^0/, 'A') })}]`);
    expect(got.map((g) => g.event.id)).toEqual([fresh.id, applied.id.replace(/^0/, 'A')]);
  });
});

describe('the reconciliation made while the login is under way', () => {
  // The number of ids in an opening message that lists them all (fewer than 32 items): the
  // version, the top bound (time 0, no prefix), the mode, then the count.
  const listed = (hex: string) => {
    expect(hex.slice(0, 8)).toBe('61000002');
    return parseInt(hex.slice(8, 10), 16);
  };
  const hexId = (n: number) => n.toString(16).padStart(64, '0');

  it('is made again when an event was applied between its making and the login', async () => {
    const sk = generateSecretKey();
    const pk = publicKeyOf(sk);
    const peerSk = generateSecretKey();
    const peer = publicKeyOf(peerSk);
    const record = {
      pk,
      ids: [hexId(1), hexId(2)],
      at: { [hexId(1)]: [1_700_000_000, peer, 0], [hexId(2)]: [1_700_000_001, peer, 1] },
      msgs: {},
    };
    const { WS, sockets } = fakeWs();
    const e = new ClientEngine({
      store: { get: () => ({ sk: toHex(sk), name: 'x' }), set: () => {} },
      relay: RELAY,
      WS,
      history: { get: () => record, set: () => {} },
    });
    e.connect();
    await vi.advanceTimersByTimeAsync(0);
    // An own message, signed here and so applied at once: the own filter now has two items.
    e.onDm(e.sign(4444, encrypt(JSON.stringify({ t: 'chat', text: 'hi', ms: 1 }), e.ck(peer)), [['p', peer]]));
    expect(e.seen.size).toBe(3);
    const socket = sockets[0]!;
    socket.deliver(['AUTH', 'c1']);
    const auth = socket.of('AUTH').at(-1)![1] as NostrEvent;
    socket.deliver(['OK', auth.id, true, '']);
    const opens = socket.of('NEG-OPEN');
    expect(opens.map((m) => listed(m[3] as string))).toEqual([1, 2]);
  });
});
