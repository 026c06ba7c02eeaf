import { describe, expect, it } from 'vitest';
import { type HistoryRecord, readHistory, splitHistory } from './history';
import { createHistoryStore, createProfileStore, historyKey, storageKey } from './store';
import type { ChatMessage } from './types';

/** Just enough of Storage, with switches to make it fail. */
class MemoryStorage {
  data = new Map<string, string>();
  failReads = false;
  failWrites = false;
  getItem(key: string): string | null {
    if (this.failReads) throw new Error('SecurityError');
    return this.data.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.data.set(key, value);
  }
  removeItem(key: string): void {
    this.data.delete(key);
  }
  get length(): number {
    return this.data.size;
  }
  key(i: number): string | null {
    return [...this.data.keys()][i] ?? null;
  }
}

const asStorage = (m: MemoryStorage) => m as unknown as Storage;

describe('profile store', () => {
  it('keys each profile by "plm:" and its name, so two profiles never see each other', () => {
    expect(storageKey('default')).toBe('plm:default');
    const mem = new MemoryStorage();
    const a = createProfileStore(storageKey('a'), asStorage(mem));
    const b = createProfileStore(storageKey('b'), asStorage(mem));
    a.set({ sk: '1' });
    b.set({ sk: '2' });
    expect(a.get()).toEqual({ sk: '1' });
    expect(b.get()).toEqual({ sk: '2' });
    expect([...mem.data.keys()].sort()).toEqual(['plm:a', 'plm:b']);
  });

  it('reads null when missing, not JSON or unreadable', () => {
    const mem = new MemoryStorage();
    const store = createProfileStore('plm:x', asStorage(mem));
    expect(store.get()).toBeNull();
    mem.data.set('plm:x', '{"sk":');
    expect(store.get()).toBeNull();
    mem.data.set('plm:x', '{"name":"n"}');
    expect(store.get()).toEqual({ name: 'n' });
    mem.failReads = true;
    expect(store.get()).toBeNull();
  });

  it('swallows failed writes and leaves absent fields out', () => {
    const mem = new MemoryStorage();
    const store = createProfileStore('plm:x', asStorage(mem));
    store.set({ name: 'n', relay: undefined });
    expect(mem.data.get('plm:x')).toBe('{"name":"n"}');
    mem.failWrites = true;
    expect(() => store.set({ name: 'm' })).not.toThrow();
    expect(mem.data.get('plm:x')).toBe('{"name":"n"}');
  });

  it('treats a page without local storage as unreadable and unwritable', () => {
    const store = createProfileStore('plm:x');
    expect(typeof globalThis.localStorage).toBe('undefined');
    expect(store.get()).toBeNull();
    expect(() => store.set({})).not.toThrow();
  });
});

describe('history store', () => {
  const hex = (n: number) => n.toString(16).padStart(64, '0');
  const pk = 'f'.repeat(64);
  /** A record of `peers` threads of `each` messages and `ids` further ids; `tag` marks its texts. */
  function record(peers: number, each: number, ids: number, tag: string): HistoryRecord {
    const msgs: Record<string, ChatMessage[]> = {};
    let n = 0;
    for (let p = 0; p < peers; p++) {
      msgs[hex(1_000_000 + p)] = Array.from({ length: each }, (_, i) => ({
        id: hex(++n),
        mine: i % 2 === 0,
        text: `${tag} ${i}`,
        ts: i,
        ms: i * 1000,
      }));
    }
    return { pk, ids: Array.from({ length: ids }, (_, i) => hex(500_000 + i)), msgs };
  }
  /** A store whose tasks wait in a queue the test runs by hand. */
  function manual(mem: MemoryStorage) {
    const queue: (() => void)[] = [];
    const store = createHistoryStore(historyKey('p'), asStorage(mem), (step) => queue.push(step));
    const run = (steps = Infinity) => {
      for (let i = 0; i < steps && queue.length > 0; i++) queue.shift()!();
    };
    return { store, run, queue };
  }
  const read = (raw: unknown) => {
    const h = readHistory(raw, pk);
    return { seen: [...h.seen].sort(), msgs: Object.fromEntries(h.msgs) };
  };

  it.each([
    ['one thread over two parts', [450], 0],
    ['several threads across the borders of parts, one message left over', [199, 2, 200, 1, 399], 0],
    ['a thread of exactly one part', [200], 0],
    ['ids over two and a half parts', [3], 2500],
    ['ids of exactly one part', [], 1000],
  ])('splits %s into parts of at most 200 messages and 1000 ids, in order', (_name, sizes, ids) => {
    const rec = record(sizes.length, Math.max(0, ...sizes), ids, 's');
    Object.values(rec.msgs).forEach((thread, i) => thread.splice(sizes[i]!));
    const { ids: own, parts } = splitHistory(rec);
    const counts = parts.map((p) => Object.values(p.msgs ?? {}).reduce((n, t) => n + t.length, 0));
    const messageParts = counts.filter((n) => n > 0);
    // Full parts, the rest in the last one.
    expect(messageParts.slice(0, -1).every((n) => n === 200)).toBe(true);
    expect(messageParts.length).toBe(Math.ceil(sizes.reduce((a, b) => a + b, 0) / 200));
    for (const p of parts) expect(p.ids?.length ?? 0).toBeLessThanOrEqual(1000);
    expect(own).toEqual(rec.ids.slice(-1000));
    // Taken back in order, the parts give the record again.
    const joined: Record<string, ChatMessage[]> = {};
    for (const p of parts) {
      for (const [peer, t] of Object.entries(p.msgs ?? {})) (joined[peer] ??= []).push(...t);
    }
    expect(joined).toEqual(rec.msgs);
    expect([...parts.flatMap((p) => p.ids ?? []), ...own]).toEqual(rec.ids);
  });

  it('writes a large history in parts, one per task, and reads back what was written', () => {
    const mem = new MemoryStorage();
    const { store, run, queue } = manual(mem);
    const rec = record(7, 130, 2500, 'a');
    store.set(rec);
    expect(mem.data.size).toBe(0);
    let tasks = 0;
    while (queue.length > 0) {
      const before = mem.data.size;
      run(1);
      tasks++;
      expect(mem.data.size - before).toBeLessThanOrEqual(1);
    }
    // 910 messages and 1500 ids beyond the record's own: several parts, none of them large.
    expect(tasks).toBeGreaterThan(5);
    for (const text of mem.data.values()) expect(text.length).toBeLessThan(80_000);
    expect(read(store.get())).toEqual(read(rec));
  });

  it('a write cut short or failing leaves the previous history whole; the next one cleans up', () => {
    const mem = new MemoryStorage();
    const { store, run } = manual(mem);
    const a = record(3, 150, 10, 'a');
    store.set(a);
    run();
    store.set(record(3, 150, 10, 'b'));
    run(2);
    expect(read(store.get())).toEqual(read(a));
    mem.failWrites = true;
    store.set(record(3, 150, 10, 'c'));
    run();
    mem.failWrites = false;
    expect(read(store.get())).toEqual(read(a));
    // A newer write takes over from one still running; afterwards only its parts remain.
    store.set(record(3, 150, 10, 'd'));
    run(1);
    const e = record(2, 150, 1200, 'e');
    store.set(e);
    run();
    expect(read(store.get())).toEqual(read(e));
    const index = JSON.parse(mem.data.get(historyKey('p'))!);
    expect([...mem.data.keys()].sort()).toEqual(
      [historyKey('p'), ...index.parts.map((n: string) => historyKey('p') + '/' + n)].sort(),
    );
  });

  it('reads the older whole form, and a lost part costs only its own messages', () => {
    const mem = new MemoryStorage();
    const whole = record(2, 5, 3, 'w');
    mem.data.set(historyKey('p'), JSON.stringify(whole));
    const { store, run } = manual(mem);
    expect(read(store.get())).toEqual(read(whole));

    const rec = record(3, 200, 0, 'x');
    store.set(rec);
    run();
    const index = JSON.parse(mem.data.get(historyKey('p'))!);
    mem.data.delete(historyKey('p') + '/' + index.parts[1]);
    mem.data.set(historyKey('p') + '/' + index.parts[2], '{not json');
    const got = readHistory(store.get(), pk);
    // Neither shown nor marked applied: the next replay brings them back.
    expect(got.msgs.size).toBe(1);
    expect([...got.seen].sort()).toEqual(rec.msgs[hex(1_000_000)]!.map((m) => m.id).sort());
  });
});
