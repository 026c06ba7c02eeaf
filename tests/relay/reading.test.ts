// What the relay stores and gives back beyond the plain cases: direct messages under any filter
// that may match them, the size a direct message may have, and searches it will not run.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startRelay, type RelayHandle } from '../support/relay';
import { randomBytes } from '@noble/hashes/utils.js';
import { encrypt } from '../../src/client/nip44';
import { Limits } from '../../src/client/limits';
import { Client, newKey, sign, type Key } from './client';

let relay: RelayHandle;
const open: Client[] = [];

async function connect(key: Key): Promise<Client> {
  const c = await Client.authed(relay.wsUrl, key);
  open.push(c);
  return c;
}

beforeAll(async () => {
  relay = await startRelay();
});

afterAll(async () => {
  for (const c of open) c.close();
  await relay.stop();
});

describe('direct messages under filters that name more than the reader', () => {
  it('give the reader exactly its own conversations, stored and live', async () => {
    const [a, b, c] = [newKey(), newKey(), newKey()];
    const [ca, cb, cc] = [await connect(a), await connect(b), await connect(c)];
    const ab = sign(a, 4444, 'a to b', [['p', b.pk]]);
    const ba = sign(b, 4444, 'b to a', [['p', a.pk]]);
    const bc = sign(b, 4444, 'b to c', [['p', c.pk]]);
    for (const [client, event] of [[ca, ab], [cb, ba], [cb, bc]] as const) {
      expect((await client.publish(event))[2]).toBe(true);
    }
    const conversation = { kinds: [4444], authors: [a.pk, b.pk], '#p': [a.pk, b.pk] };
    const stored = await ca.req('talk', conversation);
    expect(stored.end[0]).toBe('EOSE');
    expect(new Set(stored.events.map((e) => e.content))).toEqual(new Set(['a to b', 'b to a']));
    const sentBack = await ca.req('sent', { '#p': [b.pk] });
    expect(sentBack.events.map((e) => e.content)).toEqual(['a to b']);
    expect((await cc.req('spy', conversation)).events).toEqual([]);
    const other = await cb.req('other', { kinds: [4444], '#p': [c.pk] });
    expect(other.events.map((e) => e.content)).toEqual(['b to c']);

    const mark = ca.messages.length;
    const reply = sign(b, 4444, 'live reply', [['p', a.pk]]);
    expect((await cb.publish(reply))[2]).toBe(true);
    await ca.waitFor((m) => m[0] === 'EVENT' && m[1] === 'talk', 'live reply', mark);
    const more = sign(a, 4444, 'live from a', [['p', b.pk]]);
    expect((await ca.publish(more))[2]).toBe(true);
    await ca.waitFor((m) => m[0] === 'EVENT' && m[1] === 'sent', 'own message live', mark);
    expect(ca.eventsFor('talk', mark).map((e) => e.content)).toEqual(['live reply', 'live from a']);
    expect(ca.eventsFor('sent', mark).map((e) => e.content)).toEqual(['live from a']);
  });

  it('are refused above the size our client can produce, with the reason', async () => {
    const [a, b] = [newKey(), newKey()];
    const ca = await connect(a);
    // The largest accept our client can write: a full card whose every character JSON escapes
    // to six bytes (eight distinct skills, as the client keeps no repeats).
    const worst = (n: number, last = '\u0001') => '\u0001'.repeat(n - 1) + last;
    const payload = {
      t: 'accept',
      name: worst(Limits.name),
      intro: worst(Limits.intro),
      skills: Array.from({ length: Limits.skills }, (_, i) =>
        worst(Limits.skill, String.fromCharCode(2 + i)),
      ),
    };
    const most = encrypt(JSON.stringify(payload), randomBytes(32)).length;
    expect((await ca.publish(sign(a, 4444, 'A'.repeat(most), [['p', b.pk]])))[2]).toBe(true);
    const over = await ca.publish(sign(a, 4444, 'A'.repeat(most + 1), [['p', b.pk]]));
    expect(over[2]).toBe(false);
    expect(over[3]).toMatch(/^invalid: 私信太长了/);
  });
});

describe('search', () => {
  it('refuses a search of too many terms with a reason and keeps serving', async () => {
    const a = newKey();
    const ca = await connect(a);
    const words = Array.from({ length: 17 }, (_, i) => `w${i}x`).join(' ');
    const refused = await ca.req('many', { kinds: [31000], search: words });
    expect(refused.end[0]).toBe('CLOSED');
    expect(refused.end[2]).toMatch(/^invalid: 搜索词太多了/);
    const sixteen = words.split(' ').slice(0, 16).join(' ');
    const fine = await ca.req('few', { kinds: [31000], search: sixteen });
    expect(fine.end[0]).toBe('EOSE');
  });
});
