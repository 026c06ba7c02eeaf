// Two people in two browser contexts against the real relay: an invite link, a friend request,
// acceptance, chat both ways with unread counts, and the conversation replayed after a reload.
import { hexToBytes } from '@noble/hashes/utils.js';
import { finalizeEvent } from 'nostr-tools/pure';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import {
  launchBrowser,
  plm,
  SITE_POLICY,
  waitForClient,
  type BrowserHandle,
  type Person,
} from '../support/browser';
import { newPeople } from '../support/friends';
import { startRelay } from '../support/relay';

type RelayHandle = Awaited<ReturnType<typeof startRelay>>;

// Markup characters in a name must reach the screen as text, never as elements.
const NAME_A = 'Alice';
const NAME_B = '<b>x</b>&amp;';

let relay: RelayHandle;
let chromium: BrowserHandle;
let a: Person;
let b: Person;

beforeAll(async () => {
  relay = await startRelay();
  chromium = await launchBrowser();
  [a, b] = (await newPeople(chromium.browser, 2, 20_000)) as [Person, Person];
});

afterAll(async () => {
  await chromium?.close();
  await relay?.stop();
});

function railButton(page: Page, caption: string) {
  return page.locator('nav.rail button', { hasText: caption });
}

async function waitCurrentRail(page: Page, caption: string): Promise<void> {
  await page.locator('nav.rail button[aria-current="page"]', { hasText: caption }).waitFor();
}

async function waitRailBadge(page: Page, caption: string, count: number | null): Promise<void> {
  const badge = railButton(page, caption).locator('.badge');
  if (count === null) await badge.waitFor({ state: 'detached' });
  else await badge.filter({ hasText: new RegExp(`^${count}$`) }).waitFor();
}

async function waitOnline(page: Page): Promise<void> {
  await page.locator('nav.rail .net .dot.online').waitFor();
}

async function start(page: Page, name: string): Promise<void> {
  await page.locator('[data-k="name"]').fill(name);
  await page.getByRole('button', { name: '直接开始' }).click();
  await page.locator('nav.rail').waitFor();
}

async function waitRel(page: Page, pk: string, rel: string): Promise<void> {
  await page.waitForFunction(
    ([peer, want]) => (window as any).plm.rel(peer) === want,
    [pk, rel] as const,
  );
}

/** The texts of the open conversation's bubbles, without their meta lines, and who wrote each. */
function bubbles(page: Page): Promise<{ text: string; me: boolean }[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll('.thread .bubble')].map((el) => {
      const copy = el.cloneNode(true) as HTMLElement;
      copy.querySelector('.meta')?.remove();
      return { text: (copy.textContent ?? '').trim(), me: el.classList.contains('me') };
    }),
  );
}

async function waitBubbles(page: Page, count: number): Promise<void> {
  await page.waitForFunction(
    (n) => document.querySelectorAll('.thread .bubble').length === n,
    count,
  );
}

async function send(page: Page, text: string, how: 'enter' | 'button'): Promise<void> {
  const field = page.locator('[data-k="chat"]');
  await field.fill(text);
  if (how === 'enter') await field.press('Enter');
  else await page.locator('footer.foot').getByRole('button', { name: '发送' }).click();
  await page.locator('.thread .bubble.me', { hasText: text }).waitFor();
}

/**
 * Every kind 4444 event the relay holds from one author, read as that author over NIP-42: the
 * relay's own record of what the page published, independent of the page's state.
 */
async function storedDms(wsUrl: string, skHex: string, author: string): Promise<number> {
  const sk = hexToBytes(skHex);
  const ws = new WebSocket(wsUrl);
  try {
    return await new Promise<number>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('relay query timed out')), 15_000);
      let count = 0;
      ws.on('error', reject);
      ws.on('message', (data) => {
        const msg = JSON.parse(String(data));
        if (msg[0] === 'AUTH') {
          const auth = finalizeEvent(
            {
              kind: 22242,
              created_at: Math.floor(Date.now() / 1000),
              tags: [
                ['relay', wsUrl],
                ['challenge', msg[1]],
              ],
              content: '',
            },
            sk,
          );
          ws.send(JSON.stringify(['AUTH', auth]));
        } else if (msg[0] === 'OK' && msg[2] === true) {
          ws.send(JSON.stringify(['REQ', 'q', { kinds: [4444], authors: [author] }]));
        } else if (msg[0] === 'OK') {
          reject(new Error(`auth refused: ${msg[3]}`));
        } else if (msg[0] === 'EVENT' && msg[1] === 'q') {
          count += 1;
        } else if (msg[0] === 'EOSE' || msg[0] === 'CLOSED') {
          clearTimeout(timer);
          if (msg[0] === 'CLOSED') reject(new Error(`query closed: ${msg[2]}`));
          else resolve(count);
        }
      });
    });
  } finally {
    ws.close();
  }
}

describe('two people become friends through an invite link and chat', () => {
  it('runs the whole road of one friendship in the browser', { timeout: 180_000 }, async () => {
    // A starts without an invite: the card view with the toast.
    const served = await a.page.goto(`${relay.httpUrl}/app`);
    expect(served?.headers()['content-security-policy']).toBe(SITE_POLICY);
    await start(a.page, NAME_A);
    await a.page
      .locator('.toast', { hasText: '身份已生成。先写几句自我介绍，再去加好友。' })
      .waitFor();
    await waitCurrentRail(a.page, '名片');
    await waitOnline(a.page);
    await waitForClient(a.page);
    const npubA = await plm<string>(a.page, 'npub');
    const pkA = await plm<string>(a.page, 'pk');
    expect(npubA).toMatch(/^npub1/);

    // B opens A's invite link: the welcome page names A (by the short ID: A wrote no card). B
    // starts and lands in the card view, where the request waits for B's card, no toast; B sends
    // it knowingly without one.
    await b.page.goto(`${relay.httpUrl}/app#add=${npubA}`);
    await b.page
      .locator('.welcome .invite h2', { hasText: `${npubA.slice(0, 12)}… 邀请你加好友` })
      .waitFor();
    await start(b.page, NAME_B);
    await waitCurrentRail(b.page, '名片');
    expect(await b.page.locator('.toast').count()).toBe(0);
    await waitOnline(b.page);
    await b.page.getByRole('button', { name: '先不写，直接发送' }).click();
    await b.page
      .locator('.toast', { hasText: '申请已发出，对方同意后你们就是好友。' })
      .waitFor();
    await waitCurrentRail(b.page, '报告箱');
    const pkB = await plm<string>(b.page, 'pk');
    const npubB = await plm<string>(b.page, 'npub');
    expect(await b.page.evaluate((pk) => (window as any).plm.rel(pk), pkA)).toBe('outgoing');

    // A receives the request: the report box badge counts it.
    await waitRel(a.page, pkB, 'incoming');
    await waitRailBadge(a.page, '报告箱', 1);

    // A pastes the link of B, who already asked: the report box opens and nothing is sent.
    await railButton(a.page, '消息').click();
    await a.page.locator('.side-head').getByRole('button', { name: '加好友' }).click();
    await a.page.locator('[data-k="add"]').fill(`${relay.httpUrl}/app#add=${npubB}`);
    await a.page.getByRole('button', { name: '发好友申请' }).click();
    await waitCurrentRail(a.page, '报告箱');
    const afterPaste = await a.page.evaluate(
      (pk) => {
        const engine = (window as any).plm;
        return { rel: engine.rel(pk), outHello: engine.state.peers[pk]?.outHello ?? false };
      },
      pkB,
    );
    expect(afterPaste).toEqual({ rel: 'incoming', outHello: false });

    // A accepts through the page handle. The relay then holds exactly one event of A's: the
    // acceptance. A hello sent by the paste above would have been committed before it.
    await a.page.evaluate((pk) => (window as any).plm.accept(pk), pkB);
    const skA = await a.page.evaluate(() => (window as any).plm.state.sk as string);
    expect(await storedDms(relay.wsUrl, skA, pkA)).toBe(1);

    // Both see each other as friends; B's name shows literally.
    await waitRel(b.page, pkA, 'friend');
    await railButton(a.page, '消息').click();
    await a.page.locator('.group-label', { hasText: '好友 · 1' }).waitFor();
    const nameLine = a.page.locator('.side-list .item .name').first();
    await nameLine.waitFor();
    const shown = await nameLine.evaluate((el) => ({
      text: el.textContent,
      elements: el.children.length,
    }));
    expect(shown).toEqual({ text: NAME_B, elements: 0 });
    await railButton(b.page, '消息').click();
    await b.page.locator('.side-list .item', { hasText: NAME_A }).waitFor();

    // A writes twice; B's unread count rises on the rail and on the entry.
    await a.page.locator('.side-list .item', { hasText: NAME_B }).click();
    await a.page.locator('header.head', { hasText: NAME_B }).waitFor();
    expect(await a.page.locator('header.head b').count()).toBe(0);
    await send(a.page, '你好，我是 Alice', 'enter');
    await waitRailBadge(b.page, '消息', 1);
    await send(a.page, '第二条', 'button');
    await waitRailBadge(b.page, '消息', 2);
    await b.page.locator('.side-list .item .badge', { hasText: /^2$/ }).waitFor();

    // B opens the conversation, reads, answers; B's count falls to nothing.
    await b.page.locator('.side-list .item', { hasText: NAME_A }).click();
    await waitBubbles(b.page, 2);
    await send(b.page, '收到', 'enter');
    await waitRailBadge(b.page, '消息', null);
    await a.page.locator('.thread .bubble:not(.me)', { hasText: '收到' }).waitFor();

    // A looks elsewhere while B writes: A's count rises, and coming back shows the same
    // conversation (wide screen), read.
    await railButton(a.page, '名片').click();
    await send(b.page, '第三条', 'button');
    await waitRailBadge(a.page, '消息', 1);
    await railButton(a.page, '消息').click();
    await a.page.locator('.thread .bubble:not(.me)', { hasText: '第三条' }).waitFor();
    await send(a.page, '好的', 'enter');
    await waitRailBadge(a.page, '消息', null);

    // After a reload both find the whole conversation replayed, in order, and nothing unread.
    const all = ['你好，我是 Alice', '第二条', '收到', '第三条', '好的'];
    const mineA = [true, true, false, false, true];
    for (const [person, peerName, mine] of [
      [a, NAME_B, mineA],
      [b, NAME_A, mineA.map((m) => !m)],
    ] as const) {
      await person.page.reload();
      await waitOnline(person.page);
      // B's address still carries the invite, which opens the add view again.
      await railButton(person.page, '消息').click();
      await person.page.locator('.side-list .item', { hasText: peerName }).click();
      await waitBubbles(person.page, all.length);
      expect(await bubbles(person.page)).toEqual(all.map((text, i) => ({ text, me: mine[i] })));
      expect(await railButton(person.page, '消息').locator('.badge').count()).toBe(0);
    }

    // On a narrow screen the list and the open conversation take turns; back returns to the list.
    await a.page.setViewportSize({ width: 390, height: 844 });
    await railButton(a.page, '消息').click();
    await a.page.locator('.shell.split:not(.detail)').waitFor();
    expect(await a.page.locator('.side-list').isVisible()).toBe(true);
    expect(await a.page.locator('main.main').isVisible()).toBe(false);
    await a.page.locator('.side-list .item', { hasText: NAME_B }).click();
    await a.page.locator('.shell.split.detail').waitFor();
    expect(await a.page.locator('.side-list').isVisible()).toBe(false);
    expect(await a.page.locator('.thread').isVisible()).toBe(true);
    await a.page.getByRole('button', { name: '← 返回' }).click();
    await a.page.locator('.shell.split:not(.detail)').waitFor();
    expect(await a.page.locator('.side-list').isVisible()).toBe(true);
    expect(await a.page.locator('main.main').isVisible()).toBe(false);

    expect(a.problems).toEqual([]);
    expect(b.problems).toEqual([]);
  });
});
