// Search in a conversation of 4000 messages on the real /app page (the built site, headless
// Chromium): the time from a typed query to its hits in the page, and to the next frame. The
// history is put in the page's storage before it starts, in the texts of the replay benchmarks'
// fixture, with one message that only one query finds. No relay: the search never uses one.
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { extname, join } from 'node:path';
import { chromium } from 'playwright-core';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { bytesToHex } from '@noble/hashes/utils.js';

const root = new URL('..', import.meta.url).pathname;
const site = join(root, 'build/site');
const MESSAGES = 4000;
const TARGET_MS = 100;
const ROUNDS = Number(process.env.PAIRLOOM_BENCH_ROUNDS ?? 5);
const QUERIES = ['心跳间隔', '第 3999 条', '消息', 'WEBSOCKET', '没有这个词'];

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
const server = createServer((req, res) => {
  const path = new URL(req.url ?? '/', 'http://x').pathname;
  const file = join(site, path === '/app' ? 'app.html' : path);
  if (!file.startsWith(site) || !existsSync(file)) return void res.writeHead(404).end();
  res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
  res.end(readFileSync(file));
});
await new Promise((ready) => server.listen(0, '127.0.0.1', ready));
const base = `http://127.0.0.1:${server.address().port}`;

const sk = generateSecretKey();
const friend = getPublicKey(generateSecretKey());
const now = Date.now();
const msgs = Array.from({ length: MESSAGES }, (_, i) => ({
  id: (i + 1).toString(16).padStart(64, '0'),
  mine: i % 2 === 0,
  text: i === 1234 ? 'WebSocket 重连的问题找到了：心跳间隔写成了毫秒' : `第 ${i} 条消息 `.repeat(8),
  ts: Math.floor((now - (MESSAGES - i) * 1000) / 1000),
  ms: now - (MESSAGES - i) * 1000,
}));
const profile = {
  sk: bytesToHex(sk),
  name: '我',
  peers: { [friend]: { name: '同学', intro: '', skills: [], inHello: true, outAccept: true, since: 1, at: 1 } },
  read: { [friend]: now },
};
const history = { pk: getPublicKey(sk), ids: [], msgs: { [friend]: msgs } };

const browser = await chromium.launch({
  executablePath: process.env.PAIRLOOM_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, locale: 'zh-CN' });
  await context.addInitScript(([p, h]) => {
    localStorage.setItem('plm:default', p);
    localStorage.setItem('plm:default:history', h);
  }, [JSON.stringify(profile), JSON.stringify(history)]);
  const page = await context.newPage();
  await page.goto(`${base}/app`);
  await page.click(`[data-f="friend:${friend}"]`);
  await page.click('[data-f="search-toggle"]');
  await page.waitForSelector('[data-k="search"]');
  const runs = await page.evaluate(
    async ([queries, rounds]) => {
      const field = document.querySelector('[data-k="search"]');
      const out = [];
      for (let r = 0; r < rounds; r++) {
        for (const q of queries) {
          field.value = '';
          field.dispatchEvent(new Event('input'));
          await new Promise((done) => setTimeout(done, 50));
          const t0 = performance.now();
          field.value = q;
          field.dispatchEvent(new Event('input'));
          const shown = performance.now();
          await new Promise((done) => requestAnimationFrame(() => done()));
          const frame = performance.now();
          const count = document.querySelector('.search-count')?.textContent ?? '';
          out.push({ q, shown: shown - t0, frame: frame - t0, count });
        }
      }
      return out;
    },
    [QUERIES, ROUNDS],
  );
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  for (const q of QUERIES) {
    const mine = runs.filter((r) => r.q === q);
    console.log(
      `search "${q}" among ${MESSAGES}: ${mine[0].count}; hits in the page ${median(mine.map((r) => r.shown)).toFixed(1)} ms, ` +
        `next frame ${median(mine.map((r) => r.frame)).toFixed(1)} ms (medians of ${ROUNDS})`,
    );
  }
  const worst = (key) => Math.max(...runs.map((r) => r[key])).toFixed(1);
  console.log(
    `search, slowest of all: hits in the page ${worst('shown')} ms, next frame ${worst('frame')} ms ` +
      `(target: found in < ${TARGET_MS} ms)`,
  );
  await context.close();
} finally {
  await browser.close();
  server.close();
}
