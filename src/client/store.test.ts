import { describe, expect, it } from 'vitest';
import { createProfileStore, storageKey } from './store';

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
