// Chromium driven by playwright-core: each person is a browser context of its own (separate local
// storage, hence separate identities). Every page records console errors, uncaught errors and
// content-security-policy violations so that a test can require a clean run.
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { describeOnFailure, tail } from './failure-report';

export const CHROMIUM = process.env.PAIRLOOM_CHROMIUM ?? '/usr/bin/chromium';

export interface BrowserHandle {
  browser: Browser;
  close(): Promise<void>;
}

export interface Person {
  context: BrowserContext;
  page: Page;
  /** Console errors, uncaught exceptions and policy violations, in the order seen. */
  problems: string[];
}

export async function launchBrowser(): Promise<BrowserHandle> {
  // playwright gives every launch a fresh, temporary profile directory of its own, so nothing
  // carries over from an earlier run.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
    ],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

/** The site's content security policy, as its response headers file states it. */
export const SITE_POLICY =
  "default-src 'self'; connect-src 'self' https: ws: wss:; img-src 'self' data:; " +
  "style-src 'self'; script-src 'self'; frame-ancestors 'none'; base-uri 'none'";

export interface PersonOptions {
  viewport?: { width: number; height: number };
  reducedMotion?: 'reduce' | 'no-preference';
}

/**
 * A new context with one page. Violations are reported through an exposed binding, which
 * survives reloads (a plain array on the window would be lost with the document).
 */
let pagesOpened = 0;

export async function newPerson(browser: Browser, opts: PersonOptions = {}): Promise<Person> {
  const context = await browser.newContext({
    viewport: opts.viewport ?? { width: 1280, height: 820 },
    locale: 'zh-CN',
    reducedMotion: opts.reducedMotion ?? 'no-preference',
  });
  const problems: string[] = [];
  await context.exposeBinding('__plmViolation', (_source, text: string) => {
    problems.push(`csp: ${text}`);
  });
  await context.addInitScript(() => {
    const report = (window as unknown as { __plmViolation(text: string): void }).__plmViolation;
    window.addEventListener(
      'securitypolicyviolation',
      (e) => report(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`),
      true,
    );
  });
  const page = await context.newPage();
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  const forget = describeOnFailure(`browser page ${++pagesOpened}`, async () => {
    if (page.isClosed()) return '(closed)';
    const text = await page.evaluate(() => document.body?.innerText ?? '');
    const focus = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return 'the document';
      const name = el.getAttribute('aria-label') ?? el.textContent ?? '';
      return `${el.tagName.toLowerCase()} "${name.trim().slice(0, 60)}"`;
    });
    return [
      `url: ${page.url()}`,
      `focus: ${focus}`,
      `problems: ${problems.length ? problems.join('\n  ') : 'none'}`,
      `text:\n${tail(text, 3_000)}`,
    ].join('\n');
  });
  context.on('close', forget);
  return { context, page, problems };
}

/** Reads a member of the page handle `plm` (the client engine). */
export function plm<T>(page: Page, read: string): Promise<T> {
  return page.evaluate((expr) => {
    const engine = (window as unknown as { plm?: Record<string, unknown> }).plm;
    if (!engine) throw new Error('page handle plm is missing');
    return engine[expr] as T;
  }, read);
}

/** Resolves once the page handle exists, i.e. start-up has finished. */
export async function waitForClient(page: Page): Promise<void> {
  await page.waitForFunction(() => 'plm' in window);
}
