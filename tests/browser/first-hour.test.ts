// What a new person is told in the first hour, in real Chromium profiles against a new relay:
// the empty plaza before anyone published, the request's way to the report box, the acceptance
// told to the requester (toast and a mark on 消息 that survives a reload until the conversation
// opens), errors that stay in their view, an invite that names its sender and waits for a card,
// and a key restored on a fresh profile that gets its published card back.
//
// With PAIRLOOM_SCREENSHOTS=dir set, the views this touches are saved there at a desktop and a
// phone size.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, newPerson, plm, type BrowserHandle, type Person } from '../support/browser';
import { startRelay, type RelayHandle } from '../support/relay';

const NAME_A = '阿青';
const INTRO_A = '写编译器和数据库内核，<b>想找</b>做界面的朋友。';
const NAME_B = '小林';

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

const shotDir = process.env.PAIRLOOM_SCREENSHOTS;
const SIZES = [
  ['wide', { width: 1280, height: 800 }],
  ['phone', { width: 390, height: 844 }],
] as const;

/** With screenshots asked for, saves the page as it is at both sizes. */
async function shot(page: Page, name: string) {
  if (!shotDir) return;
  mkdirSync(shotDir, { recursive: true });
  for (const [label, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: join(shotDir, `${name}-${label}.png`) });
  }
  await page.setViewportSize(SIZES[0][1]);
}

async function person(hash = ''): Promise<Page> {
  const p = await newPerson(chromium.browser);
  p.page.setDefaultTimeout(20_000);
  people.push(p);
  await p.page.goto(`${relay.httpUrl}/app${hash}`);
  return p.page;
}

const railButton = (page: Page, caption: string) =>
  page.locator('nav.rail button', { hasText: caption });

async function current(page: Page, caption: string): Promise<void> {
  await page.locator('nav.rail button[aria-current="page"]', { hasText: caption }).waitFor();
}

async function badge(page: Page, caption: string, count: number | null): Promise<void> {
  const mark = railButton(page, caption).locator('.badge');
  if (count === null) await mark.waitFor({ state: 'detached' });
  else await mark.filter({ hasText: new RegExp(`^${count}$`) }).waitFor();
}

async function start(page: Page, name: string): Promise<void> {
  await page.locator('[data-k="name"]').fill(name);
  await page.getByRole('button', { name: '直接开始' }).click();
  await current(page, '名片');
  await page.locator('nav.rail .net .dot.online').waitFor();
}

const toast = (page: Page, text: string) => page.locator('.toast', { hasText: text });

describe('the first hour of two new people', () => {
  it('tells each what happened and loses nothing', { timeout: 240_000 }, async () => {
    // A types a bad key on the welcome page, then starts anew: the error stays behind.
    const a = await person();
    await a.locator('[data-k="import"]').fill('nsec1notakey');
    await a.getByRole('button', { name: '导入', exact: true }).click();
    await a.locator('.err', { hasText: '这不是有效的密钥' }).waitFor();
    await start(a, NAME_A);
    expect(await a.locator('.err').count()).toBe(0);

    // Nobody has published on this relay: the plaza says so and offers the ways on.
    await railButton(a, '广场').click();
    const empty = a.locator('.main .empty', { hasText: '还没有人发布名片' });
    await empty.waitFor();
    expect(await a.locator('.main').textContent()).not.toMatch(/0 人|没有找到/);
    await shot(a, 'plaza-empty');
    await empty.getByRole('button', { name: '去发布' }).click();
    await current(a, '名片');

    await a.locator('[data-k="card.intro"]').fill(INTRO_A);
    await a.locator('[data-k="card.skills"]').fill('Rust、数据库');
    await a.getByRole('button', { name: '保存并发布到广场' }).click();
    await a.locator('.head .muted', { hasText: '已发布到广场' }).waitFor();
    const pkA = await plm<string>(a, 'pk');
    const npubA = await plm<string>(a, 'npub');

    // B opens A's invite link: the welcome page names A from A's card.
    const b = await person(`#add=${npubA}`);
    await b.locator('.welcome .invite h2', { hasText: `${NAME_A} 邀请你加好友` }).waitFor();
    await shot(b, 'welcome-invite');
    // After starting, the request waits for B's card; nothing has gone out yet.
    await start(b, NAME_B);
    const step = b.locator('.cardview .invite');
    await step.locator('p', { hasText: `再把好友申请发给 ${NAME_A}` }).waitFor();
    await shot(b, 'card-invite');
    await b.locator('[data-k="card.intro"]').fill('做跨端桌面界面。');
    await b.getByRole('button', { name: '保存', exact: true }).click();
    await step.getByRole('button', { name: '发送好友申请' }).click();
    await current(b, '报告箱');
    const pkB = await plm<string>(b, 'pk');
    expect(await b.evaluate((pk) => (window as any).plm.rel(pk), pkA)).toBe('outgoing');

    // A hears of it through the report box's badge and accepts; B's card came with it.
    await badge(a, '报告箱', 1);
    await railButton(a, '报告箱').click();
    await a.locator('.side-list .item', { hasText: NAME_B }).click();
    await a.getByRole('button', { name: '同意建联' }).click();
    await toast(a, `已和 ${NAME_B} 成为好友。`).waitFor();

    // B, on another view, is told by name and offered the chat; 消息 carries a mark.
    await toast(b, `${NAME_A} 通过了你的好友申请`).getByRole('button', { name: '去聊天' }).waitFor();
    await badge(b, '消息', 1);
    await shot(b, 'toast-accepted');
    // The mark survives a reload, until the new friend's conversation is opened.
    await b.reload();
    await b.locator('nav.rail .net .dot.online').waitFor();
    await badge(b, '消息', 1);
    await railButton(b, '消息').click();
    await b.locator('.side-list .item', { hasText: NAME_A }).click();
    await badge(b, '消息', null);
    await b.reload();
    await b.locator('nav.rail .net .dot.online').waitFor();
    await badge(b, '消息', null);

    // B asks a third person from the plaza: the toast says where the report is and opens it.
    const c = await person();
    await start(c, '第三人');
    await c.locator('[data-k="card.intro"]').fill('做 <i>游戏</i> 引擎。');
    await c.getByRole('button', { name: '保存并发布到广场' }).click();
    await c.locator('.head .muted', { hasText: '已发布到广场' }).waitFor();
    await railButton(b, '广场').click();
    await b.locator('[data-k="q"]').fill('引擎');
    await b.locator('.side').getByRole('button', { name: '搜索', exact: true }).click();
    const tile = b.locator('.pcard', { hasText: '第三人' });
    await tile.getByRole('button', { name: '申请加好友' }).click();
    await tile.getByRole('button', { name: '确认（会附上你的名片）' }).click();
    const sent = toast(b, '匹配报告在「报告箱」里');
    await sent.waitFor();
    await shot(b, 'toast-request');
    await sent.getByRole('button', { name: '打开报告箱' }).click();
    await current(b, '报告箱');
    await b.locator('.head', { hasText: '第三人' }).waitFor();
    await badge(c, '报告箱', 1);

    // A's key taken to a fresh profile gets A's card back, published, and the friend.
    const nsecA = await plm<string>(a, 'nsec');
    const d = await person();
    await d.locator('[data-k="import"]').fill(nsecA);
    await d.getByRole('button', { name: '导入', exact: true }).click();
    await d.locator('nav.rail').waitFor();
    await railButton(d, '名片').click();
    await d.locator('.head .muted', { hasText: '已发布到广场' }).waitFor();
    await expect(d.locator('[data-k="card.intro"]').inputValue()).resolves.toBe(INTRO_A);
    await expect(d.locator('[data-k="card.name"]').inputValue()).resolves.toBe(NAME_A);
    await expect(d.locator('[data-k="card.skills"]').inputValue()).resolves.toBe('Rust、数据库');
    expect(await d.evaluate((pk) => (window as any).plm.rel(pk), pkB)).toBe('friend');
    await shot(d, 'card-restored');
    // The plaza lists the others and never the own card.
    await railButton(d, '广场').click();
    await d.locator('.pcard', { hasText: '第三人' }).waitFor();
    expect(await d.locator('.pcard', { hasText: NAME_A }).count()).toBe(0);
  });
});
