// Read receipts in browser contexts against the real relay: two friends who both share their
// reading see "已读" once the other opened the conversation; with one switch off neither sees it,
// and the relay never gets a receipt from the one whose switch is off.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { seriousViolations } from '../support/axe';
import { launchBrowser, type BrowserHandle, type Person } from '../support/browser';
import { befriend, newPeople, openChat, startProfile, write } from '../support/friends';
import { startRelay, type RelayHandle } from '../support/relay';

let relay: RelayHandle;
let chromium: BrowserHandle;
let a: Person;
let b: Person;
let c: Person;
const shots = process.env.PAIRLOOM_SHOTS;

beforeAll(async () => {
  relay = await startRelay();
  chromium = await launchBrowser();
  [a, b, c] = (await newPeople(chromium.browser, 3, 45_000)) as [Person, Person, Person];
});

afterAll(async () => {
  await chromium?.close();
  await relay?.stop();
});

async function shareReading(page: Page): Promise<void> {
  await page.locator('nav.rail button', { hasText: '名片' }).click();
  const toggle = page.getByRole('switch', { name: '告诉好友我读到了哪里' });
  expect(await toggle.isChecked()).toBe(false);
  await toggle.check();
  await page.waitForFunction(() => (window as any).plm.state.receipts === true);
}

/** Waits until the own message with `text` has a meta line ending in `state`. */
async function ownState(page: Page, text: string, state: string): Promise<void> {
  await page
    .locator('.thread .bubble.me', { hasText: text })
    .locator('.meta', { hasText: new RegExp(` · ${state}$`) })
    .waitFor();
}

/** How many direct messages the relay stored from `author`. */
function storedFrom(author: string): number {
  return Number(relay.sql(`SELECT count(*) FROM events WHERE pubkey = '${author}' AND kind = 4444`));
}

describe('read receipts', () => {
  const ALONG = { timeout: 240_000 };

  it('two friends who share their reading see "已读" once the other opened the conversation', ALONG, async () => {
    const pkA = await startProfile(a.page, relay.httpUrl, '阿青');
    const pkB = await startProfile(b.page, relay.httpUrl, '小林');
    await befriend(a.page, pkA, b.page, pkB);
    await shareReading(a.page);
    if (shots) await a.page.screenshot({ path: `${shots}/receipts-switch.png` });
    expect(await seriousViolations(a.page)).toEqual([]);
    await shareReading(b.page);

    await openChat(a.page, pkB);
    await write(a.page, '今晚发版吗？');
    await ownState(a.page, '今晚发版吗？', '已发送');
    // Stays sent while the friend has not looked.
    expect(await a.page.evaluate((pk) => (window as any).plm.state.readBy?.[pk], pkB)).toBe(
      undefined,
    );
    await openChat(b.page, pkA);
    await b.page.locator('.thread .bubble', { hasText: '今晚发版吗？' }).waitFor();
    await ownState(a.page, '今晚发版吗？', '已读');
    if (shots) await a.page.screenshot({ path: `${shots}/receipts-read.png` });
    expect(await seriousViolations(a.page)).toEqual([]);
    // The receipt is no message: the friend's side holds just the one bubble, the sender's too.
    expect(await a.page.locator('.thread .bubble').count()).toBe(1);
    expect(await b.page.locator('.thread .bubble').count()).toBe(1);
    expect(a.problems).toEqual([]);
    expect(b.problems).toEqual([]);
  });

  it('with one switch off neither sees "已读", and the one whose switch is off sends no receipt', ALONG, async () => {
    const pkA = await a.page.evaluate(() => (window as any).plm.pk as string);
    const pkC = await startProfile(c.page, relay.httpUrl, '老周');
    await befriend(c.page, pkC, a.page, pkA);

    // A shares, C does not. C opens the conversation with A's message, then answers.
    await openChat(a.page, pkC);
    await write(a.page, '周末一起看看那个补丁？');
    await ownState(a.page, '周末一起看看那个补丁？', '已发送');
    await openChat(c.page, pkA);
    await c.page.locator('.thread .bubble', { hasText: '周末一起看看那个补丁？' }).waitFor();
    await write(c.page, '好');
    await ownState(c.page, '好', '已发送');
    // A has C's answer open, so A's mark covers it and A's receipt goes out; C gets it.
    await a.page.locator('.thread .bubble', { hasText: '好' }).waitFor();
    await c.page.waitForFunction((pk) => (window as any).plm.state.readBy?.[pk] > 0, pkA);

    // Whatever C published went out before C's answer on the same connection: the request and
    // the answer, and nothing else.
    expect(storedFrom(pkC)).toBe(2);
    await ownState(a.page, '周末一起看看那个补丁？', '已发送');
    // C knows A's mark but, not sharing, does not see it.
    await ownState(c.page, '好', '已发送');
    expect(
      await c.page.evaluate(
        (pk) => (window as any).plm.thread(pk).map((m: { delivery?: string }) => m.delivery),
        pkA,
      ),
    ).toEqual([undefined, undefined]);
    expect(a.problems).toEqual([]);
    expect(c.problems).toEqual([]);
  });
});
