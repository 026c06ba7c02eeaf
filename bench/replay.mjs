// The replay after authentication: 4000 stored direct messages, 2000 of them the profile's own,
// every one needing a signature check, fed by a scripted relay on loopback to our engine in Node
// and in headless Chromium. Prints the time until the history is applied and the longest
// stretch the main thread was busy. Run: node bench/replay.mjs
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { WebSocket, WebSocketServer } from 'ws';
import { bundleForNode, bundleForPage, out, root } from './bundle.mjs';

const define = {
  __RELAY_DEFAULT__: JSON.stringify('ws://127.0.0.1/relay'),
  __WEB_APP__: JSON.stringify('http://127.0.0.1/app'),
};
const corePath = await bundleForNode('replay-core', { define });
await bundleForPage('replay-page', { define });
const core = await import(corePath);

const OWN = 2000;
const INCOMING = 2000;
const sk = core.newSecretKeyHex();
let t0 = performance.now();
const events = core.makeEvents(sk, OWN, INCOMING);
console.log(`prepared ${events.length} events in ${(performance.now() - t0).toFixed(0)} ms`);
const frames = events.map((ev) => JSON.stringify(['EVENT', 'dm', ev]));

// A scripted relay: challenge, accept any answer, then the stored history and EOSE.
const page = `<!doctype html><meta charset="utf-8"><title>replay</title><script src="/replay-page.js"></script>`;
const server = createServer((req, res) => {
  if (req.url?.startsWith('/dm-check-worker.js')) {
    res.writeHead(200, { 'content-type': 'text/javascript' });
    res.end(readFileSync(join(root, 'build/site/dm-check-worker.js')));
  } else if (req.url?.startsWith('/replay-page.js')) {
    res.writeHead(200, { 'content-type': 'text/javascript' });
    res.end(readFileSync(join(out, 'replay-page.js')));
  } else {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(page);
  }
});
const wss = new WebSocketServer({ server, path: '/relay' });
wss.on('connection', (socket) => {
  socket.send(JSON.stringify(['AUTH', 'bench']));
  socket.on('message', (data) => {
    const [type, a] = JSON.parse(String(data));
    if (type === 'AUTH') socket.send(JSON.stringify(['OK', a.id, true, '']));
    if (type === 'REQ' && a === 'dm') {
      for (const frame of frames) socket.send(frame);
      socket.send(JSON.stringify(['EOSE', 'dm']));
    }
  });
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const port = server.address().port;
const wsUrl = `ws://127.0.0.1:${port}/relay`;

const show = (where, r) =>
  console.log(
    `${where}: ${r.applied} applied (${r.messages} chat messages in ${r.threads} threads) in ` +
      `${r.totalMs.toFixed(0)} ms; longest busy stretch ${r.maxGapMs.toFixed(1)} ms; ` +
      `longest run of relay messages in one task ${r.maxBurstMs.toFixed(1)} ms (${r.burstMessages} messages); ` +
      `longest backlog slice ${r.maxSliceMs.toFixed(1)} ms of ${r.slices} tasks` +
      (r.longTasks !== undefined
        ? `; long tasks (>50 ms): ${r.longTasks}, longest ${r.longestTaskMs.toFixed(1)} ms`
        : '') +
      (r.checkMode ? `; checks in ${r.checkMode}` : '') +
      (r.slow.length ? `; slow messages: ${r.slow.join(', ')}` : ''),
  );

try {
  for (let run = 1; run <= 2; run++)
    show(`node run ${run}`, await core.runReplay(wsUrl, sk, WebSocket));

  const profile = mkdtempSync(join(tmpdir(), 'pairloom-bench-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
    ],
  });
  try {
    for (let run = 1; run <= 2; run++) {
      const tab = await context.newPage();
      await tab.goto(`http://127.0.0.1:${port}/?ws=${encodeURIComponent(wsUrl)}&sk=${sk}`);
      await tab.waitForFunction(() => window.replayResult !== undefined, null, { timeout: 60_000 });
      show(`chromium run ${run}`, await tab.evaluate(() => window.replayResult));
      await tab.close();
    }
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
} finally {
  wss.close();
  server.close();
}
