// Set reconciliation against the real relay (NIP-77): an independent initiator finds exactly what
// it lacks and what only it has, under the same read rules as REQ, and the relay's bounds answer
// with NEG-ERR.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Negentropy, NegentropyStorage } from '@nostr-dev-kit/sync';
import { bytesToHex, hexToBytes, randomBytes } from '@noble/hashes/utils.js';
import type { Event } from 'nostr-tools/pure';
import { startRelay, type RelayHandle } from '../support/relay';
import { Client, newKey, nowSeconds, sign, type Key } from './client';

let relay: RelayHandle;
const open: Client[] = [];
const maxItems = 200;

async function connect(key: Key): Promise<Client> {
  const c = await Client.authed(relay.wsUrl, key);
  open.push(c);
  return c;
}

interface Sync {
  have: Set<string>;
  need: Set<string>;
  rounds: number;
  maxUp: number;
  maxDown: number;
}

let nextId = 0;

/**
 * Reconciles `local` (created_at, id) against the relay with the independent initiator: NEG-OPEN,
 * then NEG-MSG until it is satisfied, then NEG-CLOSE.
 */
async function reconcile(client: Client, filter: object, local: [number, string][]): Promise<Sync> {
  const storage = new NegentropyStorage();
  for (const [at, id] of local) storage.insert(at, id);
  storage.seal();
  const ne = new Negentropy(storage, 0);
  const sub = `neg${nextId++}`;
  const out: Sync = { have: new Set(), need: new Set(), rounds: 0, maxUp: 0, maxDown: 0 };
  let message: string | undefined = bytesToHex(await ne.initiate());
  let from = client.messages.length;
  client.send(['NEG-OPEN', sub, filter, message]);
  while (message !== undefined) {
    out.rounds++;
    out.maxUp = Math.max(out.maxUp, message.length);
    const reply = await client.waitFor(
      (m) => (m[0] === 'NEG-MSG' || m[0] === 'NEG-ERR') && m[1] === sub,
      `answer ${out.rounds} of ${sub}`,
      from,
    );
    from = client.messages.indexOf(reply) + 1;
    if (reply[0] === 'NEG-ERR') throw new Error(`NEG-ERR: ${String(reply[2])}`);
    out.maxDown = Math.max(out.maxDown, (reply[2] as string).length);
    const step = await ne.reconcile(hexToBytes(reply[2] as string));
    for (const id of step.have) out.have.add(bytesToHex(id));
    for (const id of step.need) out.need.add(bytesToHex(id));
    message = step.nextMessage ? bytesToHex(step.nextMessage) : undefined;
    if (message !== undefined) client.send(['NEG-MSG', sub, message]);
  }
  client.send(['NEG-CLOSE', sub]);
  return out;
}

/** The NEG-ERR reason that `sub` gets, from message `from` on. */
async function negErr(client: Client, sub: string, from: number, timeoutMs?: number): Promise<string> {
  const m = await client.waitFor((m) => m[0] === 'NEG-ERR' && m[1] === sub, `NEG-ERR of ${sub}`, from, timeoutMs);
  return m[2] as string;
}

function randomId(): string {
  return bytesToHex(randomBytes(32));
}

const [alice, bob, carol, dave] = [newKey(), newKey(), newKey(), newKey()];
let toBob: Event[] = [];
let toDave: Event[] = [];

beforeAll(async () => {
  relay = await startRelay({
    env: {
      PAIRLOOM_NEG_ITEMS: String(maxItems),
      PAIRLOOM_NEG_SESSIONS: '2',
      PAIRLOOM_NEG_MESSAGE_BYTES: '8192',
      PAIRLOOM_NEG_IDLE_TIMEOUT: '2',
    },
  });
  const ca = await connect(alice);
  // Three a second, so that neighbouring items often share a time and bounds need id prefixes.
  const base = nowSeconds() - 3600;
  toBob = Array.from({ length: 150 }, (_, i) =>
    sign(alice, 4444, `to bob ${i}`, [['p', bob.pk]], base + Math.floor(i / 3)),
  );
  toDave = Array.from({ length: 60 }, (_, i) =>
    sign(alice, 4444, `to dave ${i}`, [['p', dave.pk]], base + i),
  );
  for (const ok of await ca.publishAll([...toBob, ...toDave])) expect(ok[2]).toBe(true);
}, 120_000);

afterAll(async () => {
  for (const c of open) c.close();
  await relay.stop();
});

describe('set reconciliation', () => {
  it('finds exactly what the asker lacks and what only it has, for the author and the recipient', async () => {
    const missing = new Set(toBob.filter((_, i) => i % 9 === 4).map((e) => e.id));
    const extra = Array.from({ length: 7 }, (_, i) => [nowSeconds() - 100 * i, randomId()] as [number, string]);
    const local: [number, string][] = toBob
      .filter((e) => !missing.has(e.id))
      .map((e) => [e.created_at, e.id] as [number, string])
      .concat(extra);
    const filter = { kinds: [4444], '#p': [bob.pk] };
    for (const key of [alice, bob]) {
      const sync = await reconcile(await connect(key), filter, local);
      expect(sync.need).toEqual(missing);
      expect(sync.have).toEqual(new Set(extra.map(([, id]) => id)));
    }
  });

  it('agrees in one round on identical histories, and learns all from an empty one', async () => {
    const cb = await connect(bob);
    const all = toBob.map((e) => [e.created_at, e.id] as [number, string]);
    const same = await reconcile(cb, { kinds: [4444], '#p': [bob.pk] }, all);
    expect(same.need.size + same.have.size).toBe(0);
    expect(same.rounds).toBe(1);
    const empty = await reconcile(cb, { kinds: [4444], '#p': [bob.pk] }, []);
    expect(empty.need).toEqual(new Set(toBob.map((e) => e.id)));
    // Within the relay's message bound (8192 bytes before hex).
    expect(empty.maxDown).toBeLessThanOrEqual(2 * 8192);
  });

  it('shows a stranger nothing of other people\'s direct messages', async () => {
    const cc = await connect(carol);
    for (const filter of [{ kinds: [4444] }, { '#p': [bob.pk] }, { authors: [alice.pk] }, { ids: [toBob[0].id] }]) {
      const sync = await reconcile(cc, filter, []);
      expect(sync.need.size).toBe(0);
    }
  });

  it('refuses before login', async () => {
    const anon = await Client.open(relay.wsUrl);
    open.push(anon);
    const storage = new NegentropyStorage();
    storage.seal();
    const first = bytesToHex(await new Negentropy(storage, 0).initiate());
    anon.send(['NEG-OPEN', 'x', { kinds: [4444] }, first]);
    expect(await negErr(anon, 'x', 0)).toMatch(/^auth-required: /);
  });

  it('answers its bounds with NEG-ERR', async () => {
    const ca = await connect(alice);
    const storage = new NegentropyStorage();
    storage.seal();
    const first = bytesToHex(await new Negentropy(storage, 0).initiate());
    let from = ca.messages.length;

    // More items than a session may hold (150 + 60 > 200); a limit within it is answered.
    ca.send(['NEG-OPEN', 'big', { kinds: [4444], authors: [alice.pk] }, first]);
    expect(await negErr(ca, 'big', from)).toBe(`blocked: 要对账的事件太多了（最多 ${maxItems} 个）`);
    const limited = await reconcile(ca, { kinds: [4444], authors: [alice.pk], limit: 100 }, []);
    expect(limited.need.size).toBe(100);

    from = ca.messages.length;
    ca.send(['NEG-OPEN', 'hex', { kinds: [4444] }, 'zz']);
    expect(await negErr(ca, 'hex', from)).toMatch(/^invalid: /);
    ca.send(['NEG-OPEN', 'huge', { kinds: [4444] }, '61'.repeat(8193)]);
    expect(await negErr(ca, 'huge', from)).toMatch(/^blocked: /);
    ca.send(['NEG-OPEN', 'garbled', { kinds: [4444], '#p': [dave.pk] }, '6100']);
    expect(await negErr(ca, 'garbled', from)).toMatch(/^invalid: /);
    ca.send(['NEG-MSG', 'nobody', first]);
    expect(await negErr(ca, 'nobody', from)).toMatch(/^closed: /);

    // Two sessions at once; a third is refused until one closes.
    for (const sub of ['s1', 's2']) ca.send(['NEG-OPEN', sub, { kinds: [4444], '#p': [dave.pk] }, first]);
    await ca.waitUntil(
      () => ['s1', 's2'].every((s) => ca.messages.slice(from).some((m) => m[0] === 'NEG-MSG' && m[1] === s)),
      'both sessions answered',
    );
    ca.send(['NEG-OPEN', 's3', { kinds: [4444] }, first]);
    expect(await negErr(ca, 's3', from)).toBe('blocked: 同时进行的对账太多了（最多 2 个）');
    const later = ca.messages.length;
    ca.send(['NEG-CLOSE', 's1']);
    ca.send(['NEG-OPEN', 's3', { kinds: [4444], '#p': [dave.pk] }, first]);
    const answer = await ca.waitFor((m) => m[0] === 'NEG-MSG' && m[1] === 's3', 's3 answered', later);
    expect(answer[2]).toMatch(/^61/);

    // Sessions left waiting end on their own.
    expect(await negErr(ca, 's2', from)).toMatch(/^closed: /);
    expect(await negErr(ca, 's3', later)).toMatch(/^closed: /);
  });
});
