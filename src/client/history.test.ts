import { describe, expect, it } from 'vitest';
import { type EventPlace, MAX_OWN, readHistory, writeHistory } from './history';
import type { NostrEvent } from './types';
import { createHistoryStore } from './store';

const hex = (n: number) => n.toString(16).padStart(64, '0');
const pk = 'f'.repeat(64);
const peer = 'e'.repeat(64);

class MemoryStorage {
  data = new Map<string, string>();
  getItem = (k: string) => this.data.get(k) ?? null;
  setItem = (k: string, v: string) => void this.data.set(k, v);
  removeItem = (k: string) => void this.data.delete(k);
  get length() {
    return this.data.size;
  }
  key = (i: number) => [...this.data.keys()][i] ?? null;
}

describe('the places of applied events kept with the history', () => {
  it('survive a write split into parts and a read, for ids outside threads', () => {
    // More ids than one part holds, so places travel in the parts and in the record.
    const seen = new Set<string>();
    const places = new Map<string, EventPlace>();
    for (let i = 1; i <= 2500; i++) {
      seen.add(hex(i));
      places.set(hex(i), [1_700_000_000 + i, peer, (i % 2) as 0 | 1]);
    }
    // One applied id stored before places were kept: seen, without a place.
    seen.add(hex(9999));
    const storage = new MemoryStorage();
    const store = createHistoryStore('h', storage as unknown as Storage, (step) => step());
    store.set(writeHistory(pk, { seen, msgs: new Map(), places }));
    expect(storage.data.size).toBeGreaterThan(2);
    const back = readHistory(store.get(), pk);
    expect(back.seen).toEqual(seen);
    expect(back.places).toEqual(places);
  });

  it.each([
    ['not a triple', [1, peer]],
    ['a negative time', [-1, peer, 0]],
    ['a fractional time', [1.5, peer, 0]],
    ['a peer that is no key', [1, 'x', 0]],
    ['the profile itself as peer', [1, pk, 0]],
    ['an author flag other than 0 or 1', [1, peer, 2]],
  ])('a damaged place (%s) is dropped, its id still counts as applied', (_, place) => {
    const h = readHistory({ pk, ids: [hex(1)], msgs: {}, at: { [hex(1)]: place } }, pk);
    expect(h.seen.has(hex(1))).toBe(true);
    expect(h.places!.size).toBe(0);
  });
});

describe('own signed messages kept with the history', () => {
  const own = (i: number): NostrEvent => ({
    id: hex(i),
    pubkey: pk,
    created_at: 1_700_000_000 + i,
    kind: 4444,
    tags: [['p', peer]],
    content: `c${i}`,
    sig: 'a'.repeat(128),
  });

  it('keep the newest within the bound through parts and back', () => {
    const kept = new Map<string, NostrEvent>();
    for (let i = 1; i <= MAX_OWN + 20; i++) kept.set(hex(i), own(i));
    const storage = new MemoryStorage();
    const store = createHistoryStore('h', storage as unknown as Storage, (step) => step());
    store.set(writeHistory(pk, { seen: new Set(), msgs: new Map(), own: kept }));
    const back = readHistory(store.get(), pk).own!;
    expect(back.size).toBe(MAX_OWN);
    expect(back.has(hex(20))).toBe(false);
    expect(back.get(hex(MAX_OWN + 20))).toEqual(own(MAX_OWN + 20));
  });

  it.each([
    ['another author', { pubkey: peer }],
    ['another kind', { kind: 1 }],
    ['no signature', { sig: '' }],
    ['a content past 64 KiB', { content: 'x'.repeat(64 * 1024 + 1) }],
    ['tags that are not lists of texts', { tags: [['p', 1]] }],
    ['a fractional time', { created_at: 1.5 }],
  ])('one with %s is not kept', (_, change) => {
    const h = readHistory({ pk, ids: [], msgs: {}, own: [{ ...own(1), ...change }, own(2)] }, pk);
    expect([...h.own!.keys()]).toEqual([hex(2)]);
  });
});
