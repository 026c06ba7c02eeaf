// What one stranger can make live delivery spend: filter values that every new event is matched
// against, and live events queued for connections that do not read them.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { afterAll, describe, expect, it } from 'vitest';
import { startRelay, type RelayHandle } from '../support/relay';
import { Client, newKey, nowSeconds, sign, type Key } from './client';

const relays: RelayHandle[] = [];
const open: Client[] = [];

async function relayWith(env: Record<string, string>): Promise<RelayHandle> {
  const relay = await startRelay({ env });
  relays.push(relay);
  return relay;
}

async function connect(relay: RelayHandle, key: Key): Promise<Client> {
  const c = await Client.authed(relay.wsUrl, key);
  open.push(c);
  return c;
}

afterAll(async () => {
  for (const c of open) c.close();
  for (const r of relays) await r.stop();
});

const values = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => `${prefix}${i}`);
const keys = (n: number) => Array.from({ length: n }, () => randomBytes(32).toString('hex'));

/**
 * Whether the relay has ended its side of `client`'s connection. A client that does not read
 * sees no close until it reads what the kernel holds for it, so the relay's socket is looked up
 * in the kernel's table: gone, or no longer established.
 */
function relayEnded(relay: RelayHandle, client: Client): boolean {
  const clientPort = (client.ws as unknown as { _socket: { localPort: number } })._socket.localPort;
  const hex = (port: number) => port.toString(16).toUpperCase().padStart(4, '0');
  const table = readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1);
  for (const line of table) {
    const [, local, remote, state] = line.trim().split(/\s+/);
    if (local?.endsWith(`:${hex(relay.port)}`) && remote?.endsWith(`:${hex(clientPort)}`)) {
      return state !== '01';
    }
  }
  return true;
}

async function waitFor(done: () => boolean, what: string, timeoutMs = 30_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!done()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((wake) => setTimeout(wake, 50));
  }
}

describe('live tag filters', () => {
  it('are bounded in values per connection; a refused REQ says why and leaves the rest served', async () => {
    const relay = await relayWith({});
    const over = 'blocked: 订阅里的筛选值太多了（每个连接最多 2000 个）';
    const tags = (prefix: string, n: number) => ({ kinds: [31000], '#t': values(prefix, n) });
    // Each case opens its subscriptions in order on a fresh connection; the last one ends so.
    const cases: { name: string; reqs: [string, object[]][]; end: string }[] = [
      {
        name: 'ten filters of 500 tag values in one REQ',
        reqs: [['a', Array.from({ length: 10 }, (_, i) => tags(`f${i}-`, 500))]],
        end: over,
      },
      {
        name: 'subscriptions that add up past the budget',
        reqs: [['a', [tags('a', 500)]], ['b', [tags('b', 500)]], ['c', [tags('c', 500)]], ['d', [tags('d', 500)]]],
        end: over,
      },
      {
        name: 'authors and tag values count alike',
        reqs: [['a', [{ kinds: [31000], authors: keys(500), '#t': values('t', 500) }]], ['b', [{ kinds: [31000], authors: keys(500), '#p': keys(500) }]]],
        end: over,
      },
      {
        name: 'exactly the budget',
        reqs: [['a', [tags('a', 498)]], ['b', [tags('b', 498)]], ['c', [tags('c', 498)]], ['d', [tags('d', 498)]]],
        end: 'EOSE',
      },
      {
        name: 'a replaced subscription gives its values back',
        reqs: [['a', [tags('a', 500), tags('b', 500), tags('c', 500)]], ['a', [tags('d', 500), tags('e', 500), tags('f', 500)]]],
        end: 'EOSE',
      },
    ];
    for (const c of cases) {
      const client = await connect(relay, newKey());
      let end: unknown[] = [];
      for (const [subId, filters] of c.reqs) end = (await client.req(subId, ...filters)).end;
      expect(end[0] === 'CLOSED' ? end[2] : end[0], c.name).toBe(c.end);
      // The connection still takes an ordinary subscription.
      if (c.end === over) {
        expect((await client.req('dm', { kinds: [4444], '#p': keys(1) })).end[0], c.name).toBe('EOSE');
      }
    }
  });

  it('match a card by any of its 100 tags while ten connections hold all the values they may', async () => {
    const relay = await relayWith({});
    const holders: Client[] = [];
    for (let n = 0; n < 10; n++) {
      const c = await connect(relay, newKey());
      // 4 subscriptions × (498 tag values, a kind and the filter itself) = 2000.
      for (let s = 0; s < 4; s++) {
        const end = (await c.req(`t${s}`, { kinds: [31000], '#t': values(`c${n}s${s}v`, 498) })).end;
        expect(end[0]).toBe('EOSE');
      }
      holders.push(c);
    }
    const author = newKey();
    const publisher = await connect(relay, author);
    // The card's last tag is the last value of one subscription of connection 7.
    const card = sign(author, 31000, 'tags', [
      ['d', 'card'],
      ['name', 'Tagged'],
      ...values('other', 97).map((v) => ['t', v]),
      ['t', 'c7s2v497'],
    ]);
    expect((await publisher.publish(card))[2]).toBe(true);
    const got = await holders[7]!.waitFor((m) => m[0] === 'EVENT', 'the card on the tag filter');
    expect(got[1]).toBe('t2');
    // An unrelated person's message is answered and delivered meanwhile.
    const friend = newKey();
    const inbox = await connect(relay, friend);
    expect((await inbox.req('dm', { kinds: [4444], '#p': [friend.pk] })).end[0]).toBe('EOSE');
    const dm = sign(author, 4444, 'hello', [['p', friend.pk]]);
    expect((await publisher.publish(dm))[2]).toBe(true);
    await inbox.waitFor((m) => m[0] === 'EVENT' && (m[2] as { id: string }).id === dm.id, 'the message');
    // Nobody else's filters matched the card.
    for (const [n, c] of holders.entries()) {
      if (n !== 7) expect(c.messages.filter((m) => m[0] === 'EVENT'), `connection ${n}`).toEqual([]);
    }
  });
});

// 600 messages of the largest size the relay keeps: 11.8 MB, under the 16 MiB queue cap of one
// connection and more than the kernel's buffers take for a client that does not read.
function bigMessages(from: Key, to: Key, count: number) {
  return Array.from({ length: count }, (_, i) =>
    sign(from, 4444, randomBytes(14_400).toString('base64'), [['p', to.pk]], nowSeconds() - i),
  );
}

// How many messages the publisher of the budget tests may be ahead of a reader (about 400 KB).
const AHEAD = 20;

/** Waits until `reader` has received at least `count` messages of its "dm" subscription. */
async function keptUpTo(reader: Client, count: number) {
  if (count <= 0 || reader.eventsFor('dm').length >= count) return;
  await reader.waitUntil(() => reader.eventsFor('dm').length >= count, `message ${count}`, 60_000);
}

describe('live events a client leaves unread', () => {
  it('end its connection once one has waited past the stall limit, while a reader gets them all', async () => {
    const relay = await relayWith({
      PAIRLOOM_LIVE_STALL_TIMEOUT: '1',
      PAIRLOOM_RATE_EVENTS: '1000000',
      PAIRLOOM_RATE_EVENTS_BURST: '1000000',
    });
    const me = newKey();
    const slow = await connect(relay, me);
    const reader = await connect(relay, me);
    for (const c of [slow, reader]) {
      expect((await c.req('dm', { kinds: [4444], '#p': [me.pk] })).end[0]).toBe('EOSE');
    }
    slow.pause();
    const sender = newKey();
    const publisher = await connect(relay, sender);
    const events = bigMessages(sender, me, 600);
    expect((await publisher.publishAll(events)).filter((ok) => ok[2] !== true)).toEqual([]);
    await reader.waitUntil(() => reader.eventsFor('dm').length >= 600, 'every message', 60_000);
    await waitFor(() => relayEnded(relay, slow), 'the relay to end the stalled connection');
    slow.resume();
    expect(await slow.waitClosed()).toBe(1006);
    expect(slow.eventsFor('dm').length).toBeLessThan(600);
  }, 120_000);

  it('count against a budget of all connections: past it the non-readers go, the reader stays', async () => {
    const relay = await relayWith({
      PAIRLOOM_LIVE_BYTES_TOTAL: String(4_000_000),
      PAIRLOOM_LIVE_STALL_TIMEOUT: '0',
      PAIRLOOM_RATE_EVENTS: '1000000',
      PAIRLOOM_RATE_EVENTS_BURST: '1000000',
    });
    const me = newKey();
    const stalled: Client[] = [];
    for (let i = 0; i < 8; i++) {
      const c = await connect(relay, me);
      expect((await c.req('dm', { kinds: [4444], '#p': [me.pk] })).end[0]).toBe('EOSE');
      c.pause();
      stalled.push(c);
    }
    const reader = await connect(relay, me);
    expect((await reader.req('dm', { kinds: [4444], '#p': [me.pk] })).end[0]).toBe('EOSE');
    const sender = newKey();
    const publisher = await connect(relay, sender);
    // One at a time, as people write, and never far ahead of the reader: a busy machine slows
    // the reader's process too, and a reader the budget's worth behind is one the relay may drop.
    for (const [i, ev] of bigMessages(sender, me, 600).entries()) {
      await keptUpTo(reader, i - AHEAD);
      expect((await publisher.publish(ev))[2]).toBe(true);
    }
    await reader.waitUntil(() => reader.eventsFor('dm').length >= 600, 'every message', 60_000);
    // Each non-reader would hold about 8 MB; together they may hold 4 MB, and the last one to
    // stay holds no more than that.
    await waitFor(
      () => stalled.filter((c) => relayEnded(relay, c)).length >= stalled.length - 1,
      'the relay to end the non-readers past the budget',
    );
    expect(reader.closeCode).toBeUndefined();
    expect(relayEnded(relay, reader)).toBe(false);
  }, 120_000);
});

describe('live events under a used-up budget', () => {
  it('close the connections that read nothing, while a reader that pauses and a listener subscribed behind parked replays get every message', async () => {
    const relay = await relayWith({
      PAIRLOOM_LIVE_BYTES_TOTAL: String(3_000_000),
      PAIRLOOM_LIVE_STALL_TIMEOUT: '0',
      PAIRLOOM_RATE_EVENTS: '1000000',
      PAIRLOOM_RATE_EVENTS_BURST: '1000000',
      PAIRLOOM_RATE_AUTH_BURST: '1000',
      PAIRLOOM_RATE_REQS_BURST: '1000',
    });
    const me = newKey();
    const sender = newKey();
    const publisher = await connect(relay, sender);
    // A history that a crowd of clients ask for and never read: their queries run on the
    // relay's readers as the listener below subscribes.
    const crowdKey = newKey();
    expect((await publisher.publishAll(bigMessages(sender, crowdKey, 150))).filter((ok) => ok[2] !== true)).toEqual([]);
    const crowd: Client[] = [];
    for (let i = 0; i < 20; i++) crowd.push(await connect(relay, crowdKey));
    const live = { kinds: [4444], '#p': [me.pk], limit: 0 };
    const hoarders: Client[] = [];
    for (let i = 0; i < 6; i++) {
      const c = await connect(relay, me);
      expect((await c.req('dm', live)).end[0]).toBe('EOSE');
      c.pause();
      hoarders.push(c);
    }
    const reader = await connect(relay, me);
    expect((await reader.req('dm', live)).end[0]).toBe('EOSE');
    const listener = await connect(relay, me);
    for (const c of crowd) {
      c.send(['REQ', 'dm', { kinds: [4444], '#p': [crowdKey.pk], limit: 2000 }]);
      c.pause();
    }
    // Nothing to read from storage: answered without a query, not after the crowd's.
    expect((await listener.req('dm', live)).end[0]).toBe('EOSE');

    // 11.8 MB for each: the six non-readers would hold far more than the budget. The reader
    // stops reading for a sixth of them (2 MB), while the non-readers fill the budget; however
    // long that takes on a busy machine, the non-readers stopped reading before it did.
    const events = bigMessages(sender, me, 600);
    for (const [i, ev] of events.entries()) {
      // Apart from its pause, the reader is never far behind, however busy the machine.
      if (i < 100 || i >= 200 + AHEAD) await keptUpTo(reader, i - AHEAD);
      if (i === 100) reader.pause();
      if (i === 200) reader.resume();
      expect((await publisher.publish(ev))[2]).toBe(true);
    }
    for (const c of [reader, listener]) {
      await c.waitUntil(() => c.eventsFor('dm').length >= 600, 'every message', 60_000);
      expect(new Set(c.eventsFor('dm').map((e) => e.id)).size).toBe(600);
      expect(c.closeCode).toBeUndefined();
      expect(relayEnded(relay, c)).toBe(false);
    }
    // What is left of the non-readers holds no more than the budget.
    await waitFor(
      () => hoarders.filter((c) => relayEnded(relay, c)).length >= hoarders.length - 1,
      'the relay to end the non-readers',
    );
  }, 180_000);
});
