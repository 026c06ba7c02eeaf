// Notifications in Chromium with the permission granted, against the real relay: which messages
// raise one and which do not. The page's Notification constructor is wrapped by an init script
// that records each construction and forwards it to the real one, so the record is what the page
// did. "Not in front" is real focus: with focus emulation off, another tab in front takes it.
// For the replay case A's session closes and connects again, so the page stays where it is.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  launchBrowser,
  newPerson,
  plm,
  waitForClient,
  type BrowserHandle,
  type Person,
} from '../support/browser';
import { dmPeer, type DmPeer } from '../support/dm-peer';
import { startRelay, type RelayHandle } from '../support/relay';

interface Shown {
  title: string;
  body: string;
  tag: string;
}

let relay: RelayHandle;
let chromium: BrowserHandle;
let a: Person;
let b: Person;
let front: Page;
const peers: DmPeer[] = [];

beforeAll(async () => {
  relay = await startRelay();
  chromium = await launchBrowser();
  a = await newPerson(chromium.browser);
  b = await newPerson(chromium.browser);
  for (const p of [a, b]) p.page.setDefaultTimeout(20_000);
  await a.context.grantPermissions(['notifications'], { origin: relay.httpUrl });
  await a.context.addInitScript(() => {
    const Real = window.Notification;
    const shown: { title: string; body: string; tag: string }[] = [];
    const live: Notification[] = [];
    class Recorded extends Real {
      constructor(title: string, options?: NotificationOptions) {
        super(title, options);
        shown.push({ title, body: options?.body ?? '', tag: options?.tag ?? '' });
        live.push(this);
      }
      static override get permission() {
        return Real.permission;
      }
      static override requestPermission() {
        return Real.requestPermission();
      }
    }
    Object.assign(window, { Notification: Recorded, __shown: shown, __live: live });
  });
  front = await a.context.newPage();
});

afterAll(async () => {
  for (const peer of peers) peer.close();
  await chromium?.close();
  await relay?.stop();
});

const shown = (page: Page) => page.evaluate(() => (window as any).__shown as Shown[]);

async function waitShown(page: Page, count: number): Promise<Shown[]> {
  await page.waitForFunction((n) => (window as any).__shown.length >= n, count);
  return shown(page);
}

/** Clicks the newest notification with `tag`, as the system would on the user's click. */
function clickNotification(page: Page, tag: string): Promise<void> {
  return page.evaluate((t) => {
    const live = (window as any).__live as Notification[];
    const target = [...live].reverse().find((n) => n.tag === t);
    if (!target) throw new Error(`no notification tagged ${t}`);
    target.dispatchEvent(new Event('click'));
  }, tag);
}

async function start(page: Page, name: string): Promise<string> {
  await page.goto(`${relay.httpUrl}/app`);
  await waitForClient(page);
  await page.locator('[data-k="name"]').fill(name);
  await page.getByRole('button', { name: '直接开始' }).click();
  await page.locator('nav.rail .net .dot.online').waitFor();
  await page.waitForFunction(() => (window as any).plm.synced === true);
  return plm<string>(page, 'pk');
}

async function inFront(page: Page, yes: boolean): Promise<void> {
  // Real focus instead of the driver's emulated one, which tells every page it has the focus.
  // Set each time: a navigation to another process brings the emulation back.
  const session = await page.context().newCDPSession(page);
  await session.send('Emulation.setFocusEmulationEnabled', { enabled: false });
  await session.detach();
  // The page may have taken the focus itself (a click on a notification focuses it), which the
  // driver does not see: bringing the other tab forward again alone would change nothing.
  await page.bringToFront();
  if (!yes) await front.bringToFront();
  await page.waitForFunction((want) => document.hasFocus() === want, yes);
}

/** Waits until A's thread with `peer` holds `count` messages (strangers' included). */
function waitThread(peer: string, count: number): Promise<unknown> {
  return a.page.waitForFunction(
    ([pk, n]) => (window as any).plm.msgs.get(pk)?.length === n,
    [peer, count] as const,
  );
}

async function tagsOf(page: Page): Promise<string[]> {
  return (await shown(page)).map((s) => s.tag);
}

describe('notifications in the browser', () => {
  it('notifies of live requests, acceptances and messages only when it should', { timeout: 240_000 }, async () => {
    const pkA = await start(a.page, 'Alice');
    const pkB = await start(b.page, 'Bob');

    // The switch asks for the permission (granted here) and turns notifications on.
    await a.page.locator('nav.rail button', { hasText: '名片' }).click();
    const toggle = a.page.locator('[data-k="notify"]');
    await toggle.check();
    await a.page.waitForFunction(() => (window as any).plm.state.notify === true);
    await a.page.locator('[data-k="preview"]:enabled').waitFor();

    // A request while A looks elsewhere; a click opens the report box on the sender.
    await inFront(a.page, false);
    await b.page.evaluate((pk) => (window as any).plm.hello(pk), pkA);
    expect(await waitShown(a.page, 1)).toEqual([
      { title: 'Bob', body: '发来好友申请', tag: `request:${pkB}` },
    ]);
    await clickNotification(a.page, `request:${pkB}`);
    await a.page.locator('nav.rail button[aria-current="page"]', { hasText: '报告箱' }).waitFor();
    await a.page.locator('main.main', { hasText: 'Bob' }).first().waitFor();

    // An acceptance of A's own request.
    const carol = await dmPeer(relay.wsUrl);
    peers.push(carol);
    await a.page.evaluate((pk) => (window as any).plm.hello(pk), carol.pk);
    await inFront(a.page, false);
    await carol.accept(pkA, 'Carol');
    expect((await waitShown(a.page, 2))[1]).toEqual({
      title: 'Carol',
      body: '通过了你的好友申请',
      tag: `accept:${carol.pk}`,
    });

    // Nothing from a blocked person, nor from an ignored one once ignored.
    const mallory = await dmPeer(relay.wsUrl);
    const ivan = await dmPeer(relay.wsUrl);
    peers.push(mallory, ivan);
    await a.page.evaluate((pk) => (window as any).plm.block(pk), mallory.pk);
    await mallory.hello(pkA, 'Mallory');
    await a.page.waitForFunction(
      (pk) => (window as any).plm.state.peers[pk]?.inHello === true,
      mallory.pk,
    );
    await ivan.hello(pkA, 'Ivan');
    await waitShown(a.page, 3);
    await a.page.evaluate((pk) => (window as any).plm.ignore(pk), ivan.pk);
    await ivan.hello(pkA, 'Ivan');
    await ivan.chat(pkA, 'still there?');
    await waitThread(ivan.pk, 1);
    expect(await tagsOf(a.page)).toEqual([
      `request:${pkB}`,
      `accept:${carol.pk}`,
      `request:${ivan.pk}`,
    ]);

    // A visible, focused page needs no notification.
    await a.page.evaluate((pk) => (window as any).plm.accept(pk), pkB);
    await b.page.waitForFunction((pk) => (window as any).plm.rel(pk) === 'friend', pkA);
    await inFront(a.page, true);
    await b.page.evaluate((pk) => (window as any).plm.chat(pk, 'seen live'), pkA);
    await waitThread(pkB, 1);
    expect(await shown(a.page)).toHaveLength(3);

    // A burst is one notification per person and kind, without the text while previews are off.
    await inFront(a.page, false);
    await b.page.evaluate(async (pk) => {
      const engine = (window as any).plm;
      await Promise.all(Array.from({ length: 20 }, (_, i) => engine.chat(pk, `burst ${i}`)));
    }, pkA);
    await waitThread(pkB, 21);
    const burst = (await shown(a.page)).slice(3);
    expect(burst).toHaveLength(20);
    expect(new Set(burst.map((s) => s.tag))).toEqual(new Set([`message:${pkB}`]));
    expect(new Set(burst.map((s) => `${s.title} ${s.body}`))).toEqual(new Set(['Bob 发来一条消息']));

    // With previews on, the text itself, as text. A person changes the setting with the page in
    // front: a page in the background renders late once it has used its share of timer time.
    await inFront(a.page, true);
    await a.page.locator('nav.rail button', { hasText: '名片' }).click();
    await a.page.locator('[data-k="preview"]').check();
    await a.page.waitForFunction(() => (window as any).plm.state.preview === true);
    await inFront(a.page, false);
    const markup = '<img src=x onerror=alert(1)> & 你好';
    await b.page.evaluate(([pk, text]) => (window as any).plm.chat(pk, text), [pkA, markup] as const);
    expect((await waitShown(a.page, 24)).at(-1)).toEqual({
      title: 'Bob',
      body: markup,
      tag: `message:${pkB}`,
    });
    await clickNotification(a.page, `message:${pkB}`);
    await a.page.locator('.thread .bubble', { hasText: markup }).waitFor();
    await a.page.locator('nav.rail button[aria-current="page"]', { hasText: '消息' }).waitFor();

    // What arrives with the history replayed after connecting again raises nothing, even a
    // message the page has not seen yet; live messages after it still do.
    const before = (await shown(a.page)).length;
    await a.page.evaluate(() => (window as any).plm.close());
    await b.page.evaluate((pk) => (window as any).plm.chat(pk, 'while away'), pkA);
    await a.page.evaluate(() => (window as any).plm.connect());
    await a.page.waitForFunction(
      (pk) =>
        (window as any).plm.synced === true &&
        (window as any).plm.msgs.get(pk)?.some((m: { text: string }) => m.text === 'while away'),
      pkB,
    );
    expect(await a.page.evaluate(() => document.hasFocus())).toBe(false);
    expect(await shown(a.page)).toHaveLength(before);
    await b.page.evaluate((pk) => (window as any).plm.chat(pk, 'after reconnecting'), pkA);
    expect((await waitShown(a.page, before + 1)).at(-1)).toEqual({
      title: 'Bob',
      body: 'after reconnecting',
      tag: `message:${pkB}`,
    });
    expect(a.problems).toEqual([]);
  });
});
