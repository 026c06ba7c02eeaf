// Starts the real relay binary on a free loopback port for a test, and stops it again.
// The relay binds port 0 and reports the port it got on its ready line, so two tests never
// race for a port; restart() binds the same port again so clients can reconnect to it.
// PAIRLOOM_TEST_DB=postgres runs every relay that is not given a database file on PostgreSQL
// instead: one private cluster per test process, a fresh database per relay.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { sharedPostgres } from './postgres';
import { describeOnFailure, tail } from './failure-report';

export interface RelayHandle {
  httpUrl: string;
  wsUrl: string;
  port: number;
  /** The database setting: an SQLite file, or a postgresql:// address. */
  dbPath: string;
  /** Runs one SQL text on the relay's database, rows as lines of "|"-separated columns. */
  sql(text: string): string;
  /** Everything the database holds, as text to search (for secrets that must not be there). */
  dbText(): string;
  /**
   * SIGTERM, then waits for the exit; fails when the relay exits with an error status, or when it
   * had already exited on its own with one (or by a signal).
   */
  stop(): Promise<void>;
  /** SIGKILL, then waits for the exit: a crash with nothing flushed on the way out. */
  kill9(): Promise<void>;
  /** Starts the relay again on the same port and database (stopping it first if running). */
  restart(): Promise<void>;
  /** What the relay wrote to standard error in every run so far (the last 20,000 characters of each). */
  stderr(): string;
  /** The running relay's resident memory in bytes (VmRSS), read from /proc. */
  rssBytes(): number;
}

export interface RelayOptions {
  /** An SQLite file or a postgresql:// address (shared by several relays). */
  dbPath?: string;
  siteDir?: string;
  env?: Record<string, string>;
}

const repoRoot = resolve(new URL('../..', import.meta.url).pathname);
const readyLine = /^pairloom-relay listening on 127\.0\.0\.1:(\d+)$/m;
const startTimeoutMs = 30_000;

function relayBinary(): string {
  return join(process.env.PAIRLOOM_BIN ?? join(repoRoot, 'build/test/bin'), 'pairloom-relay');
}

interface Running {
  child: ChildProcess;
  exited: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
  stderr: () => string;
}

function launch(port: number, dbPath: string, siteDir: string, extra: Record<string, string>) {
  const child = spawn(relayBinary(), [], {
    cwd: repoRoot,
    env: {
      ...process.env,
      PAIRLOOM_LISTEN: `127.0.0.1:${port}`,
      PAIRLOOM_DB: dbPath,
      PAIRLOOM_SITE: siteDir,
      // A developer's own src/relay/.dev.vars must not leak into tests.
      PAIRLOOM_DEV_VARS: '',
      // The stand-in model provider listens on loopback, and every test client comes from one
      // loopback address; the tests of those limits set them again.
      PAIRLOOM_MODEL_PRIVATE: '1',
      // Tests play many people with few keys, most of whom never answer: a stranger's smaller
      // daily quota is tested where it is set.
      PAIRLOOM_STRANGER_DMS: '4000',
      PAIRLOOM_AGENT_ADDRESS_RATE: '1000',
      PAIRLOOM_AGENT_ADDRESS_BURST: '1000',
      ...extra,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr!.setEncoding('utf8');
  child.stderr!.on('data', (chunk: string) => {
    err = (err + chunk).slice(-20_000);
  });
  const exited = new Promise<{ code: number | null; signal: NodeJS.Signals | null }>((done) => {
    child.on('exit', (code, signal) => done({ code, signal }));
  });
  const ready = new Promise<number>((done, fail) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      fail(new Error(`relay did not get ready within ${startTimeoutMs} ms\n${err}`));
    }, startTimeoutMs);
    child.stdout!.setEncoding('utf8');
    child.stdout!.on('data', (chunk: string) => {
      out += chunk;
      const m = readyLine.exec(out);
      if (m) {
        clearTimeout(timer);
        done(Number(m[1]));
      }
    });
    child.on('error', (e) => {
      clearTimeout(timer);
      fail(e);
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      fail(new Error(`relay exited before it was ready (${code ?? signal})\n${err}`));
    });
  });
  const running: Running = { child, exited, stderr: () => err };
  return { running, ready };
}

export function onPostgres(): boolean {
  return process.env.PAIRLOOM_TEST_DB === 'postgres';
}

function isPostgresUrl(setting: string): boolean {
  return /^postgres(ql)?:\/\//.test(setting);
}

export async function startRelay(opts: RelayOptions = {}): Promise<RelayHandle> {
  const own = !opts.dbPath;
  const tempDir = own && !onPostgres() ? mkdtempSync(join(tmpdir(), 'pairloom-relay-')) : undefined;
  const dbPath =
    opts.dbPath ?? (tempDir ? join(tempDir, 'relay.db') : await (await sharedPostgres()).newDatabase());
  const siteDir = opts.siteDir ?? join(repoRoot, 'build/site');
  const extra = opts.env ?? {};

  let current: Running | undefined;
  let port = 0;
  const pastStderr: string[] = [];

  const start = async () => {
    const { running, ready } = launch(port, dbPath, siteDir, extra);
    current = running;
    port = await ready;
  };

  const halt = async (signal: NodeJS.Signals) => {
    const running = current;
    current = undefined;
    if (!running) return;
    // Read once the process has ended, so that its last lines are in.
    void running.exited.then(() => pastStderr.push(running.stderr()));
    const { child } = running;
    if (child.exitCode !== null || child.signalCode !== null) {
      // It ended before anyone asked it to: a crash (a sanitizer report, a signal) fails the test.
      if (child.exitCode !== 0) {
        throw new Error(
          `relay exited on its own (${child.exitCode ?? child.signalCode})\n${running.stderr()}`,
        );
      }
      return;
    }
    running.child.kill(signal);
    const { code } = await running.exited;
    if (signal === 'SIGTERM' && code !== 0) {
      throw new Error(`relay exited with status ${code} on SIGTERM\n${running.stderr()}`);
    }
  };

  await start();
  const forget = describeOnFailure(`relay ${dbPath.startsWith('/') ? dbPath : 'on PostgreSQL'}`, () =>
    [`port ${port}, ${current ? 'running' : 'stopped'}`, tail(handle.stderr(), 4_000)].join('\n'),
  );

  const handle: RelayHandle = {
    rssBytes() {
      const pid = current?.child.pid;
      if (pid === undefined) throw new Error('the relay is not running');
      const kb = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1];
      if (kb === undefined) throw new Error('no VmRSS for the relay');
      return Number(kb) * 1024;
    },
    get httpUrl() {
      return `http://127.0.0.1:${port}`;
    },
    get wsUrl() {
      return `ws://127.0.0.1:${port}/relay`;
    },
    get port() {
      return port;
    },
    dbPath,
    sql(text: string) {
      if (isPostgresUrl(dbPath)) {
        return execFileSync('psql', [dbPath, '-XAtq', '-v', 'ON_ERROR_STOP=1', '-c', text], {
          encoding: 'utf8',
        }).trim();
      }
      return execFileSync('sqlite3', [dbPath, text], { encoding: 'utf8' }).trim();
    },
    dbText() {
      if (isPostgresUrl(dbPath)) {
        return execFileSync('pg_dump', ['--data-only', dbPath], {
          encoding: 'latin1',
          maxBuffer: 1 << 28,
        });
      }
      return ['', '-wal']
        .map((suffix) => dbPath + suffix)
        .filter((p) => existsSync(p))
        .map((p) => readFileSync(p).toString('latin1'))
        .join('');
    },
    async stop() {
      forget();
      try {
        await halt('SIGTERM');
      } finally {
        if (tempDir) rmSync(tempDir, { recursive: true, force: true });
      }
    },
    kill9: () => halt('SIGKILL'),
    stderr: () => [...pastStderr, current?.stderr() ?? ''].join('\n'),
    async restart() {
      await halt('SIGTERM');
      await start();
    },
  };
  return handle;
}
