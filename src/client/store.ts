// The profile's persisted record: one JSON text in the page's local storage per profile, and
// its history of direct messages: a record naming the parts it is stored in.
import { type HistoryRecord, joinHistory, splitHistory } from './history';
import type { ProfileState, ProfileStore } from './types';

/** The record of a profile with a key and a name and nothing else yet: no card, people or reports. */
export function emptyProfile(sk: string, name: string): ProfileState {
  return {
    sk,
    name,
    skills: [],
    projects: [],
    peers: {},
    ignored: {},
    blocked: {},
    reports: {},
    groups: {},
    read: {},
  };
}

export function storageKey(profile: string): string {
  return 'plm:' + profile;
}

/** The key of the profile's applied direct messages; ":" never occurs in a profile name. */
export function historyKey(profile: string): string {
  return 'plm:' + profile + ':history';
}

/** The key of the profile's public key, kept with a digest of the secret key it belongs to. */
export function publicKeyKey(profile: string): string {
  return 'plm:' + profile + ':pk';
}

/** The key of the profile's messages not yet accepted by the relay. */
export function outboxKey(profile: string): string {
  return 'plm:' + profile + ':outbox';
}

// Storage is looked up on each use: merely touching localStorage throws where the page may not
// use it (blocked cookies, some private modes), and that must count as unreadable storage.
function pageStorage(): Storage {
  return globalThis.localStorage;
}

/** Whether a history is stored under `key`, without reading it; false when storage fails. */
export function hasStoredHistory(key: string, storage?: Storage): boolean {
  try {
    return (storage ?? pageStorage()).getItem(key) !== null;
  } catch {
    return false;
  }
}

/** Never throws: unreadable storage reads as null, and a write that fails is dropped. */
export function createProfileStore(key: string, storage?: Storage): ProfileStore {
  const open = () => storage ?? pageStorage();
  return {
    get(): unknown {
      try {
        const text = open().getItem(key);
        return text === null ? null : JSON.parse(text);
      } catch {
        return null;
      }
    },
    set(value: unknown): void {
      try {
        open().setItem(key, JSON.stringify(value));
      } catch {
        // Full or unavailable: the session goes on in memory.
      }
    },
  };
}

/** Runs `step` as a task of its own, after whatever the page has waiting. */
export type Later = (step: () => void) => void;

const laterTask: Later = (step) => setTimeout(step, 0);

/**
 * The store of a profile's history. `get` reads the record with its parts; `set` writes the
 * parts one per task, then the record that names them, then drops the parts nothing names any
 * more. A newer `set` takes over from one still writing. Never throws; a write that fails is
 * dropped with what follows it, leaving the previous history as it was.
 */
export function createHistoryStore(
  key: string,
  storage?: Storage,
  later: Later = laterTask,
): ProfileStore {
  const open = () => storage ?? pageStorage();
  const partKey = (name: string) => key + '/' + name;
  const read = (k: string): unknown => {
    const text = open().getItem(k);
    return text === null ? null : JSON.parse(text);
  };
  let writing = 0;
  let serial = 0;

  return {
    get(): unknown {
      try {
        return joinHistory(read(key), (name) => {
          try {
            return read(partKey(name));
          } catch {
            return null;
          }
        });
      } catch {
        return null;
      }
    },
    set(value: unknown): void {
      const record = value as HistoryRecord;
      const { ids, at, parts } = splitHistory(record);
      const run = ++writing;
      // Names never reused: the parts the stored record names stay until it names others.
      const generation = Date.now().toString(36) + (serial++).toString(36);
      const names = parts.map((_, i) => `${generation}.${i}`);
      let next = 0;
      const step = () => {
        if (run !== writing) return;
        try {
          if (next < parts.length) {
            open().setItem(partKey(names[next]!), JSON.stringify(parts[next]));
            next++;
            later(step);
            return;
          }
          const head = { pk: record.pk, ids, ...(at ? { at } : {}), parts: names };
          open().setItem(key, JSON.stringify(head));
          const keep = new Set(names.map(partKey));
          const store = open();
          const stale: string[] = [];
          for (let i = 0; i < store.length; i++) {
            const k = store.key(i);
            if (k !== null && k.startsWith(key + '/') && !keep.has(k)) stale.push(k);
          }
          for (const k of stale) store.removeItem(k);
        } catch {
          // Full or unavailable: the stored record still names the previous, whole parts.
        }
      };
      later(step);
    },
  };
}

