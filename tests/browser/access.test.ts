// axe-core on every view and state a person reaches, at a desktop and a phone size, in real
// Chromium against the real relay (its official agent answered by a stand-in provider): nothing
// critical or serious, one level-one heading, one main landmark and no content outside landmarks.
// Violations of lesser impact are printed, so that they are seen and named.
import type { Page } from 'playwright-core';
import { generateSecretKey } from 'nostr-tools/pure';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { rawPeer } from '../client/raw-peer';
import { allViolations } from '../support/axe';
import { launchBrowser, newPerson, plm, type BrowserHandle, type Person } from '../support/browser';
import { dmPeer, type DmPeer } from '../support/dm-peer';
import { ModelStandin } from '../support/model-standin';
import { startRelay, type RelayHandle } from '../support/relay';

const TOKEN = 'access-admin-token-0123456789';
const SIZES = [
  ['wide', { width: 1280, height: 820 }],
  ['phone', { width: 390, height: 844 }],
] as const;
// Rules the page must pass whatever their impact.
const STRUCTURE = ['page-has-heading-one', 'landmark-one-main', 'region'];

let relay: RelayHandle;
let standin: ModelStandin;
let chromium: BrowserHandle;
const people: Person[] = [];
const peers: DmPeer[] = [];
const lesser = new Map<string, Set<string>>();

beforeAll(async () => {
  standin = await ModelStandin.start();
  standin.mode = {
    kind: 'answer',
    text: JSON.stringify({
      score: 77,
      label: '方向互补',
      summary: '一个做存储，一个做界面。',
      common: ['开发者工具'],
      mine: ['界面'],
      theirs: ['存储'],
      risks: ['时间'],
      icebreaker: '你的存储引擎用什么写的？',
    }),
  };
  relay = await startRelay({
    env: {
      ADMIN_TOKEN: TOKEN,
      PAIRLOOM_MODEL_BASE: standin.base,
      PAIRLOOM_MODEL: 'standin/model-1',
      PAIRLOOM_MODEL_KEY: 'sk-standin-access-0123456789',
      PAIRLOOM_SECRET: 'access-server-secret-0123456789abcdef',
    },
  });
  chromium = await launchBrowser();
  const author = await rawPeer(relay.wsUrl, generateSecretKey());
  await author.publish({
    kind: 31000,
    created_at: Math.floor(Date.now() / 1000),
    tags: [['d', 'card'], ['name', '作者'], ['t', 'Rust']],
    content: '写存储引擎，想找做界面的人。',
  });
  author.close();
});

afterAll(async () => {
  for (const [rule, where] of lesser) console.log(`axe, lesser impact: ${rule}: ${[...where].join('; ')}`);
  if (lesser.size === 0) console.log('axe, lesser impact: none');
  for (const peer of peers) peer.close();
  await chromium?.close();
  await relay?.stop();
  await standin?.stop();
});

/**
 * Checks the page at both sizes; `ready` runs after each resize and waits for the state (a phone
 * may need a pane opened again). Returns the problems, empty when there are none.
 */
async function audit(page: Page, state: string, ready: (size: string) => Promise<void>) {
  const problems: string[] = [];
  for (const [size, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    await ready(size);
    // A toast would be checked as part of whatever it covers; it leaves on its own.
    await page.locator('.toast').waitFor({ state: 'detached', timeout: 10_000 });
    const counts = await page.evaluate(() => ({
      h1: [...document.querySelectorAll('h1')].filter((h) => h.getClientRects().length > 0).length,
      main: document.querySelectorAll('main, [role="main"]').length,
    }));
    if (counts.h1 !== 1 || counts.main !== 1) problems.push(`${size}: ${JSON.stringify(counts)}`);
    for (const v of await allViolations(page)) {
      const line = `${state} ${size}: ${v.targets.join(', ')}`;
      if (v.impact === 'serious' || v.impact === 'critical' || STRUCTURE.includes(v.id)) {
        problems.push(`${v.id} (${v.impact}) ${line}`);
      } else {
        lesser.set(`${v.id} (${v.impact})`, (lesser.get(`${v.id} (${v.impact})`) ?? new Set()).add(line));
      }
    }
  }
  await page.setViewportSize(SIZES[0][1]);
  return problems;
}

async function person(path = '/app'): Promise<Page> {
  // The demo stage's captions fade in and out; mid-fade their contrast is whatever the moment
  // gives. Standing still (reduced motion), the stage shows its text at full strength.
  const p = await newPerson(chromium.browser, { reducedMotion: 'reduce' });
  p.page.setDefaultTimeout(20_000);
  people.push(p);
  await p.page.goto(`${relay.httpUrl}${path}`);
  return p.page;
}

const rail = (page: Page, caption: string) =>
  page.locator('nav.rail button', { hasText: caption }).click();
const nothing = async () => {};

describe('axe on every view', () => {
  it('finds nothing serious on the landing page and the admin console', async () => {
    const landing = await person('/');
    expect(await audit(landing, 'landing', nothing)).toEqual([]);

    const admin = await person('/admin');
    await admin.locator('html[data-ready="1"]').waitFor({ state: 'attached' });
    expect(await audit(admin, 'admin login', nothing)).toEqual([]);
    await admin.locator('#token').fill(TOKEN);
    await admin.getByRole('button', { name: '进入' }).click();
    await admin.locator('#app').waitFor();
    expect(await audit(admin, 'admin console', nothing)).toEqual([]);
  });

  it('finds nothing serious in any view of the app, in each state a person reaches', async () => {
    const page = await person();
    await page.locator('[data-k="name"]').waitFor();
    const found: string[] = [];
    const check = async (state: string, ready: (size: string) => Promise<void> = nothing) => {
      found.push(...(await audit(page, state, ready)));
    };

    await check('welcome');
    await page.locator('[data-k="name"]').fill('无障碍');
    await page.getByRole('button', { name: '直接开始' }).click();
    await page.locator('nav.rail .net .dot.online').waitFor();
    const pk = await plm<string>(page, 'pk');
    await check('card');
    // With an intro of one's own, a report can be asked for.
    await page.locator('[data-k="card.intro"]').fill('做界面和桌面应用。');
    await page.getByRole('button', { name: '保存', exact: true }).click();
    await page.locator('.toast', { hasText: '已保存。' }).waitFor();

    await rail(page, '消息');
    await check('messages, no friends');
    await rail(page, '报告箱');
    await check('report box, empty');
    await rail(page, '项目');
    await check('projects');
    await rail(page, '消息');
    await page.locator('.side-head').getByRole('button', { name: '加好友' }).click();
    await page.locator('.qr svg').waitFor();
    await check('add');
    await rail(page, '广场');
    await page.locator('.pcard').first().waitFor();
    await check('plaza');

    // A request arrives: the report box before and after the official model's report.
    const asker = await dmPeer(relay.wsUrl);
    peers.push(asker);
    await asker.send(pk, { t: 'hello', name: '来访者', intro: '做存储引擎。', skills: ['Rust'] });
    await rail(page, '报告箱');
    const entry = page.locator('.side-list .item', { hasText: '来访者' });
    const openPerson = async () => {
      if (!(await page.locator('.main .head .tag').isVisible())) await entry.click();
      await page.locator('.main .head .tag').waitFor();
    };
    await check('report box, a request without a report', openPerson);
    await page.getByRole('button', { name: '用官方模型生成报告' }).click();
    await page.locator('.panel.report .score b', { hasText: '77' }).waitFor();
    await check('report box, a report', openPerson);

    // Accepted: the conversation.
    await page.getByRole('button', { name: '同意建联' }).click();
    await page.locator('.foot').getByRole('button', { name: '发消息' }).click();
    await asker.chat(pk, '你好');
    await page.locator('.thread .bubble', { hasText: '你好' }).waitFor();
    await check('messages, a conversation', async () => {
      if (!(await page.locator('.thread').isVisible())) {
        await page.locator('.side-list .item', { hasText: '来访者' }).click();
      }
      await page.locator('.thread').waitFor();
    });
    await rail(page, '消息');
    await check('messages, the list');

    expect(found).toEqual([]);
    expect(people.flatMap((p) => p.problems)).toEqual([]);
  });
});
