// The whole journey as people make it, in real Chromium profiles against the real relay, driven
// only by clicks and typing: cards written and published, a person found on the plaza by a word
// of the card, a request, acceptance into a group, chat both ways, a card withdrawn, and a key
// backed up and taken to a fresh profile that gets the friends and the history back.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, newPerson, type BrowserHandle, type Person } from '../support/browser';
import { startRelay, type RelayHandle } from '../support/relay';

// Markup in network-borne texts must reach the other screen as text.
const NAME_A = '林晓';
const NAME_B = '<i>Bo</i>';
const INTRO_A = '做 API 网关和计费系统，想找做桌面应用的搭档。<b>关键词</b>灯塔';
const INTRO_B = '做跨端桌面编辑器和界面，想找后端搭档。';

let relay: RelayHandle;
let chromium: BrowserHandle;
const people: Person[] = [];

beforeAll(async () => {
  relay = await startRelay();
  chromium = await launchBrowser();
});

afterAll(async () => {
  await chromium?.close();
  await relay?.stop();
});

async function person(): Promise<Page> {
  const p = await newPerson(chromium.browser);
  p.page.setDefaultTimeout(20_000);
  people.push(p);
  await p.page.goto(`${relay.httpUrl}/app`);
  return p.page;
}

const rail = (page: Page, caption: string) =>
  page.locator('nav.rail button', { hasText: caption }).click();

const toast = (page: Page, text: string) => page.locator('.toast', { hasText: text }).waitFor();

async function start(page: Page, name: string): Promise<void> {
  await page.locator('[data-k="name"]').fill(name);
  await page.getByRole('button', { name: '直接开始' }).click();
  // A new identity lands in the card view.
  await page.locator('nav.rail button[aria-current="page"]', { hasText: '名片' }).waitFor();
  await page.locator('nav.rail .net .dot.online').waitFor();
}

async function writeCard(page: Page, intro: string, tags: string, publish: boolean) {
  await page.locator('[data-k="card.intro"]').fill(intro);
  await page.locator('[data-k="card.skills"]').fill(tags);
  if (publish) {
    await page.getByRole('button', { name: '保存并发布到广场' }).click();
    await page.locator('.head .muted', { hasText: '已发布到广场，所有人都能搜到' }).waitFor();
  } else {
    await page.getByRole('button', { name: '保存', exact: true }).click();
    await toast(page, '已保存。');
  }
}

/** Starts a search; the caller waits for its outcome. */
async function search(page: Page, word: string): Promise<void> {
  await page.locator('[data-k="q"]').fill(word);
  await page.locator('.side').getByRole('button', { name: '搜索', exact: true }).click();
}

async function say(page: Page, text: string): Promise<void> {
  await page.locator('[data-k="chat"]').fill(text);
  await page.locator('[data-k="chat"]').press('Enter');
  await page.locator('.thread .bubble.me', { hasText: text }).waitFor();
}

const bubbleTexts = (page: Page) =>
  page.locator('.thread .bubble').evaluateAll((nodes) =>
    nodes.map((node) => node.firstChild?.textContent ?? ''),
  );

describe('the whole journey', () => {
  it('goes from two new identities to friends, chat, a withdrawn card and a restored key', async () => {
    const a = await person();
    await start(a, NAME_A);
    await writeCard(a, INTRO_A, 'Rust、网关, 计费', true);

    const b = await person();
    await start(b, NAME_B);
    await writeCard(b, INTRO_B, 'TypeScript，GTK', false);

    // B finds A on the plaza by a word of A's intro and asks, in two steps.
    // Entering the plaza lists the newest cards at once; a word nobody wrote finds nothing.
    await rail(b, '广场');
    await b.locator('.head h2', { hasText: '1 人' }).waitFor();
    await search(b, '火星');
    await b.locator('.main .empty', { hasText: '换个关键词试试。' }).waitFor();
    await search(b, '灯塔');
    const tile = b.locator('.pcard', { hasText: NAME_A });
    await expect(tile.locator('.intro').textContent()).resolves.toBe(INTRO_A);
    await expect(tile.locator('.chip').allTextContents()).resolves.toEqual(['Rust', '网关', '计费']);
    await tile.getByRole('button', { name: '申请加好友' }).click();
    await tile.getByRole('button', { name: '确认（会附上你的名片）' }).click();
    await toast(b, '申请已发出，对方同意后你们就是好友。');
    await tile.locator('.act', { hasText: '已申请，等对方同意' }).waitFor();

    // B's report box holds A as outgoing; with no agent source in a browser and no official
    // agent on this relay, the box explains that and shows A's card as received.
    await rail(b, '报告箱');
    await b.locator('.side-list .item', { hasText: NAME_A }).click();
    await b.locator('.head .tag', { hasText: '等对方同意' }).waitFor();
    await b.getByText('网页版没有本地 Agent，官方模型也还没有开通。下面是对方的名片原文。').waitFor();
    await expect(b.locator('.panel .pre').last().textContent()).resolves.toBe(INTRO_A);

    // A sees the request on the rail, opens it and accepts B into the group 同事.
    await a.locator('nav.rail button', { hasText: '报告箱' }).locator('.badge', { hasText: '1' }).waitFor();
    await rail(a, '报告箱');
    const entry = a.locator('.side-list .item', { hasText: NAME_B });
    await expect(entry.locator('.name').textContent()).resolves.toBe(NAME_B);
    await entry.click();
    await expect(a.locator('.panel .pre').last().textContent()).resolves.toBe(INTRO_B);
    await a.locator('[data-k^="group:"]').selectOption('同事');
    await a.getByRole('button', { name: '同意建联' }).click();
    await toast(a, `已和 ${NAME_B} 成为好友。`);
    await a.locator('.foot', { hasText: '已是好友 · 同事' }).waitFor();

    // Both land in the conversation and write one message each way.
    await a.locator('.foot').getByRole('button', { name: '发消息' }).click();
    await say(a, '你好，周四聊聊？');
    await rail(b, '消息');
    await b.locator('.side-list .item', { hasText: NAME_A }).click();
    await b.locator('.thread .bubble', { hasText: '你好，周四聊聊？' }).waitFor();
    await say(b, '好，<b>三点</b>见。');
    await a.locator('.thread .bubble:not(.me)', { hasText: '好，<b>三点</b>见。' }).waitFor();

    // A withdraws the card; B's search no longer finds it.
    await rail(a, '名片');
    await a.getByRole('button', { name: '从广场撤下' }).click();
    await a.locator('.head .muted', { hasText: '未发布，只有你申请或同意过的人能看到' }).waitFor();
    await rail(b, '广场');
    await search(b, '灯塔');
    await b.locator('.main .empty', { hasText: '换个关键词试试。' }).waitFor();
    await expect(b.locator('.pcard').count()).resolves.toBe(0);

    // B backs the key up; a fresh profile imports it and has B's friend and history back.
    await rail(b, '名片');
    await b.getByRole('button', { name: '显示密钥' }).click();
    const nsec = (await b.locator('code.secret').textContent()) ?? '';
    expect(nsec).toMatch(/^nsec1[02-9ac-hj-np-z]{58}$/);
    const c = await person();
    await c.locator('[data-k="import"]').fill(nsec);
    await c.getByRole('button', { name: '导入', exact: true }).click();
    await rail(c, '消息');
    await c.locator('.side-list .item', { hasText: NAME_A }).click();
    await c.locator('.thread .bubble', { hasText: '好，<b>三点</b>见。' }).waitFor();
    await expect(bubbleTexts(c)).resolves.toEqual(['你好，周四聊聊？', '好，<b>三点</b>见。']);
    await expect(c.locator('.thread b').count()).resolves.toBe(0);

    expect(people.flatMap((p) => p.problems)).toEqual([]);
  });
});
