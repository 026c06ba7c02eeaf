// The profile's persisted record: one JSON text in the page's local storage per profile.
import type { ProfileStore } from './types';

export function storageKey(profile: string): string {
  return 'plm:' + profile;
}

/** The key of the profile's applied direct messages; ":" never occurs in a profile name. */
export function historyKey(profile: string): string {
  return 'plm:' + profile + ':history';
}

// Storage is looked up on each use: merely touching localStorage throws where the page may not
// use it (blocked cookies, some private modes), and that must count as unreadable storage.
function pageStorage(): Storage {
  return globalThis.localStorage;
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
