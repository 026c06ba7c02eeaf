// The relay information document advertises the limits the relay enforces: the longest content
// it states is the longest an event it keeps can carry, not the size of the whole event.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startRelay, type RelayHandle } from '../support/relay';
import { Client, newKey, sign } from './client';

describe('relay information document', () => {
  let relay: RelayHandle;

  beforeAll(async () => {
    relay = await startRelay();
  });

  afterAll(async () => {
    await relay?.stop();
  });

  it('advertises a content length that the event limit lets through, and not a byte more', async () => {
    const res = await fetch(`${relay.httpUrl}/relay`, { headers: { Accept: 'application/nostr+json' } });
    const { limitation } = await res.json();
    const most: number = limitation.max_content_length;
    expect(most).toBeLessThan(limitation.max_message_length);
    const me = newKey();
    const client = await Client.authed(relay.wsUrl, me);
    try {
      // A card of today: its time has ten digits where the smallest event has one.
      const fits = sign(me, 31000, 'x'.repeat(most - 9), [['d', 'card']]);
      expect(JSON.stringify(fits).length).toBe(65_536);
      expect((await client.publish(fits))[2]).toBe(true);
      const over = sign(me, 31000, 'x'.repeat(most + 1), [['d', 'card']]);
      const refused = await client.publish(over);
      expect(refused[2]).toBe(false);
    } finally {
      client.close();
    }
  });
});
