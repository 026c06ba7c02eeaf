// The relay killed and stopped while people publish: an acknowledged event is a stored event,
// whatever happens to the process afterwards. `make bench` runs the same with 10,000 events
// (PAIRLOOM_FAULT_EVENTS).
import { randomBytes } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Event } from 'nostr-tools/pure';
import { startRelay, type RelayHandle } from '../support/relay';
import { newKey, nowSeconds, sign, type Key } from './client';
import { anyChange, LoadClient, loopbackAddress } from './load-client';

const totalEvents = Number(process.env.PAIRLOOM_FAULT_EVENTS ?? 1000);
const writers = 20;
const window = 8;
// Signing and publishing take a few milliseconds per event on a busy machine.
const timeoutMs = 60_000 + totalEvents * 40;

let relay: RelayHandle;
const open: LoadClient[] = [];

beforeAll(async () => {
  relay = await startRelay();
});

afterAll(async () => {
  for (const c of open) c.terminate();
  await relay.stop();
});

// A fixed-seed generator: a failing run can be repeated with the same kill moments.
function seeded(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1_664_525) + 1_013_904_223) >>> 0;
    return s / 2 ** 32;
  };
}

interface Writer {
  key: Key;
  events: Event[];
  /** Ids that got an OK true, over every connection this writer had. */
  acked: Set<string>;
  /** Refusals (OK false) by id, with their texts. */
  refused: Map<string, string>;
  /** Index of the first event not yet acknowledged: each connection resumes from there. */
  next: number;
}

function makeWriters(count: number, eventsEach: number, peer: Key): Writer[] {
  const t = nowSeconds() - 5000;
  return Array.from({ length: count }, () => {
    const key = newKey();
    const events = Array.from({ length: eventsEach }, (_, i) =>
      sign(key, 4444, randomBytes(200).toString('base64'), [['p', peer.pk]], t + i),
    );
    return { key, events, acked: new Set<string>(), refused: new Map<string, string>(), next: 0 };
  });
}

async function connect(w: Writer, n: number): Promise<LoadClient> {
  const conn = await LoadClient.open(relay.wsUrl, loopbackAddress(n));
  open.push(conn);
  const auth = await conn.authenticate(w.key, relay.wsUrl);
  if (!auth.ok) throw new Error(`AUTH refused: ${auth.message}`);
  return conn;
}

/** Publishes what `w` has left until done or until the connection ends; records the OKs. */
async function publishRest(w: Writer, conn: LoadClient): Promise<void> {
  const rest = w.events.slice(w.next);
  await conn.publish(rest, window);
  for (const e of rest) {
    const ok = conn.oks.get(e.id);
    if (ok?.accepted) w.acked.add(e.id);
    else if (ok) w.refused.set(e.id, ok.message);
  }
  while (w.next < w.events.length && w.acked.has(w.events[w.next].id)) w.next++;
}

/** The ids of `w`'s events that the relay has, read back over a fresh connection. */
async function storedOf(w: Writer, n: number): Promise<Set<string>> {
  const conn = await connect(w, n);
  const ids = await conn.stored({ kinds: [4444], authors: [w.key.pk], limit: 2000 });
  conn.close();
  return ids;
}

describe('faults under load', () => {
  it(`kill -9 at random moments while ${totalEvents} events are published: every acknowledged one is kept`, async () => {
    const peer = newKey();
    const ws = makeWriters(writers, Math.ceil(totalEvents / writers), peer);
    const random = seeded(20_261_215);
    let kills = 0;
    for (let round = 0; round < 200 && ws.some((w) => w.next < w.events.length); round++) {
      const conns = await Promise.all(ws.map((w, i) => connect(w, i)));
      const running = ws.map((w, i) => publishRest(w, conns[i]));
      // Kill once a random share of what is left has been acknowledged; the last round runs out.
      const left = ws.reduce((n, w) => n + w.events.length - w.next, 0);
      const killAt = round < 5 ? Math.floor(left * (0.1 + 0.5 * random())) : Infinity;
      const ackedBefore = ws.reduce((n, w) => n + w.acked.size, 0);
      const acked = () => conns.reduce((n, c) => n + [...c.oks.values()].filter((ok) => ok.accepted).length, 0);
      let killed = false;
      await Promise.race([
        Promise.all(running),
        (async () => {
          while (killAt !== Infinity && acked() < killAt && conns.some((c) => !c.closed)) {
            await anyChange();
          }
          if (killAt !== Infinity && conns.some((c) => !c.closed)) {
            killed = true;
            await relay.kill9();
          }
        })(),
      ]);
      await Promise.all(running);
      for (const c of conns) c.terminate();
      if (killed) {
        kills++;
        await relay.restart();
      }
      expect(ws.reduce((n, w) => n + w.acked.size, 0)).toBeGreaterThanOrEqual(ackedBefore);
    }
    expect(kills).toBeGreaterThanOrEqual(3);
    expect(ws.flatMap((w) => [...w.refused.values()])).toEqual([]);
    expect(ws.every((w) => w.next === w.events.length)).toBe(true);

    for (const [i, w] of ws.entries()) {
      const stored = await storedOf(w, i);
      const lost = [...w.acked].filter((id) => !stored.has(id));
      expect(lost, `acknowledged but missing after ${kills} kills`).toEqual([]);
      expect(stored.size).toBe(w.events.length);
    }
    console.log(`faults: ${totalEvents} events, ${kills} kill -9 with restarts, every acknowledged event stored`);
  }, timeoutMs);

  it('SIGTERM while events are published: every OK sent was committed, and every committed event was acknowledged', async () => {
    const peer = newKey();
    const ws = makeWriters(writers, 100, peer);
    const conns = await Promise.all(ws.map((w, i) => connect(w, i)));
    const running = ws.map((w, i) => publishRest(w, conns[i]));
    // Stop once the load is under way.
    const target = Math.floor(writers * 100 * 0.3);
    const acked = () => conns.reduce((n, c) => n + [...c.oks.values()].filter((ok) => ok.accepted).length, 0);
    while (acked() < target && conns.some((c) => !c.closed)) {
      await anyChange();
    }
    await relay.restart();
    await Promise.all(running);
    expect(conns.every((c) => c.closed)).toBe(true);

    let ackedCount = 0;
    for (const [i, w] of ws.entries()) {
      const stored = await storedOf(w, i);
      ackedCount += w.acked.size;
      expect([...w.acked].filter((id) => !stored.has(id)), 'acknowledged but not stored').toEqual([]);
      expect([...stored].filter((id) => !w.acked.has(id)), 'stored but never acknowledged').toEqual([]);
      // A refusal while stopping is fine; a refused event that was stored all the same is not.
      expect([...w.refused.keys()].filter((id) => stored.has(id)), 'refused but stored').toEqual([]);
    }
    expect(ackedCount).toBeGreaterThanOrEqual(target);
  }, timeoutMs);
});
