// Many people publishing at once, each from their own address: no acknowledged event is lost and
// each author reads back exactly what they sent. A short run of what `make bench` measures at
// full size (1,000 clients × 100 events).
import { randomBytes } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Event } from 'nostr-tools/pure';
import { startRelay, type RelayHandle } from '../support/relay';
import { newKey, nowSeconds, sign } from './client';
import { LoadClient, loopbackAddress, quantile } from './load-client';

const clients = 100;
const eventsEach = 20;

let relay: RelayHandle;
const open: LoadClient[] = [];

beforeAll(async () => {
  // The relay's own limits stay as shipped: each client has an address of its own.
  relay = await startRelay();
});

afterAll(async () => {
  for (const c of open) c.terminate();
  await relay.stop();
});

describe('load from many addresses', () => {
  it(`${clients} authenticated clients × ${eventsEach} direct messages: every one acknowledged and stored`, async () => {
    const people = Array.from({ length: clients }, () => newKey());
    const t = nowSeconds() - 1000;
    const sent: Event[][] = people.map((key, c) =>
      Array.from({ length: eventsEach }, (_, i) =>
        sign(key, 4444, randomBytes(300).toString('base64'), [['p', people[(c + 1) % clients].pk]], t + i),
      ),
    );
    const conns = await Promise.all(
      people.map(async (key, c) => {
        const conn = await LoadClient.open(relay.wsUrl, loopbackAddress(c));
        open.push(conn);
        const auth = await conn.authenticate(key, relay.wsUrl);
        expect(auth.ok, auth.message).toBe(true);
        return conn;
      }),
    );

    await Promise.all(conns.map((conn, c) => conn.publish(sent[c], 10)));
    const refused = conns.flatMap((conn) => [...conn.oks.values()].filter((ok) => !ok.accepted));
    expect(refused).toEqual([]);
    expect(conns.reduce((n, conn) => n + conn.oks.size, 0)).toBe(clients * eventsEach);
    const ms = conns.flatMap((conn) => [...conn.oks.values()].map((ok) => ok.ms));
    console.log(
      `load: ${ms.length} events from ${clients} addresses, OK latency p50 ${quantile(ms, 0.5).toFixed(1)} ms, ` +
        `p99 ${quantile(ms, 0.99).toFixed(1)} ms`,
    );

    // Each author reads back their sent messages, and nothing else of theirs is there.
    for (let c = 0; c < clients; c++) {
      const ids = await conns[c].stored({ kinds: [4444], authors: [people[c].pk], limit: 100 });
      expect(ids).toEqual(new Set(sent[c].map((e) => e.id)));
    }
    // Signing and the sanitizer build take most of the time on a busy machine.
  }, 300_000);
});
