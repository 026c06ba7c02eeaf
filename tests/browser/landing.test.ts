// The landing page served by the real relay: both layouts, its links, the invite forwarding to the
// client page, the download button with and without a desktop package, and the admin page's
// document. Accessibility of the landing page and of the client's welcome view is checked here.
import { build } from 'esbuild';
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { seriousViolations } from '../support/axe';
import { launchBrowser, newPerson, type BrowserHandle, type Person } from '../support/browser';
import { startRelay, type RelayHandle } from '../support/relay';

const root = resolve(new URL('../..', import.meta.url).pathname);
const shots = join(root, 'build/site-screenshots');

let relay: RelayHandle;
let chromium: BrowserHandle;
let people: Person[] = [];

beforeAll(async () => {
  relay = await startRelay();
  chromium = await launchBrowser();
  mkdirSync(shots, { recursive: true });
});

afterAll(async () => {
  await chromium?.close();
  await relay?.stop();
});

afterEach(async () => {
  const problems = people.flatMap((p) => p.problems);
  await Promise.all(people.map((p) => p.context.close()));
  people = [];
  expect(problems).toEqual([]);
});

async function visitor(
  viewport = { width: 1280, height: 820 },
  reducedMotion: 'reduce' | 'no-preference' = 'no-preference',
): Promise<Page> {
  const person = await newPerson(chromium.browser, { viewport, reducedMotion });
  people.push(person);
  person.page.setDefaultTimeout(20_000);
  return person.page;
}

function box(page: Page, selector: string) {
  return page.locator(selector).evaluate((n) => {
    const r = n.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
}

describe('landing page', () => {
  it.each([
    ['wide', { width: 1280, height: 820 }],
    ['phone', { width: 390, height: 844 }],
  ])('lays out the %s layout cleanly', async (name, viewport) => {
    // At rest the demo shows its outcome; mid-animation a fading caption would fail the contrast
    // check at one moment and pass at the next.
    const page = await visitor(viewport, 'reduce');
    const response = await page.goto(`${relay.httpUrl}/`);
    expect(response!.headers()['content-security-policy']).toContain("script-src 'self'");
    expect(await page.title()).toBe('Pairloom：去中心化的开发社交网络');
    await page.locator('.land-hero h1').waitFor();

    const overflow = await page.evaluate(
      () => document.documentElement.scrollWidth - window.innerWidth,
    );
    expect(overflow).toBeLessThanOrEqual(0);
    const pitch = await box(page, '.land-pitch');
    const stage = await box(page, '.land-demo .stage');
    if (name === 'wide') {
      expect(await page.locator('nav[aria-label="网站导航"]').isVisible()).toBe(true);
      expect(stage.x).toBeGreaterThanOrEqual(pitch.x + pitch.width);
      expect(stage.y).toBeLessThan(viewport.height);
    } else {
      expect(await page.locator('nav[aria-label="网站导航"]').isVisible()).toBe(false);
      expect(stage.y).toBeGreaterThanOrEqual(pitch.y + pitch.height);
      expect(stage.width).toBeLessThanOrEqual(viewport.width - 40);
    }

    expect(await seriousViolations(page)).toEqual([]);
    await page.screenshot({ path: join(shots, `landing-${viewport.width}.png`) });
    await page.screenshot({ path: join(shots, `landing-${viewport.width}-full.png`), fullPage: true });
  });

  it('links where the page says, and the download button to the web version without a package', async () => {
    const page = await visitor();
    await page.goto(`${relay.httpUrl}/`);
    const links = await page.locator('a').evaluateAll((nodes) =>
      nodes.map((n) => [
        (n as HTMLElement).innerText.trim(),
        n.getAttribute('href'),
        n.getAttribute('target'),
        n.getAttribute('rel'),
      ]),
    );
    expect(links).toEqual([
      ['Pairloom', '/', null, null],
      ['怎么用', '#how', null, null],
      ['下载', '#get', null, null],
      ['Linux 版', '#get', null, null],
      ['免费开始', 'app', '_blank', 'noopener'],
      ['免费开始', 'app', '_blank', 'noopener'],
      ['Linux 版', '#get', null, null],
      ['打开网页版', 'app', '_blank', 'noopener'],
      ['这个站点还没有提供安装包，先用网页版', '#web', null, null],
    ]);
    // Without a package nothing offers to download one, and the install steps stay hidden.
    expect(await page.locator('#install-note').isVisible()).toBe(false);
    await page.locator('#download').click();
    await page.waitForURL(`${relay.httpUrl}/#web`);
    expect(await page.locator('#web').isVisible()).toBe(true);

    // Every target of the page is there.
    for (const path of ['/app', '/icon.svg', '/style.css', '/landing.js']) {
      expect((await page.request.get(`${relay.httpUrl}${path}`)).status(), path).toBe(200);
    }
  });

  it('shows the same demo as the client page, in white', async () => {
    const page = await visitor();
    const shape = () =>
      page.locator('.stage').evaluate((stage) => ({
        classes: stage.className,
        hidden: stage.getAttribute('aria-hidden'),
        // The words, not their layout: innerText follows whether the stage is laid out yet,
        // which on a busy machine it may not be when the client's view is read; the landing
        // page's markup also carries its source's indentation.
        children: Array.from(stage.children, (c) => [
          c.className,
          (c.textContent ?? '').replace(/\s+/g, ''),
        ]),
      }));
    await page.goto(`${relay.httpUrl}/`);
    const landing = await shape();

    await page.goto(`${relay.httpUrl}/app`);
    await page.locator('[data-k="name"]').fill('Stage');
    await page.getByRole('button', { name: '直接开始' }).click();
    await page.locator('nav.rail button', { hasText: '消息' }).click();
    await page.locator('.side-head').getByRole('button', { name: '加好友' }).click();
    await page.locator('.stage .c4').waitFor({ state: 'attached' });
    const app = await shape();

    expect(landing.classes).toBe('stage white');
    expect(landing.hidden).toBe('true');
    expect(landing.children).toEqual(app.children);
  });

  it('lets axe find nothing serious on the client welcome view', async () => {
    const page = await visitor();
    await page.goto(`${relay.httpUrl}/app`);
    await page.locator('[data-k="name"]').waitFor();
    expect(await seriousViolations(page)).toEqual([]);
  });
});

describe('invite forwarding', () => {
  it.each([
    ['/#add=npub1abc', '/app#add=npub1abc'],
    ['/?x#p=a&add=npub1abc', '/app?x#p=a&add=npub1abc'],
    ['/?p=work#add=ab%20cd&z=1', '/app?p=work#add=ab%20cd&z=1'],
  ])('forwards %s to %s in place', async (from, to) => {
    // Starting on the landing page, the first case changes only the fragment (no new document),
    // the others load the landing page again.
    const page = await visitor();
    await page.goto(`${relay.httpUrl}/#how`);
    const entries = await page.evaluate(() => history.length);
    await page.goto(`${relay.httpUrl}${from}`);
    await page.waitForURL(`${relay.httpUrl}${to}`);
    await page.locator('#app > *').first().waitFor();
    // The landing page left no entry behind: back goes to where the visitor came from.
    expect(await page.evaluate(() => history.length)).toBe(entries + 1);
    await page.goBack();
    expect(page.url()).toBe(`${relay.httpUrl}/#how`);
  });

  it.each(['/#how', '/#get', '/#xadd=1', '/#p=add=1', '/?add=npub1abc', '/#ADD=npub1abc'])(
    'stays on %s',
    async (path) => {
      const page = await visitor();
      await page.goto(`${relay.httpUrl}${path}`);
      await page.locator('.land-hero h1').waitFor();
      // The script has run by now (it runs before the body is parsed) and left the address alone.
      expect(await page.evaluate(() => location.href)).toBe(`${relay.httpUrl}${path}`);
    },
  );
});

describe('desktop download', () => {
  it('points the download button at the package the site was built with', async () => {
    // A copy of the built site whose landing script names a package, with that package in it.
    const dir = mkdtempSync(join(tmpdir(), 'pairloom-download-'));
    const site = join(dir, 'site');
    cpSync(join(root, 'build/site'), site, { recursive: true });
    await build({
      entryPoints: [join(root, 'src/site/landing.ts')],
      outfile: join(site, 'landing.js'),
      bundle: true,
      format: 'iife',
      define: { __DESKTOP_DOWNLOAD__: JSON.stringify('download/pairloom_0.1.0_amd64.deb') },
      logLevel: 'warning',
    });
    mkdirSync(join(site, 'download'));
    writeFileSync(join(site, 'download', 'pairloom_0.1.0_amd64.deb'), 'package bytes');
    const own = await startRelay({ siteDir: site });
    try {
      const page = await visitor();
      await page.goto(`${own.httpUrl}/`);
      const link = page.locator('#download');
      expect(await link.evaluate((a) => (a as HTMLAnchorElement).href)).toBe(
        `${own.httpUrl}/download/pairloom_0.1.0_amd64.deb`,
      );
      expect(await link.innerText()).toBe('下载 Linux 版');
      expect(await page.locator('[data-offer="desktop"]').allInnerTexts()).toEqual([
        '下载 Linux 版',
        '下载 Linux 版',
      ]);
      expect(await page.locator('#install-note').isVisible()).toBe(true);
      const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
      expect(download.suggestedFilename()).toBe('pairloom_0.1.0_amd64.deb');
      await download.cancel();
    } finally {
      await own.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('admin page document', () => {
  it('is served at /admin with noindex and its handlers attached', async () => {
    const page = await visitor();
    const response = await page.goto(`${relay.httpUrl}/admin`);
    expect(response!.status()).toBe(200);
    expect(response!.headers()['content-security-policy']).toContain("script-src 'self'");
    await page.locator('html[data-ready="1"]').waitFor({ state: 'attached' });
    expect(await page.locator('meta[name="robots"]').getAttribute('content')).toContain('noindex');
    expect(await page.title()).toBe('Pairloom 后台');
    expect(await page.locator('#login').isVisible()).toBe(true);
  });
});
