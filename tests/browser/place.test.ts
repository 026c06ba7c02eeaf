// The page keeps its place while it re-renders, in real Chromium against the real relay: every
// scrolling pane keeps its offset through a toast leaving and through live events from another
// person (an independent peer signs those), a newly revealed key is brought into view once, and
// a person using only the keyboard gets through the journey with the focus where they left it.
import type { Page } from 'playwright-core';
import { generateSecretKey } from 'nostr-tools/pure';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { rawPeer } from '../client/raw-peer';
import { launchBrowser, newPerson, plm, type BrowserHandle, type Person } from '../support/browser';
import { dmPeer, type DmPeer } from '../support/dm-peer';
import { startRelay, type RelayHandle } from '../support/relay';

const WIDE = { width: 1280, height: 820 };
const PHONE = { width: 390, height: 844 };
const LONG_INTRO = '做分布式存储和数据库内核，'.repeat(30);

let relay: RelayHandle;
let chromium: BrowserHandle;
const people: Person[] = [];
const peers: DmPeer[] = [];

beforeAll(async () => {
  relay = await startRelay();
  chromium = await launchBrowser();
  // Enough published cards that the plaza's results scroll at both sizes.
  for (let i = 0; i < 14; i++) {
    const author = await rawPeer(relay.wsUrl, generateSecretKey());
    await author.publish({
      kind: 31000,
      created_at: Math.floor(Date.now() / 1000),
      tags: [['d', 'card'], ['name', `作者${i}`], ['t', 'Rust'], ['t', '存储']],
      content: `第 ${i} 位：写存储引擎，想找做界面的人一起做开发者工具。`,
    });
    author.close();
  }
});

afterAll(async () => {
  for (const peer of peers) peer.close();
  await chromium?.close();
  await relay?.stop();
});

async function person(viewport: { width: number; height: number }): Promise<Page> {
  const p = await newPerson(chromium.browser, { viewport });
  p.page.setDefaultTimeout(20_000);
  people.push(p);
  await p.page.goto(`${relay.httpUrl}/app`);
  return p.page;
}

async function peer(): Promise<DmPeer> {
  const made = await dmPeer(relay.wsUrl);
  peers.push(made);
  return made;
}

/** Starts an identity with the mouse (the keyboard journey has a test of its own). */
async function started(page: Page, name: string): Promise<string> {
  await page.locator('[data-k="name"]').fill(name);
  await page.getByRole('button', { name: '直接开始' }).click();
  // A phone hides the connection dot; it is there all the same.
  await page.locator('nav.rail .net .dot.online').waitFor({ state: 'attached' });
  return plm<string>(page, 'pk');
}

const rail = (page: Page, caption: string) =>
  page.locator('nav.rail button', { hasText: caption }).click();

/** Scrolls the pane as a person would (the page hears a scroll event) and reads the offset back. */
function scrollPane(page: Page, selector: string, top: number): Promise<number> {
  return page.evaluate(
    ([sel, to]) =>
      new Promise<number>((done) => {
        const pane = document.querySelector(sel as string)!;
        // Read where the page is by then: a render may have replaced the pane meanwhile.
        const now = () => document.querySelector(sel as string)?.scrollTop ?? -1;
        pane.addEventListener('scroll', () => done(now()), { once: true });
        pane.scrollTop = to as number;
      }),
    [selector, top] as const,
  );
}

const offset = (page: Page, selector: string) =>
  page.evaluate((sel) => document.querySelector(sel)?.scrollTop ?? -1, selector);

/** Resolves at the next rebuild of the page's tree (the root's children replaced). */
function nextRender(page: Page): Promise<void> {
  return page.evaluate(
    () =>
      new Promise<void>((done) => {
        const root = document.getElementById('app')!;
        new MutationObserver((_list, observer) => {
          observer.disconnect();
          done();
        }).observe(root, { childList: true });
      }),
  );
}

describe('scroll positions', () => {
  it.each([
    ['wide', WIDE],
    ['phone', PHONE],
  ] as const)('the card view keeps its place through a toast and a live request (%s)', async (_n, size) => {
    const page = await person(size);
    const pk = await started(page, '卡片');
    // The new identity's toast is up; the person scrolls down before it leaves.
    await page.locator('.toast').waitFor();
    const at = await scrollPane(page, '.main .body', 400);
    expect(at).toBe(400);
    await page.locator('.toast').waitFor({ state: 'detached' });
    expect(await offset(page, '.main .body')).toBe(400);

    // A request from someone else re-renders the page (the rail's badge).
    const asker = await peer();
    await asker.hello(pk, '来访者');
    await page.locator('nav.rail button', { hasText: '报告箱' }).locator('.badge').waitFor();
    expect(await offset(page, '.main .body')).toBe(400);
  });

  it('a revealed key is brought into view once, then the person scrolls freely', async () => {
    const page = await person(PHONE);
    const pk = await started(page, '备份');
    await page.locator('.toast').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: '显示密钥' }).click();
    const key = page.locator('code.secret');
    await key.waitFor();
    const shown = await page.evaluate(() => {
      const body = document.querySelector('.main .body')!.getBoundingClientRect();
      const code = document.querySelector('code.secret')!.getBoundingClientRect();
      return code.top >= body.top && code.bottom <= body.bottom;
    });
    expect(shown).toBe(true);

    // Scrolled back to the top, the next render leaves it there.
    expect(await scrollPane(page, '.main .body', 0)).toBe(0);
    const rendered = nextRender(page);
    await (await peer()).hello(pk, '来访者');
    await rendered;
    await page.locator('nav.rail button', { hasText: '报告箱' }).locator('.badge').waitFor();
    expect(await offset(page, '.main .body')).toBe(0);
  });

  it.each([
    ['wide', WIDE],
    ['phone', PHONE],
  ] as const)('the plaza results keep their place through a live request (%s)', async (_n, size) => {
    const page = await person(size);
    const pk = await started(page, '广场');
    await rail(page, '广场');
    await page.locator('.pcard').nth(13).waitFor();
    expect(await scrollPane(page, '.main .body', 300)).toBe(300);
    await (await peer()).hello(pk, '来访者');
    await page.locator('nav.rail button', { hasText: '报告箱' }).locator('.badge').waitFor();
    expect(await offset(page, '.main .body')).toBe(300);
  });

  it('the report pane and the conversation keep their place through live messages', async () => {
    const page = await person(PHONE);
    const pk = await started(page, '报告');
    const friend = await peer();
    await friend.send(pk, { t: 'hello', name: '长介绍', intro: LONG_INTRO, skills: ['Rust'] });
    await rail(page, '报告箱');
    await page.locator('.side-list .item', { hasText: '长介绍' }).click();
    await page.locator('.main .pre', { hasText: '做分布式存储' }).waitFor();
    expect(await scrollPane(page, '.main .body', 150)).toBe(150);
    // Another request arrives: the list's badge and the pane render again.
    const rendered = nextRender(page);
    await (await peer()).hello(pk, '第二位');
    await rendered;
    await page.locator('nav.rail button', { hasText: '报告箱' }).locator('.badge', { hasText: '2' }).waitFor();
    expect(await offset(page, '.main .body')).toBe(150);

    // Accepted, the friend writes enough to scroll; reading back, a new message keeps the place.
    await page.getByRole('button', { name: '同意建联' }).click();
    await page.locator('.foot').getByRole('button', { name: '发消息' }).click();
    for (let i = 0; i < 30; i++) await friend.chat(pk, `第 ${i} 条消息`);
    await page.locator('.thread .bubble', { hasText: '第 29 条消息' }).waitFor();
    expect(await scrollPane(page, '.thread', 120)).toBe(120);
    await friend.chat(pk, '又来一条');
    await page.locator('.thread .bubble', { hasText: '又来一条' }).waitFor();
    expect(await offset(page, '.thread')).toBe(120);
  });
});

// ---- The keyboard journey ----

interface Focused {
  tag: string;
  key: string | null;
  text: string;
}

const focused = (page: Page): Promise<Focused> =>
  page.evaluate(() => {
    const node = document.activeElement as HTMLElement | null;
    return {
      tag: node?.tagName.toLowerCase() ?? '',
      key: node?.getAttribute('data-k') ?? node?.getAttribute('data-f') ?? null,
      text: (node?.textContent ?? '').trim(),
    };
  });

/** Waits until the focus is on what `wanted` describes; fails with what has it instead. */
async function focusOn(page: Page, wanted: Partial<Focused>): Promise<void> {
  try {
    await page.waitForFunction((w) => {
      const node = document.activeElement as HTMLElement | null;
      const now: Record<string, unknown> = {
        tag: node?.tagName.toLowerCase() ?? '',
        key: node?.getAttribute('data-k') ?? node?.getAttribute('data-f') ?? null,
        text: (node?.textContent ?? '').trim(),
      };
      return Object.entries(w).every(([k, v]) => now[k] === v);
    }, wanted, { timeout: 5_000 });
  } catch {
    expect(await focused(page)).toMatchObject(wanted);
  }
}

/**
 * Presses Tab (or Shift+Tab) until the focused element matches, at most `limit` times: what is
 * not reached that way is not reachable by keyboard in that order.
 */
async function tabTo(page: Page, wanted: Partial<Focused>, back = false, limit = 40) {
  const matches = (f: Focused) =>
    Object.entries(wanted).every(([k, v]) => f[k as keyof Focused] === v);
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    if (matches(await focused(page))) return;
  }
  throw new Error(`Tab never reached ${JSON.stringify(wanted)}; last ${JSON.stringify(await focused(page))}`);
}

describe('the keyboard journey', () => {
  it('goes from the welcome page through the card, the plaza, a request and a chat by keyboard', async () => {
    const friend = await peer();
    const page = await person(WIDE);
    await page.locator('[data-k="name"]').waitFor();

    await tabTo(page, { key: 'name' });
    await page.keyboard.type('键盘');
    await tabTo(page, { text: '直接开始' });
    await page.keyboard.press('Enter');
    // A new identity lands on the card view's heading, and the next Tab goes into the view.
    await page.locator('nav.rail .net .dot.online').waitFor();
    await focusOn(page, { tag: 'h1', key: null, text: '名片' });
    await page.keyboard.press('Tab');
    expect((await focused(page)).key).toBe('card.name');

    // Copying the ID leaves the focus on the button through the toast and its leaving.
    await tabTo(page, { text: '复制 ID' });
    await page.keyboard.press('Enter');
    await page.locator('.toast', { hasText: 'ID 已复制。' }).waitFor();
    expect(await focused(page)).toMatchObject({ tag: 'button', text: '复制 ID' });
    await page.locator('.toast').waitFor({ state: 'detached' });
    expect(await focused(page)).toMatchObject({ tag: 'button', text: '复制 ID' });

    // Back to the rail and on to the plaza: its heading, then the search field.
    await tabTo(page, { key: 'rail:plaza' }, true);
    await page.keyboard.press('Enter');
    await focusOn(page, { tag: 'h1', key: null, text: '找人' });
    await page.locator('.pcard').first().waitFor();
    await page.keyboard.press('Tab');
    expect((await focused(page)).key).toBe('q');
    await page.keyboard.type('第 3 位');
    await page.keyboard.press('Enter');
    await page.locator('.main .head h2', { hasText: '1 人' }).waitFor();
    expect((await focused(page)).key).toBe('q');

    // The two-step request keeps the focus as it arms.
    await tabTo(page, { text: '申请加好友' });
    await page.keyboard.press('Enter');
    await page.locator('.pcard button', { hasText: '确认（会附上你的名片）' }).waitFor();
    expect(await focused(page)).toMatchObject({ tag: 'button', text: '确认（会附上你的名片）' });

    // A friend request from the peer, accepted by keyboard in the report box.
    const pk = await plm<string>(page, 'pk');
    await friend.hello(pk, '朋友');
    await page.locator('nav.rail button', { hasText: '报告箱' }).locator('.badge').waitFor();
    await tabTo(page, { key: 'rail:inbox' }, true);
    await page.keyboard.press('Enter');
    await focusOn(page, { tag: 'h1', key: null, text: '报告箱' });
    await tabTo(page, { key: `report:${friend.pk}` });
    await page.keyboard.press('Enter');
    await focusOn(page, { tag: 'h1', key: null, text: '朋友' });
    await tabTo(page, { text: '同意建联' });
    await page.keyboard.press('Enter');
    await page.locator('.foot', { hasText: '已是好友' }).waitFor();
    await tabTo(page, { text: '发消息' });
    await page.keyboard.press('Enter');
    await focusOn(page, { tag: 'h1', key: null, text: '朋友' });

    // The chat: the field keeps the focus through sending and through the answer arriving.
    await tabTo(page, { key: 'chat' });
    await page.keyboard.type('你好');
    await page.keyboard.press('Enter');
    await page.locator('.thread .bubble.me', { hasText: '你好' }).waitFor();
    await friend.chat(pk, '你好呀');
    await page.locator('.thread .bubble:not(.me)', { hasText: '你好呀' }).waitFor();
    expect((await focused(page)).key).toBe('chat');

    expect(people.flatMap((p) => p.problems)).toEqual([]);
  });
});
