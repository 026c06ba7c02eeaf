// Clients that read slowly or not at all, and replays larger than what the relay queues for one
// client: the relay keeps its memory bounded, never drops a client for its own history, and keeps
// serving everyone else.
import { randomBytes } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Event } from 'nostr-tools/pure';
import { startRelay, type RelayHandle } from '../support/relay';
import { Client, newKey, nowSeconds, sign, type Key } from './client';

let relay: RelayHandle;
const open: Client[] = [];

async function connect(key: Key): Promise<Client> {
  const c = await Client.authed(relay.wsUrl, key);
  open.push(c);
  return c;
}

beforeAll(async () => {
  // Thousands of events from one address: the per-IP event limit is not what is tested here.
  relay = await startRelay({
    env: { PAIRLOOM_RATE_EVENTS: '1000000', PAIRLOOM_RATE_EVENTS_BURST: '1000000' },
  });
});

afterAll(async () => {
  for (const c of open) c.close();
  await relay.stop();
});

// A chat message of 2000 Chinese characters after NIP-44 (padded to 6144 bytes, with version,
// nonce, length and MAC) and base64: 8284 characters, about 8.6 kB as a signed event.
function largestChat(from: Key, to: Key, createdAt: number): Event {
  return sign(from, 4444, randomBytes(6211).toString('base64'), [['p', to.pk]], createdAt);
}

function dmReq(subId: string, key: Key): unknown[] {
  return [
    'REQ',
    subId,
    { kinds: [4444], '#p': [key.pk], limit: 2000 },
    { kinds: [4444], authors: [key.pk], limit: 2000 },
  ];
}

/** The stored events of `subId` (those before its EOSE), once the EOSE came. */
async function replayOf(c: Client, subId: string, from: number): Promise<Event[]> {
  const eose = await c.waitFor((m) => m[0] === 'EOSE' && m[1] === subId, `EOSE of ${subId}`, from, 60_000);
  return c.eventsFor(subId, from).slice(0, c.eventsFor(subId, from).length - c.eventsFor(subId, c.messages.indexOf(eose)).length);
}

describe('a history larger than the queue of one client', () => {
  it('replays 2 × 2000 chat messages of the largest size in full, also while the client stops reading', async () => {
    const [a, b] = [newKey(), newKey()];
    const [ca, cb] = [await connect(a), await connect(b)];
    const t = nowSeconds() - 3000;
    const toB = Array.from({ length: 2000 }, (_, i) => largestChat(a, b, t + i));
    const fromB = Array.from({ length: 2000 }, (_, i) => largestChat(b, a, t + i));
    const oks = [...(await ca.publishAll(toB)), ...(await cb.publishAll(fromB))];
    expect(oks.filter((ok) => ok[2] !== true)).toEqual([]);
    const all = new Set([...toB, ...fromB].map((e) => e.id));

    // A client that reads: far more than the queue's 16 MB, all of it, then EOSE.
    const reader = await connect(b);
    let from = reader.messages.length;
    reader.send(dmReq('dm', b));
    const read = await replayOf(reader, 'dm', from);
    expect(read.length).toBe(4000);
    expect(new Set(read.map((e) => e.id))).toEqual(all);

    // A client that stops reading as the replay starts, while new messages arrive for it (older
    // in time than the history, so they never push stored ones past the limit). Whether they are
    // read with the history or held back until after EOSE, each comes exactly once.
    const stalled = await connect(b);
    from = stalled.messages.length;
    stalled.pause();
    stalled.send(dmReq('dm', b));
    const late = Array.from({ length: 5 }, (_, i) => sign(a, 4444, `late ${i}`, [['p', b.pk]], t - 100 + i));
    expect((await ca.publishAll(late)).map((ok) => ok[2])).toEqual([true, true, true, true, true]);
    stalled.resume();
    expect((await replayOf(stalled, 'dm', from)).length).toBeGreaterThanOrEqual(4000);
    await stalled.waitUntil(() => stalled.eventsFor('dm', from).length >= 4005, 'the late messages');
    const got = stalled.eventsFor('dm', from).map((e) => e.id);
    expect(got.length).toBe(4005);
    expect(new Set(got)).toEqual(new Set([...all, ...late.map((e) => e.id)]));
  }, 180_000);
});

describe('a client that stops reading its live events', () => {
  it('is dropped once its queue is full, and everyone else is served on', async () => {
    const me = newKey();
    const slow = await connect(me);
    for (let i = 0; i < 15; i++) await slow.req(`live${i}`, { kinds: [4444], '#p': [me.pk] });
    slow.pause();

    // Each of these, at the largest content the relay keeps (19,200 characters), reaches all 15
    // subscriptions: 200 of them are 59 MB for the slow client.
    const publisher = await connect(me);
    const big = Array.from({ length: 200 }, (_, i) =>
      sign(me, 4444, randomBytes(14_400).toString('base64'), [['p', me.pk]], nowSeconds() - i),
    );
    expect((await publisher.publishAll(big)).filter((ok) => ok[2] !== true)).toEqual([]);

    slow.resume();
    expect(await slow.waitClosed()).toBe(1006);
    expect(slow.messages.filter((m) => m[0] === 'EVENT').length).toBeLessThan(200 * 15);

    const after = sign(me, 4444, 'still here', [['p', me.pk]]);
    expect((await publisher.publish(after))[2]).toBe(true);
    const fresh = await connect(newKey());
    expect((await fresh.req('cards', { kinds: [31000], limit: 1 })).end[0]).toBe('EOSE');
  }, 120_000);
});
