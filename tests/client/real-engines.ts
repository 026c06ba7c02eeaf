// Engines of our own client against a real relay, in Node with the `ws` socket: each on a memory
// store, closed by the test file that made them.
import { expect, vi } from 'vitest';
import WebSocket from 'ws';
import { ClientEngine } from '../../src/client/engine';
import type { WebSocketCtor } from '../../src/client/types';

export interface Engines {
  /** An engine on a memory store; with `name` it gets a fresh identity and connects. */
  engine(name?: string): ClientEngine;
  /** Closes every engine made so far. */
  closeAll(): void;
}

export function enginesOn(relayUrl: () => string): Engines {
  const made: ClientEngine[] = [];
  return {
    engine(name?: string): ClientEngine {
      let stored: unknown = null;
      const e = new ClientEngine({
        store: { get: () => stored, set: (v) => (stored = JSON.parse(JSON.stringify(v))) },
        relay: relayUrl(),
        WS: WebSocket as unknown as WebSocketCtor,
      });
      made.push(e);
      if (name !== undefined) {
        e.create(name);
        e.connect();
      }
      return e;
    },
    closeAll(): void {
      for (const e of made.splice(0)) e.close();
    },
  };
}

export const until = (check: () => void, timeout = 15_000) =>
  vi.waitFor(check, { timeout, interval: 10 });

/** Waits until the engine is online with its history delivered and applied. */
export async function synced(e: ClientEngine, timeout?: number): Promise<void> {
  await until(() => expect(e.status === 'online' && e.synced === true).toBe(true), timeout);
  await e.drained();
}
