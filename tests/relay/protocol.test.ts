// The relay binary on loopback, driven by raw frames and by nostr-tools as an independent client.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { startRelay, type RelayHandle } from '../support/relay';
import { finalizeEvent } from 'nostr-tools/pure';
import { authEvent, Client, newKey, nowSeconds, sign, type Key } from './client';

useWebSocketImplementation(WebSocket);

let relay: RelayHandle;
const open: Client[] = [];

async function connect(key?: Key): Promise<Client> {
  const c = key ? await Client.authed(relay.wsUrl, key) : await Client.open(relay.wsUrl);
  open.push(c);
  return c;
}

function dm(from: Key, to: Key, text: string, createdAt?: number) {
  return sign(from, 4444, text, [['p', to.pk]], createdAt);
}

function card(key: Key, name: string, intro: string, skills: string[], createdAt?: number) {
  return sign(
    key,
    31000,
    intro,
    [['d', 'card'], ['name', name], ...skills.map((s) => ['t', s])],
    createdAt,
  );
}

beforeAll(async () => {
  // Every test here logs in from 127.0.0.1, many times a second: the login rate limit, tested on
  // a relay of its own, must not refuse them here.
  relay = await startRelay({ env: { PAIRLOOM_RATE_AUTH: '1000', PAIRLOOM_RATE_AUTH_BURST: '1000' } });
});

afterAll(async () => {
  for (const c of open) c.close();
  await relay.stop();
});

describe('authentication', () => {
  it('sends a fresh challenge on every connection', async () => {
    const [a, b] = [await connect(), await connect()];
    const [ca, cb] = [await a.challenge(), await b.challenge()];
    expect(ca).toMatch(/^[0-9a-f]{32}$/);
    expect(ca).not.toBe(cb);
  });

  it.each([
    ['a wrong challenge', (k: Key, url: string) => authEvent(k, url, 'not-the-challenge')],
    ['another relay address', (k: Key, _u: string, ch: string) =>
      authEvent(k, 'wss://elsewhere.example/relay', ch)],
    ['another path', (k: Key, url: string, ch: string) => authEvent(k, url.replace('/relay', '/other'), ch)],
    ['an old created_at', (k: Key, url: string, ch: string) =>
      authEvent(k, url, ch, nowSeconds() - 3600)],
    ['a bad signature', (k: Key, url: string, ch: string) => {
      const e = authEvent(k, url, ch);
      return { ...e, sig: e.sig.slice(0, -2) + (e.sig.endsWith('00') ? '11' : '00') };
    }],
    ['the wrong kind', (k: Key, url: string, ch: string) =>
      sign(k, 1, '', [['relay', url], ['challenge', ch]])],
  ])('refuses %s, and the connection stays unauthenticated', async (_name, build) => {
    const key = newKey();
    const c = await connect();
    const ev = build(key, relay.wsUrl, await c.challenge());
    c.send(['AUTH', ev]);
    const ok = await c.ok(ev.id);
    expect(ok[2]).toBe(false);
    expect(ok[3]).toMatch(/^invalid: /);
    const msg = dm(key, newKey(), 'x');
    expect((await c.publish(msg))[3]).toMatch(/^auth-required:/);
  });

  it('accepts the loopback names of its address, never one that a header names', async () => {
    const key = newKey();
    for (const url of [`ws://localhost:${relay.port}/relay/`, `ws://[::1]:${relay.port}/relay`]) {
      const c = await connect();
      const ev = authEvent(key, url, await c.challenge());
      c.send(['AUTH', ev]);
      expect([url, (await c.ok(ev.id))[2]]).toEqual([url, true]);
    }
    // A forwarded host, even from a loopback peer, could pass another relay's challenge answer
    // off here.
    const c = await Client.open(relay.wsUrl, { 'X-Forwarded-Host': 'elsewhere.example', Host: 'elsewhere.example' });
    open.push(c);
    const challenge = await c.challenge();
    const relayed = authEvent(key, 'wss://elsewhere.example/relay', challenge);
    c.send(['AUTH', relayed]);
    expect((await c.ok(relayed.id)).slice(2)).toEqual([false, 'invalid: relay 标签写的不是这个中继的地址']);
    const honest = authEvent(key, relay.wsUrl, challenge);
    c.send(['AUTH', honest]);
    expect((await c.ok(honest.id))[2]).toBe(true);
  });

  it('with a public address set, accepts that address only', async () => {
    const pub = await startRelay({ env: { PAIRLOOM_PUBLIC_RELAY: 'wss://Pairloom.Example/relay' } });
    try {
      const key = newKey();
      const c = await Client.open(pub.wsUrl);
      const challenge = await c.challenge();
      const local = authEvent(key, pub.wsUrl, challenge);
      c.send(['AUTH', local]);
      expect((await c.ok(local.id))[2]).toBe(false);
      const named = authEvent(key, 'wss://pairloom.example/relay/', challenge);
      c.send(['AUTH', named]);
      expect((await c.ok(named.id))[2]).toBe(true);
      c.close();
    } finally {
      await pub.stop();
    }
  });

  it('ends the subscriptions of the previous key, with CLOSED before the OK, on a login as another key', async () => {
    const [a, b, peer] = [newKey(), newKey(), newKey()];
    const c = await connect(a);
    await c.req('dm', { kinds: [4444], '#p': [a.pk] });
    const mark = c.messages.length;
    const again = authEvent(b, relay.wsUrl, await c.challenge());
    c.send(['AUTH', again]);
    const ok = await c.ok(again.id, mark);
    expect(ok[2]).toBe(true);
    const closed = c.messages.findIndex((m, i) => i >= mark && m[0] === 'CLOSED' && m[1] === 'dm');
    expect(closed).toBeGreaterThanOrEqual(mark);
    expect(closed).toBeLessThan(c.messages.indexOf(ok));
    expect(c.messages[closed][2]).toMatch(/^restricted: /);

    // A message to the old key no longer arrives; one to the new key does, after it.
    await c.req('inbox', { kinds: [4444], '#p': [b.pk] });
    const p = await connect(peer);
    const after = c.messages.length;
    expect((await p.publish(dm(peer, a, 'to the old key')))[2]).toBe(true);
    const toNew = dm(peer, b, 'to the new key');
    expect((await p.publish(toNew))[2]).toBe(true);
    await c.waitFor((m) => m[0] === 'EVENT' && m[1] === 'inbox', 'message to the new key', after);
    expect(c.messages.slice(after).filter((m) => m[0] === 'EVENT').map((m) => (m[2] as { id: string }).id)).toEqual([toNew.id]);
  });

  it('closes connections that do not authenticate in time, and caps the connections in all', async () => {
    const capped = await startRelay({ env: { PAIRLOOM_AUTH_TIMEOUT: '1', PAIRLOOM_MAX_CONNECTIONS: '3' } });
    try {
      const key = newKey();
      const authed = await Client.authed(capped.wsUrl, key);
      const idle = [await Client.open(capped.wsUrl), await Client.open(capped.wsUrl)];
      await expect(Client.open(capped.wsUrl)).rejects.toThrow();
      for (const c of idle) expect(await c.waitClosed()).toBe(1006);
      expect((await authed.publish(dm(key, newKey(), 'still open')))[2]).toBe(true);
      authed.close();
    } finally {
      await capped.stop();
    }
  });

  it('refuses EVENT and REQ before AUTH, accepts them after', async () => {
    const key = newKey();
    const c = await connect();
    const challenge = await c.challenge();
    const msg = dm(key, newKey(), 'early');
    const early = await c.publish(msg);
    expect(early.slice(2, 3)).toEqual([false]);
    expect(early[3]).toMatch(/^auth-required:/);
    const { end } = await c.req('s', { kinds: [4444] });
    expect(end[0]).toBe('CLOSED');
    expect(end[2]).toMatch(/^auth-required:/);

    const auth = authEvent(key, relay.wsUrl, challenge);
    c.send(['AUTH', auth]);
    expect((await c.ok(auth.id))[2]).toBe(true);
    expect((await c.publish(msg))[2]).toBe(true);
    expect((await c.req('s', { authors: [key.pk] })).events.map((e) => e.id)).toEqual([msg.id]);
  });
});

describe('publishing', () => {
  it('checks the author, the id, duplicates and the kinds it keeps', async () => {
    const me = newKey();
    const other = newKey();
    const c = await connect(me);
    const good = dm(me, other, 'hello');
    expect(await c.publish(good)).toEqual(['OK', good.id, true, '']);
    const again = await c.publish(good);
    expect(again[2]).toBe(true);
    expect(again[3]).toMatch(/^duplicate:/);

    const cases: [string, ReturnType<typeof sign>, RegExp][] = [
      ['someone else', dm(other, me, 'forged author'), /^restricted:/],
      ['tampered content', { ...dm(me, other, 'a'), content: 'b' }, /^invalid:/],
      ['a far future', dm(me, other, 'later', nowSeconds() + 3600), /^invalid: created_at 比中继的时钟快太多/],
      ['a dm without p', sign(me, 4444, 'x', []), /^invalid:/],
      ['an unknown kind', sign(me, 1, 'note', []), /^blocked: kind 1 /],
      ['an agent request', sign(me, 27235, '{}', [['u', 'http://x/api/agent']]), /^invalid: kind 27235/],
      ['an auth event', sign(me, 22242, '', []), /^invalid: kind 22242/],
      ['a card without d', sign(me, 31000, 'x', [['name', 'n']]), /^invalid:/],
      ['too many tags', sign(me, 4444, 'x', Array.from({ length: 101 }, () => ['p', other.pk])), /^invalid: 标签太多了/],
      ['too large', dm(me, other, 'x'.repeat(70_000)), /^invalid: 事件太大了/],
    ];
    for (const [name, ev, pattern] of cases) {
      const ok = await c.publish(ev);
      expect([name, ok[2], ok[3]]).toEqual([name, false, expect.stringMatching(pattern)]);
    }
    const { events } = await c.req('mine', { authors: [me.pk] }, { authors: [other.pk] });
    expect(events.map((e) => e.id)).toEqual([good.id]);
  });

  it('works with nostr-tools as the client, AUTH through onauth', async () => {
    const me = newKey();
    const peer = newKey();
    const r = new Relay(relay.wsUrl);
    // The library answers the challenge itself through onauth as soon as it arrives.
    let challenge = '';
    const answered = new Promise<void>((done) => {
      r.onauth = async (t) => {
        challenge = t.tags.find((tag) => tag[0] === 'challenge')?.[1] ?? '';
        done();
        return finalizeEvent(t, me.sk);
      };
    });
    await r.connect();
    await answered;
    expect(challenge).toMatch(/^[0-9a-f]{32}$/);
    // The answer is in flight; a second auth() call waits for the same OK.
    await r.auth(async (t) => finalizeEvent(t, me.sk));
    const ev = dm(me, peer, 'via nostr-tools');
    await r.publish(ev);
    const got = await new Promise<string[]>((done) => {
      const ids: string[] = [];
      const sub = r.subscribe([{ kinds: [4444], authors: [me.pk] }], {
        onevent: (e) => ids.push(e.id),
        oneose: () => {
          sub.close();
          done(ids);
        },
      });
    });
    expect(got).toEqual([ev.id]);
    r.close();
  });
});

describe('direct messages', () => {
  it('go only to their author and recipient, stored and live', async () => {
    const [a, b, c] = [newKey(), newKey(), newKey()];
    const [ca, cb, cc] = [await connect(a), await connect(b), await connect(c)];
    const stored = dm(a, b, 'stored');
    expect((await ca.publish(stored))[2]).toBe(true);

    const spyFilters = [
      { kinds: [4444] },
      { authors: [a.pk] },
      { '#p': [b.pk] },
      { kinds: [4444], authors: [a.pk, b.pk], '#p': [a.pk, b.pk] },
      { ids: [stored.id] },
    ];
    const spied = await cc.req('spy', ...spyFilters);
    expect(spied.end[0]).toBe('EOSE');
    expect(spied.events).toEqual([]);

    const inbox = await cb.req('dm', { kinds: [4444], '#p': [b.pk], limit: 2000 }, { kinds: [4444], authors: [b.pk], limit: 2000 });
    expect(inbox.events.map((e) => e.id)).toEqual([stored.id]);

    const live = dm(b, a, 'live reply');
    const mark = cc.messages.length;
    expect((await cb.publish(live))[2]).toBe(true);
    await cb.waitFor((m) => m[0] === 'EVENT' && m[1] === 'dm' && (m[2] as { id: string }).id === live.id, 'live dm');
    // C's own card goes through the same fan-out after the reply: once it arrives, anything for
    // C from the reply would have arrived before it.
    const cCard = card(c, 'C', 'third party', []);
    cc.send(['REQ', 'cards', { kinds: [31000], authors: [c.pk] }]);
    await cc.waitFor((m) => m[0] === 'EOSE' && m[1] === 'cards', 'EOSE');
    expect((await cc.publish(cCard))[2]).toBe(true);
    await cc.waitFor((m) => m[0] === 'EVENT' && m[1] === 'cards', 'own card live');
    expect(cc.eventsFor('spy', mark)).toEqual([]);
  });

  it('replays newest first within the limit, then EOSE, then live events', async () => {
    const [a, b] = [newKey(), newKey()];
    const cb = await connect(b);
    const ca = await connect(a);
    const t = nowSeconds() - 100;
    const sent = [];
    for (let i = 0; i < 5; i++) {
      const ev = dm(a, b, `m${i}`, t + i);
      expect((await ca.publish(ev))[2]).toBe(true);
      sent.push(ev);
    }
    const { events, end } = await cb.req('dm', { kinds: [4444], '#p': [b.pk], limit: 3 });
    expect(end[0]).toBe('EOSE');
    expect(events.map((e) => e.content)).toEqual(['m4', 'm3', 'm2']);

    // Overlapping filters merge newest first, each event once.
    const all = await cb.req(
      'both',
      { kinds: [4444], '#p': [b.pk], limit: 2 },
      { kinds: [4444], authors: [a.pk], '#p': [b.pk], limit: 4 },
    );
    expect(all.events.map((e) => e.content)).toEqual(['m4', 'm3', 'm2', 'm1']);

    const later = dm(a, b, 'later');
    const mark = cb.messages.length;
    await ca.publish(later);
    const got = await cb.waitFor((m) => m[0] === 'EVENT' && m[1] === 'dm', 'live dm', mark);
    expect((got[2] as { id: string }).id).toBe(later.id);
  });

  it('holds a sender the recipient never wrote to to a small daily quota, lifted by an answer', async () => {
    const own = await startRelay({ env: { PAIRLOOM_STRANGER_DMS: '3' } });
    const [a, b] = [newKey(), newKey()];
    const [ca, cb] = [await Client.authed(own.wsUrl, a), await Client.authed(own.wsUrl, b)];
    try {
      // Each message its own text: two alike in one second would be one event, whose earlier
      // OK the client would read again.
      let written = 0;
      const outcomes = async (n: number) => {
        const oks = await ca.publishAll(Array.from({ length: n }, () => dm(a, b, `m${written++}`)));
        return oks.map((ok) => (ok[2] === true ? 'ok' : String(ok[3])));
      };
      const refused = 'rate-limited: 今天发给这个人的消息太多了，明天再发吧';
      // Checked side by side, so any one of the four may be the one past the quota.
      expect((await outcomes(4)).sort()).toEqual(['ok', 'ok', 'ok', refused]);
      expect((await cb.publish(dm(b, a, 'hi')))[2]).toBe(true);
      expect(await outcomes(2)).toEqual(['ok', 'ok']);
    } finally {
      ca.close();
      cb.close();
      await own.stop();
    }
  });
});

describe('subscriptions', () => {
  it('CLOSE ends one subscription, a reused id replaces it, and limits answer CLOSED', async () => {
    const [a, b] = [newKey(), newKey()];
    const [ca, cb] = [await connect(a), await connect(b)];
    await cb.req('x', { kinds: [4444], '#p': [b.pk] });
    await cb.req('y', { kinds: [4444], '#p': [b.pk] });
    cb.send(['CLOSE', 'x']);
    // Replacing "y" with a filter that matches nothing from A.
    await cb.req('y', { kinds: [31000] });
    await cb.req('z', { kinds: [4444], '#p': [b.pk] });
    const mark = cb.messages.length;
    await ca.publish(dm(a, b, 'ping'));
    await cb.waitFor((m) => m[0] === 'EVENT' && m[1] === 'z', 'event on z', mark);
    expect(cb.eventsFor('x', mark)).toEqual([]);
    expect(cb.eventsFor('y', mark)).toEqual([]);

    const tooMany = await cb.req('f', ...Array.from({ length: 11 }, () => ({ kinds: [4444] })));
    expect(tooMany.end).toEqual(['CLOSED', 'f', 'invalid: 过滤条件太多了（最多 10 个）']);
    for (let i = 0; i < 18; i++) await cb.req(`s${i}`, { kinds: [31000], limit: 1 });
    const over = await cb.req('one-too-many', { kinds: [31000] });
    expect(over.end).toEqual(['CLOSED', 'one-too-many', 'blocked: 同时打开的订阅太多了（最多 20 个）']);
    const bad = await cb.req('b', { kinds: ['4444'] });
    expect(bad.end[0]).toBe('CLOSED');
    expect(bad.end[2]).toMatch(/^invalid: kinds 必须是整数/);
  });

  it('a REQ refused under an open id ends that subscription too', async () => {
    const [a, b] = [newKey(), newKey()];
    const [ca, cb] = [await connect(a), await connect(b)];
    await cb.req('x', { kinds: [4444], '#p': [b.pk] });
    const refused = await cb.req('x', { kinds: [4444], '#p': [b.pk], limit: -1 });
    expect(refused.end.slice(0, 2)).toEqual(['CLOSED', 'x']);
    await cb.req('z', { kinds: [4444], '#p': [b.pk] });
    const mark = cb.messages.length;
    await ca.publish(dm(a, b, 'after the refusal'));
    await cb.waitFor((m) => m[0] === 'EVENT' && m[1] === 'z', 'event on z', mark);
    expect(cb.eventsFor('x', mark)).toEqual([]);
  });
});

describe('cards and search', () => {
  it('keeps only the newest card of each author, withdrawals included', async () => {
    const me = newKey();
    const c = await connect(me);
    const t = nowSeconds() - 50;
    const first = card(me, 'Ada', 'first', ['Rust'], t);
    const second = card(me, 'Ada', 'second', ['Go'], t + 1);
    expect((await c.publish(first))[2]).toBe(true);
    expect((await c.publish(second))[2]).toBe(true);
    const older = await c.publish(card(me, 'Ada', 'stale', [], t));
    expect(older[2]).toBe(false);
    expect(older[3]).toMatch(/^invalid: 中继上已经有这个身份更新的名片/);
    expect((await c.req('c1', { kinds: [31000], authors: [me.pk] })).events.map((e) => e.content)).toEqual(['second']);

    const withdrawal = sign(me, 31000, '', [['d', 'card'], ['name', 'Ada'], ['deleted', '1']], t + 2);
    expect((await c.publish(withdrawal))[2]).toBe(true);
    const after = await c.req('c2', { kinds: [31000], authors: [me.pk], limit: 1 });
    expect(after.events.map((e) => e.id)).toEqual([withdrawal.id]);
    expect((await c.req('c3', { kinds: [31000], search: 'Ada' })).events).toEqual([]);
  });

  it('of two cards in the same second keeps the lower id, in either order', async () => {
    const t = nowSeconds() - 30;
    for (const order of ['higher first', 'lower first']) {
      const me = newKey();
      const c = await connect(me);
      const pair = [card(me, 'Tie', 'one', [], t), card(me, 'Tie', 'two', [], t)].sort((x, y) =>
        x.id < y.id ? -1 : 1,
      );
      const [lower, higher] = pair;
      const sent = order === 'higher first' ? [higher, lower] : [lower, higher];
      const answers = [await c.publish(sent[0]), await c.publish(sent[1])];
      expect([order, answers.map((a) => a[2])]).toEqual([order, order === 'higher first' ? [true, true] : [true, false]]);
      const { events } = await c.req('tie', { kinds: [31000], authors: [me.pk] });
      expect([order, events.map((e) => e.id)]).toEqual([order, [lower.id]]);
    }
  });

  it('finds two-character Chinese terms and English words among mixed cards', async () => {
    const keys = [newKey(), newKey(), newKey(), newKey()];
    const c = await connect(keys[0]);
    const cards = [
      card(keys[0], '小明', '做比特币钱包的后端', ['Go']),
      card(keys[1], 'Lin', 'Systems programmer, loves Rust and embedded work', ['嵌入式']),
      card(keys[2], '阿特', '喜欢比赛和特别的东西', ['Rust']),
      card(keys[3], 'Kim', 'frontend, TypeScript', ['React']),
    ];
    for (const [i, ev] of cards.entries()) {
      const ci = i === 0 ? c : await connect(keys[i]);
      expect((await ci.publish(ev))[2]).toBe(true);
    }
    // Each query ends its subscription after EOSE, as the client does: open searches are capped.
    const ids = async (search: string) => {
      const { events } = await c.req(`q-${search}`, { kinds: [31000], search, limit: 60 });
      c.send(['CLOSE', `q-${search}`]);
      return events.map((e) => e.pubkey).sort();
    };
    // "比特" must not match card 2, which has 比 and 特 only apart.
    expect(await ids('比特')).toEqual([keys[0].pk]);
    expect(await ids('Rust')).toEqual([keys[1].pk, keys[2].pk].sort());
    expect(await ids('rust')).toEqual([keys[1].pk, keys[2].pk].sort());
    expect(await ids('嵌入式')).toEqual([keys[1].pk]);
    expect(await ids('Rust 比赛')).toEqual([keys[2].pk]);
    expect(await ids('TypeScr')).toEqual([keys[3].pk]);
    expect(await ids('Haskell')).toEqual([]);
    // Query syntax is plain text: these must still find the Rust cards.
    expect(await ids('Rust)')).toEqual([keys[1].pk, keys[2].pk].sort());
    expect(await ids('(rust*')).toEqual([keys[1].pk, keys[2].pk].sort());
  });
});

describe('limits and hostile frames', () => {
  it('answers malformed frames with NOTICE and keeps serving', async () => {
    const me = newKey();
    const c = await connect(me);
    const frames: string[] = [
      'not json',
      '{"a":1}',
      '[]',
      '[1,2]',
      '["NOPE"]',
      '["EVENT"]',
      '["EVENT", 5]',
      '["REQ"]',
      '["REQ", 7, {}]',
      '["REQ", "' + 'x'.repeat(65) + '", {}]',
      '["CLOSE"]',
      '[' .repeat(5000) + ']'.repeat(5000),
      '["EVENT", {"id": 1e999999}]',
      '["EVENT", {"kind": 18446744073709551616}]',
    ];
    for (const frame of frames) {
      const mark = c.messages.length;
      c.sendRaw(frame);
      const m = await c.waitFor((m) => m[0] === 'NOTICE', `NOTICE for ${frame.slice(0, 30)}`, mark);
      expect(m[1]).toMatch(/^invalid: /);
    }
    c.sendRaw(Buffer.from('["CLOSE","x"]'), true);
    await c.waitFor((m) => m[0] === 'NOTICE' && m[1] === 'invalid: 只接受文本帧', 'binary notice');
    const ev = dm(me, newKey(), 'still fine');
    expect((await c.publish(ev))[2]).toBe(true);
  });

  it('closes a connection on invalid UTF-8 or an oversized message, and others carry on', async () => {
    const me = newKey();
    const bystander = await connect(me);
    const bad = await connect();
    bad.sendRaw(Buffer.from([0x5b, 0x22, 0xff, 0xfe, 0x22, 0x5d]));
    expect(await bad.waitClosed()).toBe(1007);
    const big = await connect();
    big.sendRaw('["REQ","x",{"search":"' + 'a'.repeat(140 * 1024) + '"}]');
    expect(await big.waitClosed()).toBe(1009);
    expect((await bystander.publish(dm(me, newKey(), 'ok')))[2]).toBe(true);
  });

  it('rate-limits events per IP, across reconnects', async () => {
    const limited = await startRelay({ env: { PAIRLOOM_RATE_EVENTS: '0.01', PAIRLOOM_RATE_EVENTS_BURST: '3' } });
    try {
      const me = newKey();
      const c = await Client.authed(limited.wsUrl, me);
      const answers = [];
      for (let i = 0; i < 5; i++) answers.push(await c.publish(dm(me, newKey(), `n${i}`)));
      expect(answers.map((a) => a[2])).toEqual([true, true, true, false, false]);
      expect(answers[4][3]).toMatch(/^rate-limited:/);
      // Reconnecting does not refill the bucket.
      c.close();
      await c.waitClosed();
      const again = await Client.authed(limited.wsUrl, me);
      expect((await again.publish(dm(me, newKey(), 'after reconnecting')))[3]).toMatch(/^rate-limited:/);
      again.close();
    } finally {
      await limited.stop();
    }
  });
});

describe('durability', () => {
  it('keeps every acknowledged event through kill -9 and a restart', async () => {
    const own = await startRelay();
    try {
      const me = newKey();
      const c = await Client.authed(own.wsUrl, me);
      const events = Array.from({ length: 50 }, (_, i) => dm(me, newKey(), `durable ${i}`));
      for (const ev of events) c.send(['EVENT', ev]);
      for (const ev of events) expect((await c.ok(ev.id))[2]).toBe(true);
      await own.kill9();
      await c.waitClosed();
      await own.restart();
      const again = await Client.authed(own.wsUrl, me);
      const { events: stored } = await again.req('all', { authors: [me.pk], limit: 100 });
      expect(stored.map((e) => e.id).sort()).toEqual(events.map((e) => e.id).sort());
      again.close();
    } finally {
      await own.stop();
    }
  });
});
