// The history replay as a user gets it: the real /app page in headless Chromium against the
// real relay (release build), 4000 stored direct messages (2000 own, 2000 from 50 people).
// Cold is a new device (a profile holding only the key), warm is a reload of that page with
// everything applied. A naive page (bench/naive-page.ts) runs in the same browser against the
// same relay, before and after, as the yardstick. A day away is a reload after 100 new messages
// came in. Warm and away reconcile the stored history with the relay and fetch only what is new;
// bytes are the text received on the page's socket. Run through bench/replay-real.mjs.
import { createServer, type Server } from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';
import { generateSecretKey } from 'nostr-tools/pure';
import { bytesToHex } from '@noble/hashes/utils.js';
import { startRelay, type RelayHandle } from '../tests/support/relay';
import { history, INCOMING, news, OWN, PEERS, seed, SEEDING_RELAY_ENV } from './replay-seed';
import { describeLongTasks, TRACE_CATEGORIES } from './trace-tasks';

// Runs as its bundle in build/bench/.
const root = resolve(new URL('../..', import.meta.url).pathname);
const ROUNDS = Number(process.env.PAIRLOOM_BENCH_ROUNDS ?? 2);
// PAIRLOOM_BENCH_TRACE=1 traces each real-page run and says what its long tasks were made of
// (tracing slows the page: its figures are not the bench's); PAIRLOOM_BENCH_TRACE_DIR keeps the
// traces there, to open in the browser's performance panel.
const TRACE = process.env.PAIRLOOM_BENCH_TRACE === '1';

// Installed in the real page before its scripts: long tasks, paints, and the socket's
// milestones, without touching the page's own code.
function instrument() {
  const w = window as unknown as Record<string, unknown>;
  const marks: Record<string, number> = {};
  const longTasks: { start: number; duration: number }[] = [];
  w.__bench = { marks, longTasks };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  const Base = WebSocket;
  class Watched extends Base {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      marks.socket ??= performance.now();
      this.addEventListener('open', () => (marks.open ??= performance.now()));
      this.addEventListener('message', (m: MessageEvent) => {
        const text = String(m.data);
        marks.bytes = (marks.bytes ?? 0) + text.length;
        if (text.startsWith('["EVENT","dm"')) {
          marks.firstEvent ??= performance.now();
          marks.events = (marks.events ?? 0) + 1;
        } else if (text.startsWith('["EOSE","dm"')) marks.eose ??= performance.now();
      });
    }
  }
  w.WebSocket = Watched;
  const poll = setInterval(() => {
    const plm = w.plm as { synced?: boolean } | undefined;
    if (plm?.synced === true && marks.eose !== undefined) {
      marks.done = performance.now();
      clearInterval(poll);
    }
  }, 2);
}

interface Figures {
  doneMs: number;
  bytes?: number;
  applied: number;
  checkMode?: string;
  phases?: Record<string, number>;
  longTasks: number;
  longestMs: number;
  scriptMs?: number;
  taskMs?: number;
}

async function realPage(page: Page, url: string, reload: boolean): Promise<Figures> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const read = async () => {
    const { metrics: m } = await cdp.send('Performance.getMetrics');
    const get = (name: string) => (m.find((x) => x.name === name)?.value ?? 0) * 1000;
    return { scriptMs: get('ScriptDuration'), taskMs: get('TaskDuration') };
  };
  // Straight through the protocol in the page's own world: the automation's helpers, which
  // its waiting and evaluating install in the page, would run long tasks of their own there.
  const evaluate = async <T>(expression: string): Promise<T> => {
    const r = await cdp.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(`in the page: ${r.exceptionDetails.text}`);
    return r.result.value as T;
  };
  const before = await read();
  if (reload) await page.reload({ waitUntil: 'commit' });
  else await page.goto(url, { waitUntil: 'commit' });
  await evaluate(`new Promise((done, fail) => {
    const limit = setTimeout(() => fail(new Error('no replay within 120 s')), 120000);
    const poll = () => {
      if (window.__bench && window.__bench.marks.done !== undefined) {
        clearTimeout(limit);
        done(true);
      } else setTimeout(poll, 50);
    };
    poll();
  })`);
  // The save and the render that follow the replay count as part of it.
  await evaluate('new Promise((done) => setTimeout(done, 500))');
  const after = await read();
  const r = await evaluate<any>(`(() => {
    const b = window.__bench;
    const plm = window.plm;
    const paint = performance.getEntriesByName('first-paint')[0]?.startTime ?? 0;
    const nav = performance.getEntriesByType('navigation')[0];
    const tasks = b.longTasks.filter((t) => t.start >= paint);
    return {
      marks: b.marks,
      paint,
      dcl: nav.domContentLoadedEventEnd,
      tasks,
      applied: plm.seen.size,
      checkMode: plm.checkMode,
      // The page's own start-up marks: plm:start, plm:engine, plm:ui.
      own: Object.fromEntries(
        performance.getEntriesByType('mark').filter((m) => m.name.startsWith('plm:')).map((m) => [m.name.slice(4), m.startTime]),
      ),
    };
  })()`);
  // The history is written in parts, a task each, after the replay; under load that can take
  // longer than the wait above, and a reload before its last part would find no history and
  // replay it all. The next run starts once the stored history holds everything applied.
  await evaluate(`new Promise((done, fail) => {
    const limit = setTimeout(() => fail(new Error('history not stored within 60 s')), 60000);
    const read = (key) => JSON.parse(localStorage.getItem(key) ?? 'null') ?? {};
    const count = (part) =>
      (part.ids ?? []).length + Object.values(part.msgs ?? {}).reduce((n, t) => n + t.length, 0);
    const stored = () => {
      const head = read('plm:default:history');
      return count(head) + (head.parts ?? []).reduce((n, name) => n + count(read('plm:default:history/' + name)), 0);
    };
    const poll = () => {
      if (stored() >= window.plm.seen.size) {
        clearTimeout(limit);
        done(true);
      } else setTimeout(poll, 50);
    };
    poll();
  })`);
  await cdp.detach();
  return {
    doneMs: r.marks.done,
    bytes: r.marks.bytes,
    applied: r.applied,
    checkMode: r.checkMode,
    phases: {
      script: r.dcl,
      paint: r.paint,
      start: r.own.start,
      engine: r.own.engine,
      socket: r.marks.socket,
      open: r.marks.open,
      ui: r.own.ui,
      firstEvent: r.marks.firstEvent,
      eose: r.marks.eose,
      done: r.marks.done,
    },
    longTasks: r.tasks.length,
    longestMs: Math.max(0, ...r.tasks.map((t: { duration: number }) => t.duration)),
    scriptMs: after.scriptMs - before.scriptMs,
    taskMs: after.taskMs - before.taskMs,
  };
}

async function naivePage(page: Page, url: string): Promise<Figures> {
  await page.goto(url);
  await page.waitForFunction(() => (window as any).naiveResult !== undefined, null, {
    timeout: 120_000,
    polling: 50,
  });
  const r = await page.evaluate(() => {
    return (window as any).naiveResult as { doneMs: number; applied: number };
  });
  return { doneMs: r.doneMs, applied: r.applied, longTasks: 0, longestMs: 0 };
}

function naiveServer(port: number): Promise<Server> {
  const script = readFileSync(join(root, 'build/bench/naive-page.js'));
  const server = createServer((req, res) => {
    if (req.url?.startsWith('/naive-page.js')) {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(script);
    } else {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><meta charset="utf-8"><title>naive</title><p>naive</p><script src="/naive-page.js"></script>');
    }
  });
  return new Promise((done) => server.listen(port, '127.0.0.1', () => done(server)));
}

const ms = (n: number | undefined) => (n === undefined ? '-' : n.toFixed(0).padStart(5));

async function main() {
  const relay: RelayHandle = await startRelay({ env: SEEDING_RELAY_ENV });
  let naive: Server | undefined;
  let browser: Browser | undefined;
  try {
    const meSk = generateSecretKey();
    const peerSks = Array.from({ length: PEERS }, () => generateSecretKey());
    let t0 = performance.now();
    await seed(relay.wsUrl, history(meSk, peerSks));
    console.log(`seeded ${OWN + INCOMING} events through the relay in ${ms(performance.now() - t0)} ms`);
    naive = await naiveServer(0);
    const naivePort = (naive.address() as { port: number }).port;
    const skHex = bytesToHex(meSk);
    const naiveUrl = (cache: boolean, work = true) =>
      `http://127.0.0.1:${naivePort}/naive.html?ws=${encodeURIComponent(relay.wsUrl)}&sk=${skHex}&cache=${cache ? 1 : 0}&work=${work ? 1 : 0}`;

    browser = await chromium.launch({
      executablePath: process.env.PAIRLOOM_CHROMIUM ?? '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
    });
    const rows: [string, Figures][] = [];
    for (let round = 1; round <= ROUNDS; round++) {
      for (const cache of [false, true]) {
        const ctx = await browser.newContext();
        const page = await ctx.newPage();
        rows.push([`naive${cache ? ', key per peer' : ', key per event'} (round ${round})`, await naivePage(page, naiveUrl(cache))]);
        await ctx.close();
      }
      {
        const ctx = await browser.newContext();
        const page = await ctx.newPage();
        rows.push([`delivery only, no checks (round ${round})`, await naivePage(page, naiveUrl(true, false))]);
        await ctx.close();
      }
      const ctx = await browser.newContext();
      const page = await ctx.newPage();
      // A new device: the profile holds only the key.
      await page.addInitScript((sk) => {
        if (localStorage.getItem('plm:default') === null) {
          localStorage.setItem('plm:default', JSON.stringify({ sk, name: '测一测' }));
        }
      }, skHex);
      await page.addInitScript(instrument);
      const traced = async (name: string, run: () => Promise<Figures>) => {
        if (TRACE) await browser!.startTracing(page, { categories: TRACE_CATEGORIES.split(',') });
        const f = await run();
        if (TRACE) {
          const trace = String(await browser!.stopTracing());
          if (process.env.PAIRLOOM_BENCH_TRACE_DIR) {
            writeFileSync(join(process.env.PAIRLOOM_BENCH_TRACE_DIR, `${name.replace(/\W+/g, '-')}.json`), trace);
          }
          console.log(`${name}: long tasks in the trace`);
          for (const line of describeLongTasks(trace)) console.log(line);
        }
        rows.push([name, f]);
      };
      await traced(`real page, cold (round ${round})`, () => realPage(page, `${relay.httpUrl}/app`, false));
      await traced(`real page, warm (round ${round})`, () => realPage(page, '', true));
      await seed(relay.wsUrl, news(meSk, peerSks, 100, `round ${round}`));
      await traced(`real page, away, 100 new (round ${round})`, () => realPage(page, '', true));
      await ctx.close();
    }

    console.log('times in ms from navigation; long tasks: main-thread tasks over 50 ms from first paint to 0.5 s after done');
    console.log('start, engine, ui: the page script begins its start-up, has built the engine, has drawn the first view; socket, open: made and opened');
    console.log('run                                      done  applied  long  longest  checks   script   tasks     KB |   dcl paint start engine socket  open    ui 1st-ev  eose');
    for (const [name, f] of rows) {
      const p = f.phases;
      console.log(
        `${name.padEnd(38)} ${ms(f.doneMs)}  ${String(f.applied).padStart(7)}  ${String(p ? f.longTasks : '-').padStart(4)}  ${p ? ms(f.longestMs).padStart(7) : '      -'}  ${(f.checkMode ?? '-').padStart(7)}  ${ms(f.scriptMs).padStart(7)}  ${ms(f.taskMs).padStart(6)} ${f.bytes === undefined ? '     -' : (f.bytes / 1024).toFixed(0).padStart(6)} |` +
          (p
            ? ' ' + [p.script, p.paint, p.start, p.engine, p.socket, p.open, p.ui, p.firstEvent, p.eose].map(ms).join(' ')
            : ''),
      );
    }
    // The machine is shared: each round's pages are compared with the naive pages of the same
    // round, and the range over the rounds is printed.
    const inRound = (prefix: string, round: number) =>
      rows.find(([n]) => n.startsWith(prefix) && n.endsWith(`(round ${round})`))![1].doneMs;
    const ratios = (page: string, naive: string) => {
      const r = Array.from({ length: ROUNDS }, (_, i) => inRound(naive, i + 1) / inRound(page, i + 1));
      return `${Math.min(...r).toFixed(1)}x to ${Math.max(...r).toFixed(1)}x`;
    };
    const range = (prefix: string) => {
      const t = rows.filter(([n]) => n.startsWith(prefix)).map(([, f]) => f.doneMs);
      return `${ms(Math.min(...t)).trim()} to ${ms(Math.max(...t)).trim()} ms`;
    };
    const worst = Math.max(...rows.filter(([, f]) => f.phases).map(([, f]) => f.longestMs));
    console.log(
      `cold ${range('real page, cold')}: ${ratios('real page, cold', 'naive, key per event')} faster than naive with a key per event, ` +
        `${ratios('real page, cold', 'naive, key per peer')} than naive with a key per peer, same round (target 3.5x)`,
    );
    console.log(
      `warm ${range('real page, warm')}: ${ratios('real page, warm', 'naive, key per event')} / ${ratios('real page, warm', 'naive, key per peer')} faster, same round (target 20x); ` +
        `delivery alone ${range('delivery only')}`,
    );
    const share = (page: string) => {
      const r = Array.from({ length: ROUNDS }, (_, i) => {
        const of = (prefix: string) =>
          rows.find(([n]) => n.startsWith(prefix) && n.endsWith(`(round ${i + 1})`))![1];
        return [of(page).doneMs / of('real page, cold').doneMs, of(page).bytes! / of('real page, cold').bytes!];
      });
      const pct = (k: number) =>
        `${(100 * Math.min(...r.map((x) => x[k]!))).toFixed(2)} % to ${(100 * Math.max(...r.map((x) => x[k]!))).toFixed(2)} %`;
      return { time: pct(0), bytes: pct(1) };
    };
    const warm = share('real page, warm');
    const away = share('real page, away');
    console.log(
      `warm reload to synced: ${ratios('real page, warm', 'naive, key per peer')} faster than the naive page's full replay (target 10x); ` +
        `bytes received ${warm.bytes} of the cold page's full replay (target at most 5 %)`,
    );
    console.log(
      `a day away (4000 stored, 100 new) to synced: ${away.time} of the cold page's full replay, same round (target at most 20 %); ` +
        `bytes ${away.bytes}`,
    );
    console.log(`longest main-thread task after first paint in any real-page run: ${ms(worst).trim()} ms (target under 50)`);
  } finally {
    await browser?.close();
    naive?.close();
    await relay.stop();
  }
}

await main();
