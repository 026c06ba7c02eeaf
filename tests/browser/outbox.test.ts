// Messages written while the relay is away, in two browser contexts against the real relay: they
// are kept through a reload, leave in order once the relay is back and are stored once; the
// relay's refusal shows with its reason and "重试", which sends the same message again.
import { readFileSync } from 'node:fs';
import { extname, join, resolve } from 'node:path';
import { createServer } from 'node:http';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { seriousViolations } from '../support/axe';
import { launchBrowser, SITE_POLICY, type BrowserHandle, type Person } from '../support/browser';
import { befriend, newPeople, openChat, startProfile, write as send } from '../support/friends';
import { startRelay, type RelayHandle } from '../support/relay';

// Events are counted per address over one relay run and every client here is 127.0.0.1: a
// bucket of six that never refills within the test. A restart fills it again.
const BUCKET = 6;

let relay: RelayHandle;
let chromium: BrowserHandle;
let a: Person;
let b: Person;

beforeAll(async () => {
  relay = await startRelay({
    env: { PAIRLOOM_RATE_EVENTS: '0.0001', PAIRLOOM_RATE_EVENTS_BURST: String(BUCKET) },
  });
  chromium = await launchBrowser();
  [a, b] = (await newPeople(chromium.browser, 2, 45_000)) as [Person, Person];
});

afterAll(async () => {
  await chromium?.close();
  await relay?.stop();
});

const siteDir = resolve(new URL('../../build/site', import.meta.url).pathname);
const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

/**
 * While the relay is down, a stand-in on its address serves the page's files, as a browser's
 * cache would, under the same policy, and turns every socket to the relay away. The page stays
 * on its origin, hence on its profile and its relay.
 */
async function pageFilesOnly(port: number): Promise<() => Promise<void>> {
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const file = path === '/app' ? 'app.html' : path.slice(1);
    const type = types[extname(file)];
    if (!/^[a-z-]+\.[a-z]+$/.test(file) || type === undefined) {
      // The relay's API is away with it.
      res.writeHead(503).end();
      return;
    }
    res.writeHead(200, { 'content-type': type, 'content-security-policy': SITE_POLICY });
    res.end(readFileSync(join(siteDir, file)));
  });
  server.on('upgrade', (_req, socket) => socket.destroy());
  await new Promise<void>((done) => server.listen(port, '127.0.0.1', done));
  return () =>
    new Promise<void>((done) => {
      server.close(() => done());
      server.closeAllConnections();
    });
}

/** Sends `text` and waits until it shows as the own bubble. */
async function write(page: Page, text: string): Promise<void> {
  await send(page, text);
  await page.locator('.thread .bubble.me', { hasText: text }).first().waitFor();
}

/** Each bubble's text without its meta line and actions, and its meta line. */
function bubbles(page: Page): Promise<{ text: string; meta: string }[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll('.thread .bubble')].map((el) => {
      const copy = el.cloneNode(true) as HTMLElement;
      const meta = copy.querySelector('.meta')?.textContent ?? '';
      copy.querySelector('.meta')?.remove();
      copy.querySelector('.row')?.remove();
      return { text: (copy.textContent ?? '').trim(), meta };
    }),
  );
}

async function waitStates(page: Page, want: string[]): Promise<void> {
  await page.waitForFunction(
    (w) => {
      const metas = [...document.querySelectorAll('.thread .bubble.me .meta')];
      return (
        metas.length === w.length && metas.every((m, i) => (m.textContent ?? '').endsWith(w[i]!))
      );
    },
    want,
  );
}

/** The direct messages the relay stored from `author`, in the order it stored them. */
function storedIds(author: string): string[] {
  const rows = relay.sql(
    `SELECT id FROM events WHERE pubkey = '${author}' AND kind = 4444 ORDER BY seq`,
  );
  return rows === '' ? [] : rows.split('\n');
}

/** Problems on a page, but for the browser's own notes on what the absent relay did not answer. */
function problems(p: Person): string[] {
  const away = [
    /^console: WebSocket connection to '.*' failed/,
    /^console: Failed to load resource: the server responded with a status of 503/,
  ];
  return p.problems.filter((line) => !away.some((note) => note.test(line)));
}

async function noSeriousViolations(page: Page): Promise<void> {
  expect(await seriousViolations(page)).toEqual([]);
}

describe('the outbox', () => {
  const ALONG = { timeout: 240_000 };

  it('keeps messages through a reload while the relay is away, sends each once, in order', ALONG, async () => {
    const pkA = await startProfile(a.page, relay.httpUrl, '阿青');
    const pkB = await startProfile(b.page, relay.httpUrl, '小林');
    await befriend(a.page, pkA, b.page, pkB);
    await openChat(a.page, pkB);
    await openChat(b.page, pkA);
    const [hello] = storedIds(pkA);

    // The relay goes away: the send button stays usable and each message shows it is on its way.
    await relay.kill9();
    await a.page.locator('nav.rail .net .dot.offline').waitFor();
    const texts = ['第一条', '第二条', '第三条'];
    for (const text of texts) await write(a.page, text);
    await waitStates(a.page, ['发送中…', '发送中…', '发送中…']);
    await noSeriousViolations(a.page);

    // Kept in the profile: a reload while still offline shows them, still on their way.
    const standIn = await pageFilesOnly(relay.port);
    await a.page.reload();
    await a.page.locator('nav.rail').waitFor();
    await openChat(a.page, pkB);
    const sending = expect.stringMatching(/ · 发送中…$/);
    expect(await bubbles(a.page)).toEqual(texts.map((text) => ({ text, meta: sending })));
    const ids = await a.page.evaluate(
      (pk) => (window as any).plm.thread(pk).map((m: { id: string }) => m.id),
      pkB,
    );

    await standIn();
    await relay.restart();
    await waitStates(a.page, ['已发送', '已发送', '已发送']);
    // The friend gets the three, in the order written.
    await b.page.waitForFunction(() => document.querySelectorAll('.thread .bubble').length === 3);
    expect((await bubbles(b.page)).map((m) => m.text)).toEqual(texts);
    // Stored once each, in the order written, after the request: no message was signed twice.
    expect(storedIds(pkA)).toEqual([hello, ...ids]);
    expect(problems(a)).toEqual([]);
    expect(problems(b)).toEqual([]);
  });

  it('a refused message shows the reason and "重试", which sends the same one again', ALONG, async () => {
    const pkA = await a.page.evaluate(() => (window as any).plm.pk as string);
    const pkB = await b.page.evaluate(() => (window as any).plm.pk as string);
    // The relay's bucket has room for a few more: write until one is refused.
    let refusedText = '';
    for (let i = 1; i <= BUCKET && refusedText === ''; i++) {
      const text = `再来一条 ${i}`;
      await write(a.page, text);
      const bubble = a.page.locator('.thread .bubble.me', { hasText: text });
      await bubble.locator('.meta', { hasText: /已发送|没有发出/ }).waitFor();
      if ((await bubble.getAttribute('class'))?.includes('refused')) refusedText = text;
    }
    expect(refusedText).not.toBe('');
    const refused = a.page.locator('.thread .bubble.me.refused', { hasText: refusedText });
    expect(await refused.locator('.meta').textContent()).toMatch(/没有发出：发得太快了，请稍后再试$/);
    await refused.getByRole('button', { name: '重试' }).waitFor();
    await refused.getByRole('button', { name: '删除' }).waitFor();
    await noSeriousViolations(a.page);
    await a.page.setViewportSize({ width: 390, height: 844 });
    await noSeriousViolations(a.page);
    await a.page.setViewportSize({ width: 1280, height: 820 });

    // A fresh relay run has room again: "重试" publishes the kept event, which the friend gets.
    const before = storedIds(pkA);
    await relay.restart();
    await a.page.locator('nav.rail .net .dot.online').waitFor();
    await refused.getByRole('button', { name: '重试' }).click();
    await a.page
      .locator('.thread .bubble.me', { hasText: refusedText })
      .locator('.meta', { hasText: /已发送$/ })
      .waitFor();
    await b.page.locator('.thread .bubble', { hasText: refusedText }).waitFor();
    const id = await a.page.evaluate(
      ([pk, text]) =>
        (window as any).plm.thread(pk).find((m: { text: string }) => m.text === text).id,
      [pkB, refusedText] as const,
    );
    expect(storedIds(pkA)).toEqual([...before, id]);
    expect(problems(a)).toEqual([]);
  });
});
