// A stranger who fills someone's inbox with junk must not push their friends out of the history a
// new device replays: the relay answers newest first within a limit, so the client asks apart for
// the messages of the people it wrote to.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startRelay, type RelayHandle } from '../support/relay';
import { authEvent, Client, newKey, nowSeconds, sign } from '../relay/client';
import { enginesOn, synced, until } from './real-engines';

let relay: RelayHandle;
const engines = enginesOn(() => relay.wsUrl);
const engine = (name?: string) => engines.engine(name);
const clients: Client[] = [];

beforeAll(async () => {
  // One stranger's burst must be stored, not refused, to show what it does to the replay: the
  // client must hold up where the relay's limits alone would not.
  relay = await startRelay({
    env: {
      PAIRLOOM_RATE_EVENTS: '100000',
      PAIRLOOM_RATE_EVENTS_BURST: '100000',
      PAIRLOOM_STRANGER_DMS: '4000',
    },
  });
});
afterAll(async () => {
  engines.closeAll();
  for (const c of clients) c.close();
  await relay?.stop();
});

describe('a crowded inbox', () => {
  it('still gives a new device every message of its friends', async () => {
    const a = engine('阿青');
    const b = engine('小林');
    await Promise.all([synced(a), synced(b)]);
    await a.hello(b.pk);
    await until(() => expect(b.rel(a.pk)).toBe('incoming'));
    await b.accept(a.pk);
    await until(() => expect(a.rel(b.pk)).toBe('friend'));
    await b.chat(a.pk, '别把我弄丢了');
    await until(() => expect(a.thread(b.pk).map((m) => m.text)).toContain('别把我弄丢了'));

    // 2,100 newer messages from one stranger: more than one newest-first answer holds.
    const stranger = newKey();
    const junk = await Client.open(relay.wsUrl);
    clients.push(junk);
    const auth = authEvent(stranger, relay.wsUrl, await junk.challenge());
    junk.send(['AUTH', auth]);
    expect((await junk.ok(auth.id))[2]).toBe(true);
    const later = nowSeconds() + 1;
    const flood = Array.from({ length: 2100 }, (_, i) =>
      sign(stranger, 4444, `junk ${i}`, [['p', a.pk]], later + (i % 30)),
    );
    expect((await junk.publishAll(flood)).filter((ok) => ok[2] !== true)).toEqual([]);

    const device = engine();
    device.importKey(a.nsec);
    device.connect();
    await synced(device, 30_000);
    await until(() => expect(device.rel(b.pk)).toBe('friend'), 30_000);
    await until(
      () =>
        expect(device.thread(b.pk).map((m) => [m.mine, m.text])).toContainEqual([
          false,
          '别把我弄丢了',
        ]),
      30_000,
    );
  });
});
