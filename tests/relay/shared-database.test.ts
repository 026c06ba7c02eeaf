// Two relay processes on one PostgreSQL database, as an operator runs them behind one proxy:
// live delivery between them, the same replays and searches on both, limits that hold in total,
// and nothing acknowledged lost when a process is killed or the database restarts.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import type { Event } from 'nostr-tools/pure';
import { startPostgres, type PostgresHandle } from '../support/postgres';
import { startRelay, type RelayHandle } from '../support/relay';
import { ModelStandin } from '../support/model-standin';
import { Client, newKey, nowSeconds, sign, type Key } from './client';

let pg: PostgresHandle;
let standin: ModelStandin;
let one: RelayHandle;
let two: RelayHandle;
let database: string;
const clients: Client[] = [];

const adminToken = 'admin-token-for-tests-0123456789';

const env = (base: string) => ({
  PAIRLOOM_MODEL_BASE: base,
  PAIRLOOM_MODEL: 'standin/model-1',
  PAIRLOOM_MODEL_KEY: 'sk-standin-shared-0123456789',
  PAIRLOOM_SECRET: 'test-server-secret-0123456789abcdef',
  PAIRLOOM_PER_USER: '3',
  PAIRLOOM_RATE_EVENTS: '1000',
  PAIRLOOM_RATE_EVENTS_BURST: '1000',
  ADMIN_TOKEN: adminToken,
});

beforeAll(async () => {
  [pg, standin] = await Promise.all([startPostgres(), ModelStandin.start()]);
  const url = await pg.newDatabase();
  database = new URL(url).pathname.slice(1);
  // Both at once: the schema is created under a lock, not by whichever comes first.
  [one, two] = await Promise.all([
    startRelay({ dbPath: url, env: env(standin.base) }),
    startRelay({ dbPath: url, env: env(standin.base) }),
  ]);
});

afterAll(async () => {
  for (const c of clients) c.close();
  try {
    await Promise.all([one?.stop(), two?.stop()]);
  } finally {
    await standin?.stop();
    await pg?.stop();
  }
});

async function connect(relay: RelayHandle, key: Key): Promise<Client> {
  const c = await Client.authed(relay.wsUrl, key);
  clients.push(c);
  return c;
}

function card(key: Key, name: string, intro: string, createdAt: number): Event {
  return sign(key, 31000, JSON.stringify({ name, intro }), [['d', 'card'], ['name', name], ['t', intro]], createdAt);
}

// Holds an exclusive lock on `table` from a connection of its own until the returned function is
// called: a writer that needs the table waits, and what is saved meanwhile queues up behind it.
async function holdLock(url: string, table: string): Promise<() => Promise<void>> {
  const psql = spawn('psql', [url, '-XAtq', '-v', 'ON_ERROR_STOP=1'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise<number | null>((done) => psql.once('exit', done));
  let out = '';
  const locked = new Promise<void>((done, fail) => {
    psql.stdout.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      if (out.includes('locked')) done();
    });
    void exited.then((code) => fail(new Error(`psql exited (${code}) before taking the lock`)));
  });
  psql.stdin.write(`BEGIN; LOCK TABLE ${table} IN EXCLUSIVE MODE; SELECT 'locked';\n`);
  await locked;
  return async () => {
    psql.stdin.end('COMMIT;\n');
    expect(await exited).toBe(0);
  };
}

describe('two relay processes on one database', () => {
  it('delivers a direct message stored by one process live on the other, once, and replays it on both', async () => {
    const alice = newKey();
    const bob = newKey();
    const sender = await connect(one, alice);
    const onTwo = await connect(two, bob);
    const onOne = await connect(one, bob);
    for (const c of [onTwo, onOne]) expect((await c.req('dm', { kinds: [4444], '#p': [bob.pk] })).events).toEqual([]);

    const dm = sign(alice, 4444, 'ciphertext', [['p', bob.pk]]);
    expect((await sender.publish(dm))[2]).toBe(true);
    await onTwo.waitFor((m) => m[0] === 'EVENT' && m[1] === 'dm' && (m[2] as Event).id === dm.id, 'live DM on two');
    await onOne.waitFor((m) => m[0] === 'EVENT' && m[1] === 'dm' && (m[2] as Event).id === dm.id, 'live DM on one');
    // A later message through the same path proves the first was not delivered twice meanwhile.
    const next = sign(alice, 4444, 'second', [['p', bob.pk]]);
    expect((await sender.publish(next))[2]).toBe(true);
    for (const c of [onTwo, onOne]) {
      await c.waitFor((m) => m[0] === 'EVENT' && (m[2] as Event).id === next.id, 'second live DM');
      expect(c.eventsFor('dm').map((e) => e.id)).toEqual([dm.id, next.id]);
    }

    // Someone else on process two never sees it, live or replayed.
    const eve = newKey();
    const snoop = await connect(two, eve);
    const snooped = await snoop.req('s', { kinds: [4444], '#p': [bob.pk] });
    expect(snooped.events).toEqual([]);

    for (const relay of [one, two]) {
      const reader = await connect(relay, bob);
      const { events } = await reader.req('replay', { kinds: [4444], '#p': [bob.pk] });
      expect(events.map((e) => e.id).sort()).toEqual([next.id, dm.id].sort());
    }
    expect(snoop.eventsFor('s')).toEqual([]);
  });

  it('delivers live, once and in order, what was stored while its listening connection was down', async () => {
    const alice = newKey();
    const bob = newKey();
    const sender = await connect(one, alice);
    const live = await connect(two, bob);
    expect((await live.req('dm', { kinds: [4444], '#p': [bob.pk] })).events).toEqual([]);
    const t = nowSeconds() - 10;
    const missed = [1, 2, 3].map((i) => sign(alice, 4444, `missed ${i}`, [['p', bob.pk]], t + i));

    // The listening connections are cut and cannot come back until the messages are stored;
    // the connections that store and read stay open.
    await pg.refuseConnections(database);
    try {
      const cut = pg.sql(
        `SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) FROM pg_stat_activity ` +
          `WHERE datname = '${database}' AND application_name = 'pairloom-relay listener'`,
      );
      expect(cut.trim()).toBe('2');
      for (const dm of missed) expect((await sender.publish(dm))[2]).toBe(true);
      expect(live.eventsFor('dm')).toEqual([]);
    } finally {
      await pg.allowConnections();
    }

    await live.waitUntil(() => live.eventsFor('dm').length >= missed.length, 'the missed messages', 30_000);
    const after = sign(alice, 4444, 'after', [['p', bob.pk]], t + 5);
    expect((await sender.publish(after))[2]).toBe(true);
    await live.waitFor((m) => m[0] === 'EVENT' && (m[2] as Event).id === after.id, 'the next live message');
    expect(live.eventsFor('dm').map((e) => e.id)).toEqual([...missed, after].map((e) => e.id));
  });

  it('finds a card stored on one process by search on the other, and keeps one newest card when both get newer ones at once', async () => {
    const me = newKey();
    const t = nowSeconds() - 100;
    const c1 = await connect(one, me);
    const c2 = await connect(two, me);
    expect((await c1.publish(card(me, 'Quillon', 'first 比特币', t)))[2]).toBe(true);
    const found = await c2.req('f', { kinds: [31000], search: 'quill 比特' });
    c2.send(['CLOSE', 'f']);
    expect(found.events.map((e) => e.pubkey)).toEqual([me.pk]);

    // Rounds of two newer cards at once, one to each process: exactly the newest survives.
    for (let round = 1; round <= 5; round++) {
      const a = card(me, 'Quillon', `a${round}`, t + 2 * round);
      const b = card(me, 'Quillon', `b${round}`, t + 2 * round + (round % 2));
      const [okA, okB] = await Promise.all([c1.publish(a), c2.publish(b)]);
      const newest = round % 2 ? b : [a, b].sort((x, y) => (x.id < y.id ? -1 : 1))[0]!;
      expect([round, okA[1] === newest.id ? okA[2] : okB[2]]).toEqual([round, true]);
      // The older one is refused, or accepted first and then replaced: either way it is gone.
      for (const c of [c1, c2]) {
        const { events } = await c.req(`r${round}`, { kinds: [31000], authors: [me.pk] });
        expect([round, events.map((e) => e.id)]).toEqual([round, [newest.id]]);
        const search = await c.req(`s${round}`, { kinds: [31000], search: 'Quillon' });
        // Open searches are capped per connection; the client closes each after its answer.
        c.send(['CLOSE', `s${round}`]);
        expect([round, search.events.map((e) => e.id)]).toEqual([round, [newest.id]]);
      }
    }
    expect(one.sql(`SELECT count(*) FROM events WHERE pubkey = '${me.pk}'`)).toBe('1');
  });

  it('answers each event of a group committed together by its own fate, each OK once another connection reads the event', async () => {
    // Its own process on the same database, with room for two messages to a stranger a day.
    const three = await startRelay({ dbPath: one.dbPath, env: { ...env(standin.base), PAIRLOOM_STRANGER_DMS: '2' } });
    try {
      const [alice, bob] = [newKey(), newKey()];
      const sender = await connect(three, alice);
      const t = nowSeconds() - 100;
      const dm = (text: string, at: number) => sign(alice, 4444, text, [['p', bob.pk]], at);
      const earlier = dm('earlier', t);
      expect((await sender.publish(earlier))[2]).toBe(true);

      // Every OK that says stored is checked, as it arrives, against a connection of its own.
      const readable = new Map<string, boolean>();
      sender.ws.on('message', (data) => {
        const m = JSON.parse(data.toString()) as unknown[];
        if (m[0] !== 'OK' || m[2] !== true || String(m[3]).startsWith('duplicate')) return;
        readable.set(m[1] as string, two.sql(`SELECT count(*) FROM events WHERE id = '${m[1] as string}'`) === '1');
      });

      // The other process hears of the group in one notification carrying all its ids.
      const watcher = await connect(two, alice);
      expect((await watcher.req('mine', { authors: [alice.pk] })).events.map((e) => e.id)).toEqual([earlier.id]);
      const watched = watcher.messages.length;

      // Its writer stalls on the quota table with a first message, so that the group queues up
      // behind it and is committed as one.
      const release = await holdLock(one.dbPath, 'dm_quota');
      const mark = sender.messages.length;
      const [m1, m2, m3] = [1, 2, 3].map((i) => dm(`m${i}`, t + i));
      const tooLong = dm('A'.repeat(30_000), t + 4);
      const cards = [card(alice, 'Ada', 'one', t + 10), card(alice, 'Ada', 'three', t + 30), card(alice, 'Ada', 'two', t + 20)];
      const newest = cards[1]!;
      const group = [m2!, m1!, earlier, m1!, m3!, tooLong, ...cards];
      try {
        const stranger = newKey();
        (await connect(three, stranger)).send(['EVENT', sign(stranger, 4444, 'leader', [['p', bob.pk]])]);
        await vi.waitFor(() => {
          const waiting = pg.sql(`SELECT count(*) FROM pg_stat_activity WHERE datname = '${database}' AND wait_event_type = 'Lock'`);
          expect(waiting.trim()).toBe('1');
        }, { timeout: 10_000, interval: 20 });
        for (const ev of group) sender.send(['EVENT', ev]);
        // The same checking threads answer events with a broken signature, in turn after the
        // group: once they have, the group's events are with the store.
        const broken = Array.from({ length: 40 }, (_, i) => ({ ...dm(`broken ${i}`, t + 40 + i), sig: '0'.repeat(128) }));
        for (const ev of broken) sender.send(['EVENT', ev]);
        await sender.waitUntil(() => broken.every((e) => sender.oks.has(e.id)), 'the broken events refused');
        for (const ev of group) expect(sender.messages.slice(mark).some((m) => m[0] === 'OK' && m[1] === ev.id)).toBe(false);
      } finally {
        await release();
      }
      const outcomes = new Map<string, string[]>();
      await sender.waitUntil(() => {
        outcomes.clear();
        for (const m of sender.messages.slice(mark)) {
          if (m[0] !== 'OK') continue;
          const said = m[2] === true ? (String(m[3]).startsWith('duplicate:') ? 'duplicate' : 'ok') : String(m[3]);
          outcomes.set(m[1] as string, [...(outcomes.get(m[1] as string) ?? []), said]);
        }
        return group.every((e) => outcomes.has(e.id)) && outcomes.get(m1!.id)!.length === 2;
      }, 'the OKs of the group');

      const quota = 'rate-limited: 今天发给这个人的消息太多了，明天再发吧';
      // One message fits under the quota next to the earlier one: the first of the group to
      // reach the store, which the checking threads decide. A copy of a refused message is
      // refused too, never called a duplicate of what was not kept.
      const kept = [m1!, m2!, m3!].filter((e) => outcomes.get(e.id)!.includes('ok'));
      expect(kept).toHaveLength(1);
      expect(outcomes.get(m1!.id)!.sort()).toEqual(kept[0] === m1 ? ['duplicate', 'ok'] : [quota, quota]);
      for (const e of [m2!, m3!]) expect(outcomes.get(e.id)).toEqual([e === kept[0] ? 'ok' : quota]);
      expect(outcomes.get(earlier.id)).toEqual(['duplicate']);
      expect(outcomes.get(tooLong.id)![0]).toMatch(/^invalid: 私信太长了/);
      // The newest card wins whatever the order; an older one is refused, or kept and replaced.
      expect(outcomes.get(newest.id)).toEqual(['ok']);
      for (const c of cards) expect(['ok', 'invalid: 中继上已经有这个身份更新的名片']).toContain(outcomes.get(c.id)![0]);

      for (const id of [kept[0]!.id, newest.id]) expect([id, readable.get(id)]).toEqual([id, true]);
      expect(two.sql(`SELECT id FROM events WHERE pubkey = '${alice.pk}' ORDER BY created_at`).split('\n'))
        .toEqual([earlier.id, kept[0]!.id, newest.id]);
      await watcher.waitUntil(() => watcher.eventsFor('mine', watched).length >= 2, 'the group live on two');
      expect(watcher.eventsFor('mine', watched).map((e) => e.id).sort()).toEqual([kept[0]!.id, newest.id].sort());
      // The refused messages gave their counts back.
      expect(two.sql(`SELECT count FROM dm_quota WHERE sender = '${alice.pk}' AND recipient = '${bob.pk}'`)).toBe('2');
    } finally {
      await three.stop();
    }
  });

  it('holds the per-user agent limit across both processes', async () => {
    const me = newKey();
    const ask = async (relay: RelayHandle, i: number) => {
      // Distinct requests: the same text in the same second would be one replayed request.
      const content = JSON.stringify({ task: 'match', mine: `我 ${i}`, theirs: '你' });
      const request = sign(me, 27235, content, [['u', `${relay.httpUrl}/api/agent`]]);
      const res = await fetch(`${relay.httpUrl}/api/agent`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(request),
      });
      return res.status;
    };
    standin.mode = { kind: 'answer', text: '{"score": 50}' };
    // Six at once, three to each: the limit of three holds in total.
    const statuses = await Promise.all([one, two, one, two, one, two].map(ask));
    expect(statuses.sort()).toEqual([200, 200, 200, 429, 429, 429]);
    expect(one.sql(`SELECT calls FROM agent_users WHERE pubkey = '${me.pk}'`)).toBe('3');
  });

  it('puts a configuration saved through one process in force on the other', async () => {
    const status = async (relay: RelayHandle) => (await fetch(`${relay.httpUrl}/api/status`)).json();
    expect(await status(two)).toEqual({ agent: true, perUser: 3 });
    const saved = await fetch(`${one.httpUrl}/api/admin/config`, {
      method: 'PUT',
      headers: { Authorization: `Bearer ${adminToken}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ clearKey: true, perDay: 0 }),
    });
    expect(saved.status).toBe(200);
    // The other process reads it again on its own; nothing is sent to it.
    const deadline = Date.now() + 10_000;
    let seen = await status(two);
    while (seen.agent !== false && Date.now() < deadline) {
      await new Promise((wake) => setTimeout(wake, 50));
      seen = await status(two);
    }
    expect(seen).toEqual({ agent: false, perUser: 3 });
    const calls = standin.requests.length;
    const me = newKey();
    const request = sign(me, 27235, JSON.stringify({ task: 'match', mine: '我', theirs: '你' }), [
      ['u', `${two.httpUrl}/api/agent`],
    ]);
    const refused = await fetch(`${two.httpUrl}/api/agent`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(request),
    });
    expect(refused.status).toBe(503);
    expect(standin.requests.length).toBe(calls);
  });
});

describe('failures', () => {
  interface Outcome {
    acked: Set<string>;
    refusals: string[];
  }

  // Publishes `events` over `client` one window at a time, noting OKs and refusal texts; stops
  // quietly when the connection goes.
  async function publishSteadily(client: Client, events: Event[], outcome: Outcome, window = 10) {
    let next = 0;
    const inFlight = new Set<string>();
    while (next < events.length || inFlight.size > 0) {
      while (next < events.length && inFlight.size < window) {
        const ev = events[next++]!;
        inFlight.add(ev.id);
        client.send(['EVENT', ev]);
      }
      try {
        await client.waitUntil(() => [...inFlight].some((id) => client.oks.has(id)), 'an OK', 15_000);
      } catch {
        return;
      }
      for (const id of [...inFlight]) {
        const ok = client.oks.get(id);
        if (!ok) continue;
        inFlight.delete(id);
        if (ok[2] === true) outcome.acked.add(id);
        else outcome.refusals.push(String(ok[3]));
      }
    }
  }

  function messages(from: Key, to: Key, count: number): Event[] {
    const t = nowSeconds() - 1000;
    return Array.from({ length: count }, (_, i) =>
      sign(from, 4444, randomBytes(120).toString('base64'), [['p', to.pk]], t + i),
    );
  }

  function stored(ids: Iterable<string>): Set<string> {
    const list = [...ids];
    if (list.length === 0) return new Set();
    const rows = two.sql(`SELECT id FROM events WHERE id IN (${list.map((id) => `'${id}'`).join(',')})`);
    return new Set(rows.split('\n').filter(Boolean));
  }

  it('loses no acknowledged event when one process is killed with SIGKILL mid-stream', async () => {
    const writer = newKey();
    const peer = newKey();
    const events = messages(writer, peer, 400);
    const outcome: Outcome = { acked: new Set(), refusals: [] };
    const client = await connect(one, writer);
    const running = publishSteadily(client, events, outcome);
    await client.waitUntil(() => outcome.acked.size >= 100, '100 acknowledged', 30_000);
    await one.kill9();
    await running;
    expect(outcome.acked.size).toBeGreaterThanOrEqual(100);
    expect(stored(outcome.acked).size).toBe(outcome.acked.size);
    await one.restart();
    // Process two serves the same history, including what one acknowledged just before it died.
    const reader = await connect(two, peer);
    const { events: replay } = await reader.req('all', { kinds: [4444], '#p': [peer.pk], limit: 2000 });
    const replayed = new Set(replay.map((e) => e.id));
    for (const id of outcome.acked) expect(replayed.has(id)).toBe(true);
  }, 120_000);

  it('refuses clearly while the database restarts under load, then stores again, losing nothing acknowledged', async () => {
    const writer = newKey();
    const peer = newKey();
    const events = messages(writer, peer, 300);
    const outcome: Outcome = { acked: new Set(), refusals: [] };
    const client = await connect(one, writer);
    const watcher = await connect(two, peer);
    const running = publishSteadily(client, events, outcome, 5);
    await client.waitUntil(() => outcome.acked.size >= 50, '50 acknowledged', 30_000);
    await pg.halt();
    await client.waitUntil(() => outcome.refusals.length >= 3, 'refusals while the database is away', 30_000);
    await pg.start();
    await running;
    // Clients kept their connections through it all.
    expect(client.closeCode).toBeUndefined();
    expect(watcher.closeCode).toBeUndefined();
    for (const text of outcome.refusals) expect(text).toBe('error: 中继的数据库暂时连不上，没有保存，请稍后再试');

    // The relay tries the database again with back-off; a client that retries gets through.
    const deadline = Date.now() + 30_000;
    for (;;) {
      const probe = await client.publish(sign(writer, 4444, 'probe', [['p', peer.pk]]));
      if (probe[2] === true) break;
      expect(probe[3]).toBe('error: 中继的数据库暂时连不上，没有保存，请稍后再试');
      if (Date.now() > deadline) throw new Error('the relay did not store again within 30 s');
      await watcher.waitUntil(() => false, 'a moment', 200).catch(() => undefined);
    }
    // Everything refused is sent again, as a client does, and now goes through.
    const refused = events.filter((e) => !outcome.acked.has(e.id));
    for (const e of refused) client.oks.delete(e.id);
    const retry: Outcome = { acked: new Set(), refusals: [] };
    await publishSteadily(client, refused, retry);
    expect(retry.refusals).toEqual([]);
    for (const id of retry.acked) outcome.acked.add(id);
    expect(outcome.acked.size).toBe(events.length);
    expect(stored(outcome.acked).size).toBe(events.length);
  }, 180_000);
});
