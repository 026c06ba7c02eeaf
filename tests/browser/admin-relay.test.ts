// The admin console in Chromium against the real relay, with a stand-in model provider on
// loopback. The token comes from a .dev.vars file the way `make run` writes it, and a real /app
// page makes the agent call whose usage the console then shows.
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { npubEncode } from '../../src/client/nostr';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { seriousViolations } from '../support/axe';
import { launchBrowser, newPerson, type BrowserHandle, type Person } from '../support/browser';
import { ModelStandin } from '../support/model-standin';
import { startRelay, type RelayHandle } from '../support/relay';

const shots = resolve(new URL('../../build/site-screenshots', import.meta.url).pathname);
const KEY = 'sk-browser-0123456789-abcdef-TAIL';

let standin: ModelStandin;
let relay: RelayHandle;
let chromium: BrowserHandle;
let varsDir: string;
let varsPath: string;
const people: Person[] = [];
// Chromium logs every answer with an error status as a failed load; a test that expects such
// answers names their statuses here, and only those lines are let through.
let refusedStatuses: number[] = [];

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  varsDir = mkdtempSync(join(tmpdir(), 'pairloom-admin-'));
  varsPath = join(varsDir, '.dev.vars');
  const hex = () => randomBytes(32).toString('hex');
  writeFileSync(varsPath, `ADMIN_TOKEN=${hex()}\nPAIRLOOM_SECRET=${hex()}\n`, { mode: 0o600 });
  standin = await ModelStandin.start();
  relay = await startRelay({
    env: {
      PAIRLOOM_DEV_VARS: varsPath,
      PAIRLOOM_MODEL_BASE: standin.base,
      PAIRLOOM_MODEL: 'standin/model-1',
    },
  });
  chromium = await launchBrowser();
});

afterAll(async () => {
  await chromium?.close();
  await relay?.stop();
  await standin?.stop();
  if (varsDir) rmSync(varsDir, { recursive: true, force: true });
});

afterEach(async () => {
  // Every test ends with clean pages: nothing blocked by the policy, nothing thrown or logged.
  const browserNote = /^console: Failed to load resource: the server responded with a status of (\d+)/;
  const problems = people.flatMap((p) =>
    p.problems.filter((line) => {
      const m = browserNote.exec(line);
      return !m || !refusedStatuses.includes(Number(m[1]));
    }),
  );
  refusedStatuses = [];
  for (const p of people.splice(0)) await p.context.close();
  expect(problems).toEqual([]);
});

/** The token as the operator finds it: the ADMIN_TOKEN line of the .dev.vars file. */
function tokenFromFile(): string {
  const line = readFileSync(varsPath, 'utf8')
    .split('\n')
    .find((l) => l.startsWith('ADMIN_TOKEN='));
  if (!line) throw new Error('no ADMIN_TOKEN line');
  return line.slice('ADMIN_TOKEN='.length);
}

async function open(path: string, viewport = { width: 1280, height: 820 }): Promise<Page> {
  const person = await newPerson(chromium.browser, { viewport });
  people.push(person);
  person.page.setDefaultTimeout(20_000);
  await person.page.goto(`${relay.httpUrl}${path}`);
  return person.page;
}

async function openConsole(viewport?: { width: number; height: number }): Promise<Page> {
  const page = await open('/admin', viewport);
  await page.locator('html[data-ready="1"]').waitFor({ state: 'attached' });
  return page;
}

async function logIn(page: Page): Promise<void> {
  await page.locator('#token').fill(tokenFromFile());
  await page.getByRole('button', { name: '进入' }).click();
  await page.locator('#app').waitFor();
}

const stored = (page: Page) => page.evaluate(() => sessionStorage.getItem('plm-admin'));
const texts = (page: Page, selector: string) =>
  page.locator(selector).evaluateAll((nodes) => nodes.map((n) => (n as HTMLElement).innerText));

/** Clicks `button` and waits until the status line leaves "处理中…". */
async function act(page: Page, button: string): Promise<{ text: string; cls: string }> {
  await page.getByRole('button', { name: button }).click();
  await page.waitForFunction(() => {
    const text = document.getElementById('config-msg')?.textContent ?? '';
    return text !== '' && text !== '处理中…';
  });
  return page
    .locator('#config-msg')
    .evaluate((n) => ({ text: (n as HTMLElement).innerText, cls: n.className }));
}

describe('admin console against the relay', () => {
  it('refuses a wrong token and drops a stored one', async () => {
    const page = await openConsole();
    refusedStatuses = [401];
    await page.evaluate(() => sessionStorage.setItem('plm-admin', 'stale-token'));
    await page.reload();
    await expect.poll(() => stored(page)).toBeNull();
    expect(await page.locator('#login-err').innerText()).toBe('管理员口令不对。');
    expect(await page.locator('#app').isVisible()).toBe(false);

    // Cleared first, so that the refusal seen below is the second one's.
    await page.locator('#login-err').evaluate((n) => (n.textContent = ''));
    await page.locator('#token').fill(`${tokenFromFile()}0`);
    await page.getByRole('button', { name: '进入' }).click();
    await expect.poll(() => page.locator('#login-err').innerText()).toBe('管理员口令不对。');
    expect(await stored(page)).toBeNull();

    // The right one from the file gets in and is kept for the tab.
    await logIn(page);
    expect(await stored(page)).toBe(tokenFromFile());
  });

  it('saves a configuration, tests it and reads the model list', async () => {
    const page = await openConsole();
    await logIn(page);
    expect(await page.locator('#base').inputValue()).toBe(standin.base);
    expect(await page.locator('#model').inputValue()).toBe('standin/model-1');
    expect(await page.locator('#key').getAttribute('placeholder')).toBe(
      '还没有设置。粘贴 OpenRouter 或其他服务的 Key',
    );
    expect(await page.locator('#clear-key').isVisible()).toBe(false);

    await page.locator('#key').fill(KEY);
    await page.locator('#model').fill('standin/model-2');
    await page.locator('#perUser').fill('5');
    await page.locator('#perDay').fill('12000');
    await page.locator('#maxTokens').fill('600');
    expect(await act(page, '保存')).toEqual({ text: '已保存。', cls: 'ok-text' });
    expect(await page.locator('#key').inputValue()).toBe('');
    expect(await page.locator('#key').getAttribute('placeholder')).toBe('已设置，末四位 TAIL。留空表示不改');
    expect(await page.locator('#clear-key').isVisible()).toBe(true);
    expect(await page.content()).not.toContain(KEY.slice(0, -4));
    const status = await (await fetch(`${relay.httpUrl}/api/status`)).json();
    expect(status).toEqual({ agent: true, perUser: 5 });

    standin.mode = { kind: 'answer', text: '<b>你好</b>', usage: { prompt_tokens: 1234, completion_tokens: 5 } };
    const asked = standin.requests.length;
    expect(await act(page, '用当前配置测试一次')).toEqual({
      text: '模型回复：<b>你好</b>（输入 1,234、输出 5 tokens）',
      cls: 'ok-text',
    });
    // The saved key went to the provider, with an empty key field keeping it.
    expect(standin.requests[asked]).toMatchObject({
      authorization: `Bearer ${KEY}`,
      body: { model: 'standin/model-2' },
    });

    standin.models = ['vendor/a', 'vendor/<model-b>', 'other/c'];
    expect(await act(page, '读取模型列表')).toEqual({
      text: '读到 3 个模型，在「模型 ID」里输入几个字母就能选。',
      cls: 'ok-text',
    });
    expect(
      await page.locator('#models option').evaluateAll((n) => n.map((o) => (o as HTMLOptionElement).value)),
    ).toEqual(['vendor/a', 'vendor/<model-b>', 'other/c']);
  });

  it("shows today's usage after a page's agent call, and the provider's error as text", async () => {
    const app = await open('/app');
    await app.locator('[data-k="name"]').fill('网页用户');
    await app.getByRole('button', { name: '直接开始' }).click();
    await app.locator('nav.rail .net .dot.online').waitFor();
    const pk = await app.evaluate(() => (window as any).plm.pk as string);

    standin.mode = { kind: 'answer', text: '项目总结', usage: { prompt_tokens: 2100, completion_tokens: 900 } };
    const reply = await app.evaluate(() =>
      (window as any).plm.official('project', { scan: '## demo\nREADME 节选：示例' }),
    );
    expect(reply).toBe('项目总结');
    standin.mode = { kind: 'status', status: 500, body: JSON.stringify({ error: { message: '<i>上游</i> 出错 & "忙"' } }) };
    refusedStatuses = [502];
    await expect(
      app.evaluate(() => (window as any).plm.official('project', { scan: '## again' })),
    ).rejects.toThrow();

    const page = await openConsole();
    await logIn(page);
    // The failed call billed nothing and answered nothing: it is given back, so one call counts.
    expect(await texts(page, '#today .tile')).toEqual([
      '1\n调用次数',
      '1\n使用人数',
      '2,100\n输入 tokens',
      '900\n输出 tokens',
    ]);
    const day = new Date().toISOString().slice(0, 10);
    expect(await texts(page, '#days tr')).toEqual([`${day}\t1\t1\t2,100\t900`]);
    expect(await texts(page, '#top tr')).toEqual([`（没有公开名片）\t${npubEncode(pk).slice(0, 16)}…\t1\t3,000`]);
    expect(await page.locator('#last-error').innerText()).toMatch(
      /^最近一次模型报错：\d{4}-\d\d-\d\d \d\d:\d\d UTC HTTP 500: <i>上游<\/i> 出错 & "忙"$/,
    );
    expect(await page.locator('#last-error *').count()).toBe(0);
    expect(await texts(page, '#relay .tile')).toEqual(['1\n用过的身份', '0\n广场上的名片', '0\n消息（只有密文）']);

    expect(await seriousViolations(page)).toEqual([]);
    await page.screenshot({ path: join(shots, 'admin-relay-1280.png'), fullPage: true });
    const phone = await openConsole({ width: 390, height: 844 });
    await logIn(phone);
    const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    expect(overflow).toBeLessThanOrEqual(0);
    await phone.screenshot({ path: join(shots, 'admin-relay-390.png'), fullPage: true });
  });

  it('deletes the key with two clicks', async () => {
    const page = await openConsole();
    await logIn(page);
    const button = page.locator('#clear-key');
    await button.click();
    expect(await button.innerText()).toBe('再点一次确认删除');
    expect(await page.locator('#key').getAttribute('placeholder')).toBe('已设置，末四位 TAIL。留空表示不改');
    expect(await act(page, '再点一次确认删除')).toEqual({ text: 'Key 已删除，官方模型已停用。', cls: 'ok-text' });
    expect(await button.isVisible()).toBe(false);
    expect(await page.locator('#key').getAttribute('placeholder')).toBe(
      '还没有设置。粘贴 OpenRouter 或其他服务的 Key',
    );
    expect(await (await fetch(`${relay.httpUrl}/api/status`)).json()).toEqual({ agent: false, perUser: 5 });
    // The relay's log never held the key.
    expect(relay.stderr()).not.toContain(KEY);
  });
});
