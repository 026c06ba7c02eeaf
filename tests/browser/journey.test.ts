// The whole journey as people make it, in real Chromium profiles against the real relay, driven
// only by clicks and typing: cards written and published, a person found on the plaza by a word
// of the card, a request, match reports on both sides from the relay's official agent (a
// stand-in model provider on loopback), acceptance into a group, chat both ways, a card
// withdrawn, and a key backed up and taken to a fresh profile that gets the friends and the
// history back.
//
// With PAIRLOOM_SCREENSHOTS=dir set, every view on the way is also saved there at a desktop and
// a phone size (scripts/journey-screenshots).
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { cardText, matchPrompt } from '../../src/client/prompts';
import { launchBrowser, newPerson, type BrowserHandle, type Person } from '../support/browser';
import { ModelStandin } from '../support/model-standin';
import { startRelay, type RelayHandle } from '../support/relay';

// Markup in network-borne texts must reach the other screen as text.
const NAME_A = '林晓';
const NAME_B = '<i>Bo</i>';
const INTRO_A = '做 API 网关和计费系统，想找做桌面应用的搭档。<b>关键词</b>灯塔';
const INTRO_B = '做跨端桌面编辑器和界面，想找后端搭档。';
const CARD_A = cardText({ name: NAME_A, intro: INTRO_A, skills: ['Rust', '网关', '计费'] });
const CARD_B = cardText({ name: NAME_B, intro: INTRO_B, skills: ['TypeScript', 'GTK'] });
const PER_USER = 7;

// What the stand-in model answers for each side; markup in it must show as text.
const REPORT_B_ON_A = {
  score: 84,
  label: '<b>x</b> 后端和界面互补',
  summary: '对方做网关和计费，你做桌面和界面，两边正好缺对方那一块。',
  common: ['都在做开发者工具', '<i>都想找搭档</i>'],
  mine: ['跨端桌面界面'],
  theirs: ['网关和计费的经验'],
  risks: ['方向不同，节奏可能对不上'],
  icebreaker: '你的网关怎么按调用计费？',
};
const REPORT_A_ON_B = {
  score: 71,
  label: '可以聊聊',
  summary: '',
  common: ['都想找搭档'],
  mine: ['后端和计费'],
  theirs: ['桌面界面'],
  risks: [],
  icebreaker: '',
};

let relay: RelayHandle;
let standin: ModelStandin;
let chromium: BrowserHandle;
const people: Person[] = [];

beforeAll(async () => {
  standin = await ModelStandin.start();
  relay = await startRelay({
    env: {
      PAIRLOOM_MODEL_BASE: standin.base,
      PAIRLOOM_MODEL: 'standin/model-1',
      PAIRLOOM_MODEL_KEY: 'sk-standin-journey-0123456789',
      PAIRLOOM_SECRET: 'journey-server-secret-0123456789abcdef',
      PAIRLOOM_PER_USER: String(PER_USER),
    },
  });
  chromium = await launchBrowser();
});

afterAll(async () => {
  await chromium?.close();
  await relay?.stop();
  await standin?.stop();
});

const shotDir = process.env.PAIRLOOM_SCREENSHOTS;
const SIZES = [
  ['wide', { width: 1280, height: 820 }],
  ['phone', { width: 390, height: 844 }],
] as const;

/**
 * With screenshots asked for, saves the page at both sizes; `ready` runs after each resize and
 * waits for what the picture must show (the phone layout may need a pane opened again).
 */
async function shot(page: Page, name: string, ready?: (size: string) => Promise<void>) {
  if (!shotDir) return;
  mkdirSync(shotDir, { recursive: true });
  for (const [label, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    if (ready) await ready(label);
    // A toast would cover part of the view; it leaves on its own.
    await page.locator('.toast').waitFor({ state: 'detached', timeout: 10_000 });
    await page.screenshot({ path: join(shotDir, `${name}-${label}.png`) });
  }
  await page.setViewportSize(SIZES[0][1]);
}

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

/** The stand-in's chat-completions requests so far, as the prompts they carried. */
const prompts = () => standin.requests.map((r) => r.body.messages.map((m) => m.content).join('\n'));

/** The report panel's section headings and their items, in order. */
const reportSections = (page: Page) =>
  page.locator('.panel.report').evaluate((panel) =>
    [...panel.querySelectorAll('h3')].map((h) => {
      const next = h.nextElementSibling;
      const items = next?.tagName === 'UL' ? [...next.children] : next ? [next] : [];
      return [h.textContent ?? '', ...items.map((item) => item.textContent ?? '')];
    }),
  );

describe('the whole journey', () => {
  it('goes from two new identities to reports, friends, chat, a withdrawn card and a restored key', async () => {
    const a = await person();
    await a.locator('[data-k="name"]').waitFor();
    await shot(a, 'welcome');
    await start(a, NAME_A);
    await writeCard(a, INTRO_A, 'Rust、网关, 计费', true);
    await shot(a, 'card');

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
    await shot(b, 'plaza');
    await tile.getByRole('button', { name: '申请加好友' }).click();
    await tile.getByRole('button', { name: '确认（会附上你的名片）' }).click();
    await toast(b, '申请已发出，对方同意后你们就是好友。');
    await tile.locator('.act', { hasText: '已申请，等对方同意' }).waitFor();
    // In a browser no source is chosen yet, so the request made no report on its own.
    expect(standin.requests).toHaveLength(0);

    // B opens A in the report box: A's card came with the plaza tile, and the relay offers its
    // official agent, so the box offers it with the per-person daily count.
    await rail(b, '报告箱');
    await b.locator('.side-list .item', { hasText: NAME_A }).click();
    await b.locator('.head .tag', { hasText: '等对方同意' }).waitFor();
    await b.getByText(`服务器只记次数、不保存内容。每人每天 ${PER_USER} 次。`).waitFor();
    await expect(b.locator('.panel .pre').last().textContent()).resolves.toBe(INTRO_A);

    // The provider fails first: the service's own text shows, with the hint and a retry.
    standin.mode = { kind: 'status', status: 500, body: '{"error":{"message":"<b>down</b>"}}' };
    await b.getByRole('button', { name: '用官方模型生成报告' }).click();
    const failure = b.locator('.panel.report .err');
    await failure.waitFor();
    await expect(failure.textContent()).resolves.toBe('官方模型的服务商返回了错误（500），请稍后再试。');
    await b.getByText('Agent 没跑通。可以在「名片 → 设置」里检查由谁来写报告。').waitFor();

    standin.mode = { kind: 'answer', text: `结论如下：\n${JSON.stringify(REPORT_B_ON_A)}` };
    await b.locator('.panel.report').getByRole('button', { name: '重试' }).click();
    await b.locator('.panel.report .score b', { hasText: '84' }).waitFor();
    // The service wrote the same match prompt the page would have: B's card is "mine".
    expect(prompts()).toEqual([matchPrompt(CARD_B, CARD_A), matchPrompt(CARD_B, CARD_A)]);
    const reportB = b.locator('.panel.report');
    await expect(reportB.locator('h2').textContent()).resolves.toBe(REPORT_B_ON_A.label);
    await expect(reportB.locator('.grow .muted').textContent()).resolves.toBe(REPORT_B_ON_A.summary);
    await expect(reportSections(b)).resolves.toEqual([
      ['共同点', ...REPORT_B_ON_A.common],
      ['你能提供的', ...REPORT_B_ON_A.mine],
      ['对方能提供的', ...REPORT_B_ON_A.theirs],
      ['可能的分歧', ...REPORT_B_ON_A.risks],
      ['破冰话题', REPORT_B_ON_A.icebreaker],
    ]);
    await expect(reportB.locator('h2 *, li *').count()).resolves.toBe(0);
    await reportB.getByText('由官方模型生成').waitFor();
    await expect(reportB.locator('.err').count()).resolves.toBe(0);
    await expect(
      b.locator('.side-list .item', { hasText: NAME_A }).locator('.sub').textContent(),
    ).resolves.toBe(`匹配 84 · ${REPORT_B_ON_A.label}`);
    await shot(b, 'inbox-report', async () => {
      await b.locator('.panel.report .score').waitFor();
    });

    // A sees the request on the rail and opens it; the box offers the official model there too.
    await a.locator('nav.rail button', { hasText: '报告箱' }).locator('.badge', { hasText: '1' }).waitFor();
    await rail(a, '报告箱');
    const entry = a.locator('.side-list .item', { hasText: NAME_B });
    await expect(entry.locator('.name').textContent()).resolves.toBe(NAME_B);
    await entry.click();
    await expect(a.locator('.panel .pre').last().textContent()).resolves.toBe(INTRO_B);
    await a.getByRole('button', { name: '用官方模型生成报告' }).waitFor();

    // A chooses the official model in the settings instead; back in the report box, B is still
    // chosen and the report is made on arrival.
    standin.mode = { kind: 'answer', text: JSON.stringify(REPORT_A_ON_B) };
    await rail(a, '名片');
    const source = a.locator('[data-k="agentSource"]');
    await expect(source.locator('option').allTextContents()).resolves.toEqual([
      '不用（只看对方名片原文）',
      `官方模型（每人每天 ${PER_USER} 次）`,
    ]);
    await source.selectOption('official');
    await rail(a, '报告箱');
    await a.locator('.panel.report .score b', { hasText: '71' }).waitFor();
    expect(prompts().slice(2)).toEqual([matchPrompt(CARD_A, CARD_B)]);
    // No summary: the default sentence; no risks and no ice-breaker: no headings for them.
    await a.getByText('这是你的 Agent 的判断，对方看到的是他那边的 Agent 给的另一份。').waitFor();
    await expect(reportSections(a)).resolves.toEqual([
      ['共同点', ...REPORT_A_ON_B.common],
      ['你能提供的', ...REPORT_A_ON_B.mine],
      ['对方能提供的', ...REPORT_A_ON_B.theirs],
    ]);
    await expect(entry.locator('.sub').textContent()).resolves.toBe('匹配 71 · 可以聊聊');

    // The rail opened the box as a list, which the phone layout shows instead of the person.
    await shot(a, 'inbox-decide', async (size) => {
      if (size === 'phone') await entry.click();
      await a.locator('.foot [data-k^="group:"]').waitFor();
    });

    // A accepts B into the group 同事.
    await a.locator('[data-k^="group:"]').selectOption('同事');
    await a.getByRole('button', { name: '同意建联' }).click();
    await toast(a, `已和 ${NAME_B} 成为好友。`);
    await a.locator('.foot', { hasText: '已是好友 · 同事' }).waitFor();
    // Accepting leaves the report in place.
    await a.locator('.panel.report .score b', { hasText: '71' }).waitFor();

    // Both land in the conversation and write one message each way.
    await a.locator('.foot').getByRole('button', { name: '发消息' }).click();
    await say(a, '你好，周四聊聊？');
    await rail(b, '消息');
    await b.locator('.side-list .item', { hasText: NAME_A }).click();
    await b.locator('.thread .bubble', { hasText: '你好，周四聊聊？' }).waitFor();
    await say(b, '好，<b>三点</b>见。');
    await a.locator('.thread .bubble:not(.me)', { hasText: '好，<b>三点</b>见。' }).waitFor();
    await shot(b, 'chat', async () => {
      await b.locator('.thread .bubble.me').waitFor();
    });
    // The two reports cost two more provider calls in all, none for chat.
    expect(standin.requests).toHaveLength(3);

    // The add view (B's own card code) and, in a browser, the projects view's explanation.
    await b.locator('.side').getByRole('button', { name: '加好友' }).click();
    await b.locator('.qr svg').waitFor();
    await b.getByText(`${NAME_B} 的名片码`).waitFor();
    await shot(b, 'add');
    await rail(b, '项目');
    await b.getByRole('heading', { name: '项目分析只在桌面版里做' }).waitFor();
    await expect(b.getByRole('button', { name: '添加项目' }).count()).resolves.toBe(0);
    await shot(b, 'projects');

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
    await shot(b, 'card-backup', async () => {
      await b.locator('code.secret').scrollIntoViewIfNeeded();
    });
    const c = await person();
    await c.locator('[data-k="import"]').fill(nsec);
    await c.getByRole('button', { name: '导入', exact: true }).click();
    await rail(c, '消息');
    await c.locator('.side-list .item', { hasText: NAME_A }).click();
    await c.locator('.thread .bubble', { hasText: '好，<b>三点</b>见。' }).waitFor();
    await expect(bubbleTexts(c)).resolves.toEqual(['你好，周四聊聊？', '好，<b>三点</b>见。']);
    await expect(c.locator('.thread b').count()).resolves.toBe(0);

    // Chromium logs the one refused agent call itself; nothing else may show up.
    expect(people.flatMap((p) => p.problems)).toEqual([
      'console: Failed to load resource: the server responded with a status of 502 (Bad Gateway)',
    ]);
  });
});
