// Steps of browser tests with people who become friends on the real relay: each in a context of
// its own, starting a profile, a friend request accepted, a conversation opened and written in.
import type { Browser, Page } from 'playwright-core';
import { newPerson, type Person } from './browser';

/** `count` people in `browser`, each page waiting up to `timeoutMs` for what a step expects. */
export async function newPeople(
  browser: Browser,
  count: number,
  timeoutMs: number,
): Promise<Person[]> {
  const people: Person[] = [];
  for (let i = 0; i < count; i++) people.push(await newPerson(browser));
  for (const p of people) p.page.setDefaultTimeout(timeoutMs);
  return people;
}

/** Starts a profile named `name` on the relay's app page, online; resolves to its public key. */
export async function startProfile(
  page: Page,
  relayHttpUrl: string,
  name: string,
): Promise<string> {
  await page.goto(`${relayHttpUrl}/app`);
  await page.locator('[data-k="name"]').fill(name);
  await page.getByRole('button', { name: '直接开始' }).click();
  await page.locator('nav.rail .net .dot.online').waitFor();
  return page.evaluate(() => (window as any).plm.pk as string);
}

/** `from` asks, `to` accepts; resolves once `from` sees `to` as a friend. */
export async function befriend(from: Page, pkFrom: string, to: Page, pkTo: string): Promise<void> {
  await from.evaluate((pk) => (window as any).plm.hello(pk), pkTo);
  await to.waitForFunction((pk) => (window as any).plm.rel(pk) === 'incoming', pkFrom);
  await to.evaluate((pk) => (window as any).plm.accept(pk), pkFrom);
  await from.waitForFunction((pk) => (window as any).plm.rel(pk) === 'friend', pkTo);
}

/** Opens the conversation with `peer`; resolves once it is the open one. */
export async function openChat(page: Page, peer: string): Promise<void> {
  await page.locator('nav.rail button', { hasText: '消息' }).click();
  const entry = page.locator(`[data-f="friend:${peer}"]`);
  const open = page.locator(`[data-f="friend:${peer}"][aria-current="true"]`);
  // The list is ordered by the latest message, so one arriving between finding the entry and
  // pressing it can move another person under the pointer; the composer would then be theirs.
  for (let tries = 1; ; tries++) {
    await entry.click();
    try {
      await open.waitFor({ timeout: 5_000 });
      break;
    } catch (err) {
      if (tries === 5) throw err;
    }
  }
  await page.locator('[data-k="chat"]').waitFor();
}

/** Types `text` into the open conversation and sends it with Enter. */
export async function write(page: Page, text: string): Promise<void> {
  const field = page.locator('[data-k="chat"]');
  await field.fill(text);
  await field.press('Enter');
}
