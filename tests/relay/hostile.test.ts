// What one client, or many behind one proxy, can make the relay spend: per-person limits seen
// through a trusted proxy, logins checked cheaply first and rate-limited, a cap on live search
// filters, and replays that are never read.
import { randomBytes } from 'node:crypto';
import { afterAll, describe, expect, it } from 'vitest';
import { startRelay, type RelayHandle } from '../support/relay';
import { authEvent, Client, newKey, nowSeconds, sign, type Key } from './client';

const relays: RelayHandle[] = [];
const open: Client[] = [];

async function relayWith(env: Record<string, string>): Promise<RelayHandle> {
  const relay = await startRelay({ env });
  relays.push(relay);
  return relay;
}

/** Authenticates `key` over a connection that carries `headers` (a proxy's, for example). */
async function authedVia(relay: RelayHandle, key: Key, headers: Record<string, string>): Promise<Client> {
  const c = await Client.open(relay.wsUrl, headers);
  open.push(c);
  const auth = authEvent(key, relay.wsUrl, await c.challenge());
  c.send(['AUTH', auth]);
  const ok = await c.ok(auth.id);
  if (ok[2] !== true) throw new Error(`auth refused: ${String(ok[3])}`);
  return c;
}

function dm(from: Key, to: Key, text: string, createdAt?: number) {
  return sign(from, 4444, text, [['p', to.pk]], createdAt);
}

afterAll(async () => {
  for (const c of open) c.close();
  for (const r of relays) await r.stop();
});

describe('behind a trusted proxy', () => {
  it('counts limits per forwarded address, IPv6 by /64, and only when the peer is a trusted proxy', async () => {
    const env = { PAIRLOOM_RATE_EVENTS: '0.01', PAIRLOOM_RATE_EVENTS_BURST: '2' };
    const viaProxy = await relayWith(env);
    const publishes = async (relay: RelayHandle, forwardedFor: string, count: number) => {
      const key = newKey();
      const c = await authedVia(relay, key, { 'X-Forwarded-For': forwardedFor });
      const answers = [];
      for (let i = 0; i < count; i++) answers.push((await c.publish(dm(key, newKey(), `n${i}`)))[2]);
      return answers;
    };
    expect(await publishes(viaProxy, '198.51.100.1', 3)).toEqual([true, true, false]);
    // Another person behind the same proxy has a bucket of their own; a spoofed left-most hop
    // changes nothing, as the proxy appends the address it saw.
    expect(await publishes(viaProxy, '198.51.100.2', 2)).toEqual([true, true]);
    expect(await publishes(viaProxy, '203.0.113.9, 198.51.100.1', 1)).toEqual([false]);
    expect(await publishes(viaProxy, '2001:db8:1:2::1', 2)).toEqual([true, true]);
    expect(await publishes(viaProxy, '2001:db8:1:2:ffff::7', 1)).toEqual([false]);

    // Without trusted proxies the header is anybody's word: every connection here is loopback.
    const direct = await relayWith({ ...env, PAIRLOOM_TRUSTED_PROXIES: '' });
    expect(await publishes(direct, '198.51.100.1', 2)).toEqual([true, true]);
    expect(await publishes(direct, '198.51.100.2', 1)).toEqual([false]);
  });

  it('caps connections per forwarded address', async () => {
    const relay = await relayWith({ PAIRLOOM_IP_CONNECTIONS: '2' });
    const as = (ip: string) => Client.open(relay.wsUrl, { 'X-Forwarded-For': ip });
    open.push(await as('198.51.100.1'), await as('198.51.100.1'));
    await expect(as('198.51.100.1')).rejects.toThrow(/429/);
    const other = await as('198.51.100.2');
    open.push(other);
    expect(await other.challenge()).toMatch(/^[0-9a-f]{32}$/);
  });
});

describe('logins', () => {
  it('checks the challenge before the signature, and rate-limits attempts per address', async () => {
    const relay = await relayWith({ PAIRLOOM_RATE_AUTH: '0.01', PAIRLOOM_RATE_AUTH_BURST: '3' });
    const key = newKey();
    const c = await Client.open(relay.wsUrl, { 'X-Forwarded-For': '198.51.100.1' });
    open.push(c);
    const challenge = await c.challenge();
    // Wrong challenge and a broken signature: the cheap check answers.
    const forged = authEvent(key, relay.wsUrl, 'not-the-challenge');
    const broken = { ...forged, sig: forged.sig.slice(0, -2) + (forged.sig.endsWith('00') ? '11' : '00') };
    c.send(['AUTH', broken]);
    expect((await c.ok(broken.id))[3]).toBe('invalid: challenge 和这个连接的不一致');

    // One base time: a second ticking between attempts must not make two of them the same event.
    const base = nowSeconds();
    const attempts = [];
    for (let i = 0; i < 3; i++) {
      const ev = authEvent(key, relay.wsUrl, challenge, base - i - 1);
      c.send(['AUTH', ev]);
      attempts.push((await c.ok(ev.id)).slice(2));
    }
    expect(attempts.map((a) => a[0])).toEqual([true, true, false]);
    expect(attempts[2][1]).toMatch(/^rate-limited: /);
    // Someone else behind the same proxy can still log in.
    expect(await authedVia(relay, newKey(), { 'X-Forwarded-For': '198.51.100.2' })).toBeDefined();
  });
});

describe('live search filters', () => {
  it('are capped per connection, and a closed one frees its place', async () => {
    const relay = await relayWith({});
    const me = newKey();
    const c = await authedVia(relay, me, {});
    const search = (text: string) => ({ kinds: [31000], search: text, limit: 5 });
    expect((await c.req('a', search('rust'), search('go'), search('zig'))).end[0]).toBe('EOSE');
    const over = await c.req('b', search('c++'), search('java'));
    expect(over.end.slice(0, 2)).toEqual(['CLOSED', 'b']);
    expect(over.end[2]).toBe('blocked: 同时进行的搜索太多了（最多 4 个）');
    expect((await c.req('c', { kinds: [31000], limit: 1 })).end[0]).toBe('EOSE');
    c.send(['CLOSE', 'a']);
    expect((await c.req('b', search('c++'), search('java'))).end[0]).toBe('EOSE');

    // Still live: a new card reaches the open search.
    const mark = c.messages.length;
    const card = sign(me, 31000, 'systems work', [['d', 'card'], ['name', 'Ada'], ['t', 'Java']]);
    expect((await c.publish(card))[2]).toBe(true);
    await c.waitFor((m) => m[0] === 'EVENT' && m[1] === 'b', 'the card on the live search', mark);
  });
});

describe('replays that are never read', () => {
  it('count against a budget of all connections, and a stalled one is dropped', async () => {
    // 8.4 MB of history, a shared budget of 9 MB, and a second to read.
    const relay = await relayWith({
      PAIRLOOM_RATE_EVENTS: '1000000',
      PAIRLOOM_RATE_EVENTS_BURST: '1000000',
      PAIRLOOM_REPLAY_BYTES_TOTAL: String(9 * 1000 * 1000),
      PAIRLOOM_REPLAY_STALL_TIMEOUT: '1',
    });
    const me = newKey();
    const senders = Array.from({ length: 10 }, () => newKey());
    const t = nowSeconds() - 5000;
    for (const [n, sender] of senders.entries()) {
      const c = await authedVia(relay, sender, {});
      const history = Array.from({ length: 100 }, (_, i) =>
        dm(sender, me, randomBytes(6200).toString('base64'), t + n * 100 + i),
      );
      expect((await c.publishAll(history)).filter((ok) => ok[2] !== true)).toEqual([]);
    }
    const dmReq = (subId: string) => ['REQ', subId, { kinds: [4444], '#p': [me.pk], limit: 2000 }];

    // Stops reading once its replay has begun: the rest waits in the relay.
    const stalled = await authedVia(relay, me, {});
    const from = stalled.messages.length;
    stalled.send(dmReq('dm'));
    await stalled.waitFor((m) => m[0] === 'EVENT' && m[1] === 'dm', 'the replay', from);
    stalled.pause();

    // While the stalled replay holds most of the budget, another one does not fit; once the
    // stalled client is dropped, it does.
    const reader = await authedVia(relay, me, {});
    const answers: string[] = [];
    const deadline = Date.now() + 20_000;
    for (;;) {
      const { events, end } = await reader.req('dm', dmReq('dm')[2] as object);
      answers.push(String(end[0] === 'CLOSED' ? end[2] : `${end[0]} ${events.length}`));
      if (end[0] === 'EOSE' || Date.now() > deadline) break;
      await new Promise((wake) => setTimeout(wake, 100));
    }
    expect(answers[0]).toBe('rate-limited: 中继正忙，请稍后再试');
    expect(answers.at(-1)).toBe('EOSE 1000');

    stalled.resume();
    expect(await stalled.waitClosed()).toBe(1006);
    expect(stalled.eventsFor('dm').length).toBeLessThan(1000);
  }, 120_000);
});
