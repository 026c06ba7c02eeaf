// Desktop host figures: the size of the stripped release binary with the whole site compiled in
// (target at most 1.5 MB), and the median time from process start to the page's first finished
// load under Xvfb (target at most 0.8 s). One unmeasured start fills the data folder first, as
// for a returning user. Uses build/release/bin unless PAIRLOOM_BIN says otherwise.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';

const repoRoot = resolve(new URL('..', import.meta.url).pathname);
const binary = join(process.env.PAIRLOOM_BIN ?? join(repoRoot, 'build/release/bin'), 'pairloom');
const runs = Number(process.env.PAIRLOOM_BENCH_RUNS ?? 9);
const work = mkdtempSync(join(tmpdir(), 'pairloom-bench-'));

function exited(child) {
  return new Promise((done) => {
    if (child.exitCode !== null || child.signalCode !== null) done();
    else child.once('exit', () => done());
  });
}

async function startDisplay() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x1024x24'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((done, fail) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) done(text.trim());
    });
    child.once('exit', (code) => fail(new Error(`Xvfb exited with ${code}`)));
  });
  return { name: `:${number}`, stop: () => (child.kill('SIGTERM'), exited(child)) };
}

// Milliseconds from spawn to the host's trace line, and the host's own figure from main().
async function startOnce(display) {
  const env = {
    ...process.env,
    DISPLAY: display,
    XDG_DATA_HOME: join(work, 'data'),
    XDG_CACHE_HOME: join(work, 'cache'),
    GSETTINGS_BACKEND: 'memory',
    NO_AT_BRIDGE: '1',
    PAIRLOOM_TRACE_STARTUP: '1',
  };
  delete env.WAYLAND_DISPLAY;
  const started = performance.now();
  const child = spawn(binary, ['--profile', 'bench', '--relay', 'ws://127.0.0.1:1/relay'], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const inner = await new Promise((done, fail) => {
    let text = '';
    child.stderr.on('data', (chunk) => {
      text += chunk;
      const line = /first page load finished after ([\d.]+) ms/.exec(text);
      if (line) done(Number(line[1]));
    });
    child.once('exit', (code) => fail(new Error(`host exited with ${code}: ${text}`)));
  });
  const outer = performance.now() - started;
  child.kill('SIGTERM');
  await exited(child);
  return { outer, inner };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

try {
  const stripped = join(work, 'pairloom.stripped');
  execFileSync('strip', ['-o', stripped, binary]);
  const size = statSync(stripped).size;
  console.log(
    `host binary (stripped, site embedded): ${size} bytes = ${(size / 1048576).toFixed(2)} MB` +
      ` (target <= 1.50 MB)`,
  );

  const display = await startDisplay();
  try {
    await startOnce(display.name);
    const results = [];
    for (let i = 0; i < runs; i++) results.push(await startOnce(display.name));
    const outer = results.map((r) => r.outer);
    const inner = results.map((r) => r.inner);
    console.log(
      `host start to first page load, ${runs} runs: median ${median(outer).toFixed(0)} ms` +
        ` (min ${Math.min(...outer).toFixed(0)}, max ${Math.max(...outer).toFixed(0)};` +
        ` from main(): median ${median(inner).toFixed(0)} ms) (target <= 800 ms)`,
    );
  } finally {
    await display.stop();
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
