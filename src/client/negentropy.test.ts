import { describe, expect, it } from 'vitest';
import { Negentropy, NegentropyStorage } from '@nostr-dev-kit/sync';
import { sha256 } from '@noble/hashes/sha2.js';
import { encodeVarint, fingerprint, NegentropyError, NegentropyInitiator, type NegItem } from './negentropy';
import { toHex } from './nostr';

// Deterministic ids and times, so a failing case fails the same way again.
function items(count: number, seed: string, times: (i: number) => number): NegItem[] {
  return Array.from({ length: count }, (_, i) => ({
    at: times(i),
    id: sha256(new TextEncoder().encode(`${seed}:${i}`)),
  }));
}

async function responder(set: readonly NegItem[], frameLimit = 0): Promise<Negentropy> {
  const storage = new NegentropyStorage();
  for (const it of set) storage.insert(it.at, it.id);
  storage.seal();
  return new Negentropy(storage, frameLimit);
}

// Runs a whole reconciliation; the relay side is the independent implementation.
async function reconcile(
  client: readonly NegItem[],
  relay: readonly NegItem[],
  opts: { clientFrame?: number; relayFrame?: number } = {},
) {
  const ours = new NegentropyInitiator(client, opts.clientFrame ?? 0);
  const theirs = await responder(relay, opts.relayFrame ?? 0);
  const have = new Set<string>();
  const need = new Set<string>();
  let message: Uint8Array | null = ours.initiate();
  let rounds = 0;
  while (message) {
    if (opts.clientFrame) expect(message.length).toBeLessThanOrEqual(opts.clientFrame);
    const answer = await theirs.reconcile(message);
    expect(answer.nextMessage).toBeDefined();
    const round = ours.reconcile(answer.nextMessage!);
    for (const id of round.have) have.add(toHex(id));
    for (const id of round.need) need.add(toHex(id));
    message = round.next;
    rounds++;
    expect(rounds).toBeLessThan(100);
  }
  return { have, need, rounds };
}

const day = 86_400;
const base = 1_760_000_000;
const spread = (i: number) => base + i * 37;
// Many items in one second: the bounds between them need id prefixes.
const crowded = (i: number) => base + Math.floor(i / 500);

describe('reconciliation against an independent responder', () => {
  const shared = items(4000, 'shared', spread);
  const cases: {
    name: string;
    client: NegItem[];
    relay: NegItem[];
    clientFrame?: number;
    relayFrame?: number;
  }[] = [
    { name: 'identical', client: shared, relay: shared },
    { name: 'both empty', client: [], relay: [] },
    { name: 'client empty', client: [], relay: shared },
    { name: 'relay empty', client: shared, relay: [] },
    { name: 'client misses 1', client: shared.filter((_, i) => i !== 1234), relay: shared },
    { name: 'client misses 100', client: shared.filter((_, i) => i % 40 !== 7), relay: shared },
    { name: 'client misses 3999', client: shared.slice(0, 1), relay: shared },
    {
      name: 'both miss some',
      client: [...shared.filter((_, i) => i % 97 !== 0), ...items(30, 'client-only', spread)],
      relay: [...shared.filter((_, i) => i % 61 !== 5), ...items(45, 'relay-only', spread)],
    },
    {
      name: 'old items published late',
      client: shared,
      relay: [...shared, ...items(100, 'late', (i) => base - day + i)],
    },
    {
      name: 'one crowded second',
      client: items(3000, 'crowd', crowded).filter((_, i) => i % 11 !== 0),
      relay: items(3000, 'crowd', crowded).filter((_, i) => i % 13 !== 0),
    },
    {
      name: 'frame-limited both ways',
      client: [...shared.filter((_, i) => i % 3 !== 0), ...items(500, 'mine', spread)],
      relay: shared,
      clientFrame: 4096,
      relayFrame: 32_768,
    },
  ];

  it.each(cases)('$name', async ({ client, relay, clientFrame, relayFrame }) => {
    const clientIds = new Set(client.map((it) => toHex(it.id)));
    const relayIds = new Set(relay.map((it) => toHex(it.id)));
    const { have, need } = await reconcile(client, relay, {
      ...(clientFrame ? { clientFrame } : {}),
      ...(relayFrame ? { relayFrame } : {}),
    });
    expect([...have].sort()).toEqual([...clientIds].filter((id) => !relayIds.has(id)).sort());
    expect([...need].sort()).toEqual([...relayIds].filter((id) => !clientIds.has(id)).sort());
  });

  it('settles identical sets of thousands in one round trip with a small opening', async () => {
    const opening = new NegentropyInitiator(shared).initiate();
    expect(opening.length).toBeLessThan(1024);
    expect((await reconcile(shared, shared)).rounds).toBe(1);
  });
});

describe('fingerprint', () => {
  it('hashes the little-endian sum modulo 2^256 with the count', () => {
    const max = new Uint8Array(32).fill(0xff);
    const one = new Uint8Array(32);
    one[0] = 1;
    // 2^256 - 1 + 1 wraps to zero.
    const expected = sha256(Uint8Array.from([...new Uint8Array(32), ...encodeVarint(2)]));
    expect(toHex(fingerprint([max, one]))).toBe(toHex(expected.subarray(0, 16)));
    // The carry crosses bytes: 0xff + 0x01 in byte 0 carries into byte 1.
    const low = new Uint8Array(32);
    low[0] = 0xff;
    const sum = new Uint8Array(32);
    sum[1] = 1;
    const carried = sha256(Uint8Array.from([...sum, ...encodeVarint(2)]));
    expect(toHex(fingerprint([low, one]))).toBe(toHex(carried.subarray(0, 16)));
  });

  it.each([
    [0, [0]],
    [127, [0x7f]],
    [128, [0x81, 0x00]],
    [16_383, [0xff, 0x7f]],
    [16_384, [0x81, 0x80, 0x00]],
  ])('varint %i', (n, bytes) => {
    expect([...encodeVarint(n)]).toEqual(bytes);
  });
});

describe('messages a relay may send that are not of the protocol', () => {
  const client = new NegentropyInitiator(items(100, 'x', spread));
  const id = new Uint8Array(32);
  const cases: [string, number[]][] = [
    ['empty', []],
    ['another version', [0x62]],
    ['an id list cut short', [0x61, 0x00, 0x02, 0x02, ...id]],
    ['an id list claiming billions', [0x61, 0x00, 0x02, 0x8f, 0xff, 0xff, 0xff, 0x7f]],
    ['an unknown mode', [0x61, 0x00, 0x00, 0x07]],
    ['a bound prefix past 32 bytes', [0x61, 0x05, 0x21, ...new Uint8Array(33), 0x00]],
    ['a varint past 2^53', [0x61, ...new Array(9).fill(0xff), 0x7f, 0x00, 0x00]],
    ['a range after the top', [0x61, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00]],
    ['ranges going down', [0x61, 0x8a, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00]],
  ];
  it.each(cases)('%s', (_, bytes) => {
    expect(() => client.reconcile(Uint8Array.from(bytes))).toThrow(NegentropyError);
  });
});
