// The real /app page against the real relay: received messages are checked in the page's
// workers (the site's policy allows them), and a reload keeps what was applied.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as ntNip44 from 'nostr-tools/nip44';
import { bytesToHex } from '@noble/hashes/utils.js';
import { launchBrowser, newPerson, type BrowserHandle } from '../support/browser';
import { startRelay, type RelayHandle } from '../support/relay';
import { rawPeer } from './raw-peer';

let relay: RelayHandle;
let browser: BrowserHandle;

beforeAll(async () => {
  relay = await startRelay();
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
  await relay?.stop();
});

type Engine = {
  synced?: boolean;
  checkMode: string;
  rel(pk: string): string;
  thread(pk: string): { text: string; mine: boolean }[];
};

describe('the app page taking in its history', () => {
  it('checks in workers, applies what the people signed, and a reload keeps it all', async () => {
    const meSk = generateSecretKey();
    const peerSk = generateSecretKey();
    const me = getPublicKey(meSk);
    const peer = getPublicKey(peerSk);
    // The profile's other device and the peer, both signing with an independent implementation.
    const mine = await rawPeer(relay.wsUrl, meSk);
    const theirs = await rawPeer(relay.wsUrl, peerSk);
    const at = Math.floor(Date.now() / 1000) - 10;
    const dm = (from: typeof mine, sk: Uint8Array, to: string, payload: object, t: number) =>
      from.publish({
        kind: 4444,
        created_at: t,
        tags: [['p', to]],
        content: ntNip44.v2.encrypt(
          JSON.stringify(payload),
          ntNip44.v2.utils.getConversationKey(sk, to),
        ),
      });
    const card = { name: '阿青', intro: '写编译器', skills: ['Rust'] };
    await dm(mine, meSk, peer, { t: 'hello', ...card }, at);
    await dm(theirs, peerSk, me, { t: 'accept', ...card, name: '小林' }, at + 1);
    await dm(theirs, peerSk, me, { t: 'chat', text: '在吗', ms: (at + 2) * 1000 }, at + 2);
    mine.close();
    theirs.close();

    const person = await newPerson(browser.browser);
    const { page } = person;
    // A new device: the profile holds only the key.
    await page.addInitScript((sk) => {
      if (localStorage.getItem('plm:default') === null) {
        localStorage.setItem('plm:default', JSON.stringify({ sk, name: '阿青' }));
      }
    }, bytesToHex(meSk));
    await page.goto(`${relay.httpUrl}/app`);
    const state = () =>
      page.evaluate((p) => {
        const e = (window as unknown as { plm: Engine }).plm;
        return {
          synced: e.synced,
          mode: e.checkMode,
          rel: e.rel(p),
          texts: e.thread(p).map((m) => m.text),
        };
      }, peer);
    await page.waitForFunction(() => (window as unknown as { plm?: Engine }).plm?.synced === true);
    expect(await state()).toEqual({ synced: true, mode: 'workers', rel: 'friend', texts: ['在吗'] });

    // With a relay that never answers, the reloaded page still knows the friend and the
    // conversation: they come from storage, not from a replay.
    await page.routeWebSocket(/\/relay$/, () => {});
    await page.reload();
    await page.waitForFunction(() => 'plm' in window);
    expect(await state()).toMatchObject({ rel: 'friend', texts: ['在吗'] });
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('plm:default:history')!));
    expect(stored.pk).toBe(me);
    expect(stored.ids.length).toBe(2);

    // With the relay back, the replayed history adds nothing twice. With a history stored there
    // is little to check: the page does it, and no worker starts to compete with its start-up.
    await page.routeWebSocket(/\/relay$/, (ws) => ws.connectToServer());
    await page.reload();
    await page.waitForFunction(() => (window as unknown as { plm?: Engine }).plm?.synced === true);
    expect(await state()).toEqual({ synced: true, mode: 'page', rel: 'friend', texts: ['在吗'] });
    expect(person.problems).toEqual([]);
    await person.context.close();
  });
});
