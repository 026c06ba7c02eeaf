// A profile with a stored history reconciles it with the relay and fetches only what it lacks;
// the state it reaches must be the one a replay of the same stored profile reaches. The relay's
// store and the stored history differ as a reload or a second device finds them.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import * as ntNip44 from 'nostr-tools/nip44';
import type { Event } from 'nostr-tools/pure';
import { ClientEngine } from '../../src/client/engine';
import { toHex } from '../../src/client/nostr';
import type { ProfileStore, WebSocketCtor } from '../../src/client/types';
import { startRelay, type RelayHandle } from '../support/relay';
import { Client, newKey, sign, type Key } from '../relay/client';
import { synced, until } from './real-engines';

// The biggest row signs, stores and checks thousands of events under the sanitizers.
const LONG = 600_000;

let relay: RelayHandle;
const open: ClientEngine[] = [];
const clients: Client[] = [];

beforeAll(async () => {
  relay = await startRelay({
    // Every row logs in several engines and publishers from one address.
    env: {
      PAIRLOOM_RATE_EVENTS: '100000',
      PAIRLOOM_RATE_EVENTS_BURST: '100000',
      PAIRLOOM_RATE_AUTH: '1000',
      PAIRLOOM_RATE_AUTH_BURST: '1000',
    },
  });
});
afterAll(async () => {
  for (const e of open) e.close();
  for (const c of clients) c.close();
  await relay?.stop();
});

function memory(initial: unknown): ProfileStore & { value: unknown } {
  const store = {
    value: initial === null ? null : JSON.parse(JSON.stringify(initial)),
    get: () => store.value,
    set: (v: unknown) => (store.value = JSON.parse(JSON.stringify(v))),
  };
  return store;
}

interface Traffic {
  /** Events of the one-shot fetches of missing ids. */
  fetched: number;
  negOpens: number;
  /** The "dm" subscriptions asked for: the live one, and the replay's if it came to that. */
  dmReqs: unknown[][];
}

const newTraffic = (): Traffic => ({ fetched: 0, negOpens: 0, dmReqs: [] });

// The `ws` socket, counting what the engine gets; `refuse` answers every NEG-OPEN with NEG-ERR
// in the relay's place, which forces the replay.
function socketClass(traffic: Traffic, refuse: boolean): WebSocketCtor {
  class Counted extends WebSocket {
    constructor(url: string) {
      super(url);
      this.on('message', (data) => {
        if (String(data).startsWith('["EVENT","dmn"')) traffic.fetched++;
      });
    }
    override send(data: unknown): void {
      const text = String(data);
      if (text.startsWith('["REQ","dm",')) traffic.dmReqs.push(JSON.parse(text) as unknown[]);
      if (text.startsWith('["NEG-OPEN"')) {
        traffic.negOpens++;
        if (refuse) {
          const id = (JSON.parse(text) as unknown[])[1];
          const answer = JSON.stringify(['NEG-ERR', id, 'blocked: not for this test']);
          setImmediate(() => this.emit('message', Buffer.from(answer), false));
          return;
        }
      }
      super.send(text);
    }
  }
  return Counted as unknown as WebSocketCtor;
}

function engineOf(profile: unknown, history: ProfileStore, WS: WebSocketCtor): ClientEngine {
  const e = new ClientEngine({ store: memory(profile), history, relay: relay.wsUrl, WS });
  open.push(e);
  return e;
}

const conversationKeys = new Map<string, Uint8Array>();
function dm(from: Key, to: string, payload: Record<string, unknown>, at: number): Event {
  const pair = from.pk + to;
  let key = conversationKeys.get(pair);
  if (!key) {
    key = ntNip44.v2.utils.getConversationKey(from.sk, to);
    conversationKeys.set(pair, key);
  }
  return sign(from, 4444, ntNip44.v2.encrypt(JSON.stringify(payload), key), [['p', to]], at);
}

async function publish(key: Key, events: Event[]): Promise<void> {
  if (events.length === 0) return;
  const c = await Client.authed(relay.wsUrl, key);
  clients.push(c);
  const oks = await c.publishAll(events, LONG);
  expect(oks.filter((ok) => ok[2] !== true)).toEqual([]);
  c.close();
}

// The relay losing events, as a restore from an older backup would.
function forget(events: Event[]): void {
  if (events.length === 0) return;
  const ids = events.map((e) => `'${e.id}'`).join(',');
  relay.sql(
    `DELETE FROM tags WHERE ev IN (SELECT seq FROM events WHERE id IN (${ids}));` +
      `DELETE FROM events WHERE id IN (${ids});`,
  );
}

interface Case {
  name: string;
  /** Chats on the relay before the first device stores its history. */
  before: number;
  /** Chats published after that: the stored history lacks them. */
  after: number;
  /** Of the chats before, how many the relay then loses (every one: "all"). */
  lost: number | 'all';
  /** Chats published after, dated before everything stored. */
  late: number;
}

const cases: Case[] = [
  { name: 'identical', before: 40, after: 0, lost: 0, late: 0 },
  { name: 'the relay empty', before: 40, after: 0, lost: 'all', late: 0 },
  { name: '1 missing', before: 40, after: 1, lost: 0, late: 0 },
  { name: '100 missing', before: 40, after: 100, lost: 0, late: 0 },
  { name: '3,999 missing', before: 0, after: 3999, lost: 0, late: 0 },
  { name: 'both sides missing some', before: 60, after: 40, lost: 25, late: 0 },
  { name: 'old messages published late', before: 40, after: 0, lost: 0, late: 30 },
];

describe('reconciling the stored history gives the state a replay gives', () => {
  it.each(cases)('$name', { timeout: LONG }, async ({ before, after, lost, late }) => {
    const me = newKey();
    const friend = newKey();
    const start = Math.floor(Date.now() / 1000) - 5 * 86_400;
    // Every second chat is the profile's own (sent from another device), except in the big case,
    // where the friend's daily quota to the profile is what holds the most.
    const chat = (i: number, at: number, own: boolean) =>
      own
        ? dm(me, friend.pk, { t: 'chat', text: `我 ${i}`, ms: at * 1000 }, at)
        : dm(friend, me.pk, { t: 'chat', text: `你 ${i}`, ms: at * 1000 }, at);
    const own = (i: number) => after < 1000 && i % 2 === 0;
    const hello = dm(me, friend.pk, { t: 'hello', name: '我', intro: '', skills: [] }, start);
    const accept = dm(friend, me.pk, { t: 'accept', name: '友', intro: '', skills: [] }, start + 1);
    const first = Array.from({ length: before }, (_, i) => chat(i, start + 10 + i * 60, own(i)));
    await publish(me, [hello, ...first.filter((e) => e.pubkey === me.pk)]);
    await publish(friend, [accept, ...first.filter((e) => e.pubkey === friend.pk)]);

    // The first device stores what the relay had then.
    const profile = { sk: toHex(me.sk), name: '我' };
    const firstTraffic = newTraffic();
    const firstHistory = memory(null);
    const device = engineOf(profile, firstHistory, socketClass(firstTraffic, false));
    device.connect();
    await synced(device, LONG);
    device.save();
    const storedProfile = JSON.parse(JSON.stringify(device.state)) as unknown;
    device.close();
    expect(firstTraffic.negOpens).toBe(0);

    const gone = lost === 'all' ? [hello, accept, ...first] : first.slice(0, lost);
    forget(gone);
    const next = Array.from({ length: after }, (_, i) =>
      chat(before + i, start + 10 + (before + i) * 60, own(before + i)),
    );
    const old = Array.from({ length: late }, (_, i) => chat(10_000 + i, start + 2 + i, own(i)));
    const added = [...next, ...old];
    await publish(me, added.filter((e) => e.pubkey === me.pk));
    await publish(friend, added.filter((e) => e.pubkey === friend.pk));

    const reconcileTraffic = newTraffic();
    const replayTraffic = newTraffic();
    const reconciled = engineOf(
      storedProfile,
      memory(firstHistory.value),
      socketClass(reconcileTraffic, false),
    );
    const replayed = engineOf(
      storedProfile,
      memory(firstHistory.value),
      socketClass(replayTraffic, true),
    );
    reconciled.connect();
    replayed.connect();
    await Promise.all([synced(reconciled, LONG), synced(replayed, LONG)]);

    expect(reconcileTraffic.negOpens).toBeGreaterThan(0);
    expect(replayTraffic.negOpens).toBeGreaterThan(0);
    // Reconciled: only the live subscription, no replay.
    const limits = reconcileTraffic.dmReqs.map((m) => m.slice(2).map((f) => (f as { limit: number }).limit));
    expect(limits).toEqual([[0, 0]]);
    // Only what the stored history lacks is fetched: in the big case the newest 2,000, as many
    // as the login asks for.
    expect(reconcileTraffic.fetched).toBe(Math.min(added.length, 2000));
    expect(reconciled.rel(friend.pk)).toBe('friend');
    expect(reconciled.state.peers).toEqual(replayed.state.peers);
    expect(reconciled.msgs).toEqual(replayed.msgs);
    expect([...reconciled.seen].sort()).toEqual([...replayed.seen].sort());
    // Nothing the relay lost is lost here, and everything new arrived.
    expect(reconciled.thread(friend.pk).length).toBe(Math.min(before + after + late, 2000));
    // Live after the reconciliation: a new message arrives without asking.
    const count = reconciled.thread(friend.pk).length;
    // In the big case the friend has sent the profile the 4,000 a day one person may send
    // another, so the new message is the profile's own, from its other device.
    const [from, to] = after >= 1000 ? [me, friend] : [friend, me];
    const live = dm(from, to.pk, { t: 'chat', text: '还在吗', ms: Date.now() }, start + 4 * 86_400);
    await publish(from, [live]);
    await until(() => expect(reconciled.thread(friend.pk).length).toBe(count + 1));
    expect(reconciled.seen.has(live.id)).toBe(true);
    // The relay heals from the client: the own messages it lost are back.
    const ownLost = gone.filter((e) => e.pubkey === me.pk).map((e) => `'${e.id}'`);
    if (ownLost.length > 0) {
      await until(() =>
        expect(relay.sql(`SELECT count(*) FROM events WHERE id IN (${ownLost.join(',')})`).trim())
          .toBe(String(ownLost.length)),
      );
    }
  });
});
