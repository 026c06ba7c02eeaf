// The admin console in Chromium against a STAND-IN admin API (tests/support/admin-standin.ts),
// which serves the built page with the site's headers. It pins down what the page does with the
// contract, failures the real service rarely gives included; admin-relay.test.ts runs the page
// against the relay itself.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { npubEncode } from '../../src/client/nostr';
import { startAdminStandin, type AdminStandin, type StandinData } from '../support/admin-standin';
import { seriousViolations } from '../support/axe';
import { launchBrowser, newPerson, type BrowserHandle, type Person } from '../support/browser';

const TOKEN = 'operator-token-7f3a';
const PUBKEY = 'ab'.repeat(32);
const shots = resolve(new URL('../../build/site-screenshots', import.meta.url).pathname);

function sampleData(): StandinData {
  return {
    config: {
      base: 'https://models.example/v1',
      model: 'vendor/model-a',
      perUser: 20,
      perDay: 1000,
      maxTokens: 1200,
    },
    key: '',
    today: { calls: 1234567, users: 4321, tin: 9876543, tout: 12 },
    days: [
      { day: '2026-12-15', calls: 1234567, users: 4321, tin: 9876543, tout: 12 },
      { day: '<i>2026-12-14</i>', calls: 3, users: 1, tin: 1000, tout: 999 },
    ],
    top: [
      { name: '<img src=x onerror=alert(1)>', pubkey: PUBKEY, calls: 1500, tokens: 2500000 },
      { name: '', pubkey: 'cd'.repeat(32), calls: 2, tokens: 300 },
    ],
    lastError: { at: '2026-12-15 06:00', message: '<b>429</b> rate limited & "slow"' },
    relay: { users: 10000, cards: 250, dms: 1000000 },
    reply: { text: `<em>好</em>${'长'.repeat(100)}`, tin: 1234, tout: 56 },
    models: ['vendor/model-a', 'vendor/<model-b>', 'other/model-c'],
  };
}

let chromium: BrowserHandle;
let standin: AdminStandin;
let person: Person | undefined;
// Chromium itself logs every answer with an error status as a failed load; a test that asks the
// stand-in for such answers names their statuses here, and only those lines are let through.
let refusedStatuses: number[] = [];

beforeAll(async () => {
  chromium = await launchBrowser();
  mkdirSync(shots, { recursive: true });
});

afterAll(async () => {
  await chromium?.close();
});

afterEach(async () => {
  // Every test ends with a clean page: nothing blocked by the policy, nothing thrown or logged.
  const browserNote = /^console: Failed to load resource: the server responded with a status of (\d+)/;
  const problems = (person?.problems ?? []).filter((line) => {
    const m = browserNote.exec(line);
    return !m || !refusedStatuses.includes(Number(m[1]));
  });
  refusedStatuses = [];
  await person?.context.close();
  person = undefined;
  await standin?.close();
  expect(problems).toEqual([]);
});

async function openConsole(viewport = { width: 1280, height: 820 }): Promise<Page> {
  standin = await startAdminStandin(TOKEN, sampleData());
  person = await newPerson(chromium.browser, { viewport });
  const { page } = person;
  page.setDefaultTimeout(15_000);
  await page.goto(`${standin.url}/admin`);
  await page.locator('html[data-ready="1"]').waitFor({ state: 'attached' });
  return page;
}

async function logIn(page: Page, typed = TOKEN): Promise<void> {
  await page.locator('#token').fill(typed);
  await page.getByRole('button', { name: '进入' }).click();
  await page.locator('#app').waitFor();
}

const stored = (page: Page) => page.evaluate(() => sessionStorage.getItem('plm-admin'));
const texts = (page: Page, selector: string) =>
  page.locator(selector).evaluateAll((nodes) => nodes.map((n) => (n as HTMLElement).innerText));

async function status(page: Page): Promise<{ text: string; cls: string }> {
  return page
    .locator('#config-msg')
    .evaluate((n) => ({ text: (n as HTMLElement).innerText, cls: n.className }));
}

/** Waits until the status line leaves "处理中…", then returns it. */
async function settledStatus(page: Page) {
  await page.waitForFunction(() => {
    const text = document.getElementById('config-msg')?.textContent ?? '';
    return text !== '' && text !== '处理中…';
  });
  return status(page);
}

describe('logging in', () => {
  it('refuses a wrong token with the service text as text, and keeps nothing stored', async () => {
    const page = await openConsole();
    refusedStatuses = [401];
    expect(await page.locator('#login').isVisible()).toBe(true);
    expect(await page.locator('#app').isVisible()).toBe(false);
    expect(await page.locator('#logout').isVisible()).toBe(false);

    await page.locator('#token').fill('guess');
    await page.getByRole('button', { name: '进入' }).click();
    await expect.poll(() => page.locator('#login-err').innerText()).toBe('管理员口令不对 <b>401</b>');
    expect(await page.locator('#login-err *').count()).toBe(0);
    expect(await stored(page)).toBeNull();
    expect(await page.locator('#app').isVisible()).toBe(false);
    expect(standin.requests.map((r) => [r.method, r.route, r.authorization])).toEqual([
      ['GET', 'state', 'Bearer guess'],
    ]);

    // A 401 without a text of its own gets the page's fallback with the status.
    standin.answerNext('state', 401, 'not json at all');
    await page.getByRole('button', { name: '进入' }).click();
    await expect.poll(() => page.locator('#login-err').innerText()).toBe('请求失败（401）');
  });

  it('removes a refused stored token on load and leaves the form up', async () => {
    const page = await openConsole();
    refusedStatuses = [401];
    await page.evaluate(() => sessionStorage.setItem('plm-admin', 'stale-token'));
    await page.reload();
    await expect.poll(() => stored(page)).toBeNull();
    expect(standin.requests.map((r) => r.authorization)).toEqual(['Bearer stale-token']);
    expect(await page.locator('#login-err').innerText()).toBe('管理员口令不对 <b>401</b>');
    expect(await page.locator('#login').isVisible()).toBe(true);
    expect(await page.locator('#app').isVisible()).toBe(false);
  });

  it('keeps a stored token when the failure was not a refusal', async () => {
    const page = await openConsole();
    refusedStatuses = [503];
    await page.evaluate((t) => sessionStorage.setItem('plm-admin', t), TOKEN);
    standin.answerNext('state', 503, JSON.stringify({ error: '服务正在重启' }));
    await page.reload();
    await expect.poll(() => page.locator('#login-err').innerText()).toBe('服务正在重启');
    expect(await stored(page)).toBe(TOKEN);
  });

  it('enters with a trimmed token, stays in across a reload, and logs out', async () => {
    const page = await openConsole();
    await logIn(page, `  ${TOKEN}\t`);
    expect(await stored(page)).toBe(TOKEN);
    expect(await page.locator('#login').isVisible()).toBe(false);
    expect(await page.locator('#logout').isVisible()).toBe(true);

    await page.reload();
    await page.locator('#app').waitFor();
    expect(await page.locator('#login').isVisible()).toBe(false);
    expect(standin.requests.every((r) => r.authorization === `Bearer ${TOKEN}`)).toBe(true);
    expect(standin.requests.every((r) => r.contentType === 'application/json')).toBe(true);

    await page.getByRole('button', { name: '退出' }).click();
    await page.locator('#login').waitFor();
    expect(await stored(page)).toBeNull();
    expect(await page.locator('#app').isVisible()).toBe(false);
  });
});

describe('the state on the page', () => {
  it('shows every figure with separators and every server text literally', async () => {
    const page = await openConsole();
    await logIn(page);

    expect(await page.locator('#base').inputValue()).toBe('https://models.example/v1');
    expect(await page.locator('#model').inputValue()).toBe('vendor/model-a');
    expect(
      await Promise.all(['#perUser', '#perDay', '#maxTokens'].map((s) => page.locator(s).inputValue())),
    ).toEqual(['20', '1000', '1200']);
    expect(await page.locator('#key').getAttribute('placeholder')).toBe(
      '还没有设置。粘贴 OpenRouter 或其他服务的 Key',
    );
    expect(await page.locator('#clear-key').isVisible()).toBe(false);

    expect(await texts(page, '#today .tile')).toEqual([
      '1,234,567\n调用次数',
      '4,321\n使用人数',
      '9,876,543\n输入 tokens',
      '12\n输出 tokens',
    ]);
    expect(await texts(page, '#days tr')).toEqual([
      '2026-12-15\t1,234,567\t4,321\t9,876,543\t12',
      '<i>2026-12-14</i>\t3\t1\t1,000\t999',
    ]);
    expect(await texts(page, '#top tr')).toEqual([
      `<img src=x onerror=alert(1)>\t${npubEncode(PUBKEY).slice(0, 16)}…\t1,500\t2,500,000`,
      `（没有公开名片）\t${npubEncode('cd'.repeat(32)).slice(0, 16)}…\t2\t300`,
    ]);
    expect(await page.locator('#last-error').innerText()).toBe(
      '最近一次模型报错：2026-12-15 06:00 <b>429</b> rate limited & "slow"',
    );
    expect(await texts(page, '#relay .tile')).toEqual([
      '10,000\n用过的身份',
      '250\n广场上的名片',
      '1,000,000\n消息（只有密文）',
    ]);
    // Nothing the service sent became an element.
    expect(await page.locator('#app img, #app i, #app b:not(.tile > b)').count()).toBe(0);

    expect(await seriousViolations(page)).toEqual([]);
    await page.screenshot({ path: join(shots, 'admin-1280.png'), fullPage: true });
  });

  it('shows the empty tables and zero for missing figures', async () => {
    const page = await openConsole();
    standin.data.today = {};
    standin.data.days = [];
    standin.data.top = [];
    delete standin.data.lastError;
    standin.data.relay = { users: 3 };
    await logIn(page);
    expect(await texts(page, '#today .tile b')).toEqual(['0', '0', '0', '0']);
    expect(await texts(page, '#days tr')).toEqual(['还没有人用过官方模型']);
    expect(await texts(page, '#top tr')).toEqual(['今天还没有调用']);
    expect(await page.locator('#last-error').innerText()).toBe('');
    expect(await texts(page, '#relay .tile b')).toEqual(['3', '0', '0']);
  });

  it('says that a stored key cannot be opened, and why, rather than that none is set', async () => {
    const page = await openConsole();
    standin.data.key = '';
    const why = '数据库里存着一个 Key，但用现在的 PAIRLOOM_SECRET 打不开（多半是这个设置换过了）。<b>改回</b>';
    standin.data.keyProblem = why;
    await logIn(page);
    expect(await page.locator('#key').getAttribute('placeholder')).toBe('已保存了一个 Key，但打不开。粘贴 Key 重新保存，或删除它');
    expect(await page.locator('#key-problem').innerText()).toBe(why);
    expect(await page.locator('#key-problem b').count()).toBe(0);
    expect(await page.locator('#clear-key').isVisible()).toBe(true);
    // Once a key opens again the line goes.
    standin.data.key = 'sk-working-TAIL';
    delete standin.data.keyProblem;
    await page.getByRole('button', { name: '保存' }).click();
    await settledStatus(page);
    expect(await page.locator('#key-problem').isHidden()).toBe(true);
  });

  it('stays usable and unclipped on a phone', async () => {
    const page = await openConsole({ width: 390, height: 844 });
    expect(await seriousViolations(page)).toEqual([]);
    await logIn(page);
    const overflow = await page.evaluate(
      () => document.documentElement.scrollWidth - window.innerWidth,
    );
    expect(overflow).toBeLessThanOrEqual(0);
    await page.screenshot({ path: join(shots, 'admin-390.png'), fullPage: true });
  });
});

describe('the configuration actions', () => {
  it('saves the form as typed; the key stays hidden and an empty key keeps it', async () => {
    const page = await openConsole();
    await logIn(page);
    await page.locator('#base').fill('https://other.example/api/v1');
    await page.locator('#key').fill('sk-secret-9xYz');
    await page.locator('#model').fill('vendor/model-b');
    await page.locator('#perUser').fill('5');
    await page.locator('#perDay').fill('200000');
    await page.locator('#maxTokens').fill('800');
    await page.getByRole('button', { name: '保存' }).click();
    expect(await settledStatus(page)).toEqual({ text: '已保存。', cls: 'ok-text' });

    expect(standin.requests.at(-1)).toMatchObject({
      method: 'PUT',
      route: 'config',
      body: {
        base: 'https://other.example/api/v1',
        key: 'sk-secret-9xYz',
        model: 'vendor/model-b',
        perUser: '5',
        perDay: '200000',
        maxTokens: '800',
      },
    });
    expect(await page.locator('#key').inputValue()).toBe('');
    expect(await page.locator('#key').getAttribute('placeholder')).toBe(
      '已设置，末四位 9xYz。留空表示不改',
    );
    expect(await page.locator('#clear-key').isVisible()).toBe(true);
    expect(await page.content()).not.toContain('sk-secret');
    await page.locator('#clear-key').click();
    await page.locator('#config').screenshot({ path: join(shots, 'admin-saved.png') });

    await page.getByRole('button', { name: '保存' }).click();
    await expect.poll(() => standin.requests.length).toBe(3);
    expect(standin.requests.at(-1)!.body).toMatchObject({ key: '' });
    expect(await page.locator('#key').getAttribute('placeholder')).toBe(
      '已设置，末四位 9xYz。留空表示不改',
    );
  });

  it('lets the browser refuse a limit out of range before anything is sent', async () => {
    const page = await openConsole();
    await logIn(page);
    const before = standin.requests.length;
    for (const [field, value] of [
      ['#perUser', '10001'],
      ['#perDay', '-1'],
      ['#maxTokens', '99'],
      ['#base', 'not an address'],
    ] as const) {
      const original = await page.locator(field).inputValue();
      await page.locator(field).fill(value);
      await page.getByRole('button', { name: '保存' }).click();
      expect(await page.locator(field).evaluate((n) => (n as HTMLInputElement).validity.valid)).toBe(
        false,
      );
      await page.locator(field).fill(original);
    }
    // A valid save afterwards is the only request that went out.
    await page.getByRole('button', { name: '保存' }).click();
    expect(await settledStatus(page)).toEqual({ text: '已保存。', cls: 'ok-text' });
    expect(standin.requests.slice(before).map((r) => r.route)).toEqual(['config']);
  });

  it('tests the saved configuration with the button disabled meanwhile', async () => {
    const page = await openConsole();
    refusedStatuses = [500, 502];
    await logIn(page);
    const release = standin.hold('config');
    await page.getByRole('button', { name: '用当前配置测试一次' }).click();
    await expect.poll(() => status(page)).toEqual({ text: '处理中…', cls: 'ok-text' });
    expect(await page.locator('#test').isDisabled()).toBe(true);
    release();
    const shown = await settledStatus(page);
    expect(shown).toEqual({
      text: `模型回复：<em>好</em>${'长'.repeat(70)}（输入 1,234、输出 56 tokens）`,
      cls: 'ok-text',
    });
    expect(await page.locator('#test').isDisabled()).toBe(false);
    expect(standin.requests.slice(-2).map((r) => [r.method, r.route])).toEqual([
      ['PUT', 'config'],
      ['POST', 'test'],
    ]);

    standin.answerNext('test', 502, JSON.stringify({ error: '<i>上游</i> 超时' }));
    await page.getByRole('button', { name: '用当前配置测试一次' }).click();
    expect(await settledStatus(page)).toEqual({ text: '<i>上游</i> 超时', cls: 'err' });
    expect(await page.locator('#config-msg *').count()).toBe(0);
    expect(await page.locator('#test').isDisabled()).toBe(false);

    standin.answerNext('config', 500, '<html>oops</html>');
    await page.getByRole('button', { name: '用当前配置测试一次' }).click();
    expect(await settledStatus(page)).toEqual({ text: '请求失败（500）', cls: 'err' });
  });

  it('reads the model list from the provider just saved', async () => {
    const page = await openConsole();
    await logIn(page);
    await page.locator('#base').fill('https://fresh.example/v1');
    await page.getByRole('button', { name: '读取模型列表' }).click();
    expect(await settledStatus(page)).toEqual({
      text: '读到 3 个模型，在「模型 ID」里输入几个字母就能选。',
      cls: 'ok-text',
    });
    expect(standin.requests.slice(-2).map((r) => [r.method, r.route])).toEqual([
      ['PUT', 'config'],
      ['GET', 'models'],
    ]);
    expect(standin.requests.at(-2)!.body).toMatchObject({ base: 'https://fresh.example/v1' });
    expect(
      await page.locator('#models option').evaluateAll((n) => n.map((o) => (o as HTMLOptionElement).value)),
    ).toEqual(['vendor/model-a', 'vendor/<model-b>', 'other/model-c']);
  });

  it('deletes the key only on the second click, and stays armed when that fails', async () => {
    const page = await openConsole();
    refusedStatuses = [500];
    standin.data.key = 'sk-old-key-ABCD';
    await logIn(page);
    const button = page.locator('#clear-key');
    expect(await button.innerText()).toBe('删除 Key 并停用');
    const before = standin.requests.length;

    await button.click();
    expect(await button.innerText()).toBe('再点一次确认删除');
    expect(standin.requests.length).toBe(before);

    standin.answerNext('config', 500, JSON.stringify({ error: '数据库忙' }));
    await button.click();
    expect(await settledStatus(page)).toEqual({ text: '数据库忙', cls: 'err' });
    expect(await button.innerText()).toBe('再点一次确认删除');
    expect(standin.data.key).toBe('sk-old-key-ABCD');

    await button.click();
    expect(await settledStatus(page)).toEqual({
      text: 'Key 已删除，官方模型已停用。',
      cls: 'ok-text',
    });
    expect(standin.requests.at(-1)!.body).toMatchObject({ clearKey: true });
    expect(standin.data.key).toBe('');
    expect(await button.isVisible()).toBe(false);
    expect(await button.innerText()).toBe('删除 Key 并停用');
    expect(await page.locator('#key').getAttribute('placeholder')).toBe(
      '还没有设置。粘贴 OpenRouter 或其他服务的 Key',
    );
  });
});
