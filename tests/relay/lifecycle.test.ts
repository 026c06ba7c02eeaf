// Starting and stopping: the settings the relay refuses to start with, a descriptor limit below
// the connection cap, running out of descriptors, and a shutdown that answers what it took.
import { spawn } from 'node:child_process';
import { connect, type Socket } from 'node:net';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { startRelay } from '../support/relay';
import { Client, newKey, nowSeconds, sign } from './client';

const repoRoot = resolve(new URL('../..', import.meta.url).pathname);
const binary = join(process.env.PAIRLOOM_BIN ?? join(repoRoot, 'build/test/bin'), 'pairloom-relay');
const tempDir = mkdtempSync(join(tmpdir(), 'pairloom-lifecycle-'));

afterAll(() => rmSync(tempDir, { recursive: true, force: true }));

async function until(condition: () => boolean, said: () => string, timeoutMs = 20_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`condition not met in time; the relay said:\n${said()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function retry<T>(attempt: () => Promise<T>, said: () => string, timeoutMs = 20_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await attempt();
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`${String(error)}; the relay said:\n${said()}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

interface Launched {
  pid: number;
  /** Resolves with the port once ready, or with the exit status and what it said if it ends first. */
  outcome: Promise<{ port?: number; code?: number | null; stderr: string }>;
  stderr: () => string;
  kill: () => Promise<void>;
}

function launch(env: Record<string, string>, wrapper: string[] = []): Launched {
  const command = wrapper.length ? wrapper[0] : binary;
  const args = wrapper.length ? [...wrapper.slice(1), binary] : [];
  const child = spawn(command, args, {
    cwd: repoRoot,
    env: {
      ...process.env,
      PAIRLOOM_DB: join(tempDir, `relay-${Math.random()}.db`),
      PAIRLOOM_SITE: join(repoRoot, 'build/site'),
      PAIRLOOM_DEV_VARS: '',
      PAIRLOOM_LISTEN: '127.0.0.1:0',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr!.setEncoding('utf8').on('data', (s: string) => (err += s));
  const exited = new Promise<number | null>((done) => child.on('exit', (code) => done(code)));
  const outcome = new Promise<{ port?: number; code?: number | null; stderr: string }>((done) => {
    child.stdout!.setEncoding('utf8').on('data', (s: string) => {
      out += s;
      const m = /listening on [^\n]*:(\d+)\n/.exec(out);
      if (m) done({ port: Number(m[1]), stderr: err });
    });
    void exited.then((code) => done({ code, stderr: err }));
  });
  return {
    pid: child.pid!,
    outcome,
    stderr: () => err,
    kill: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

describe('start-up', () => {
  it.each([
    ['listening beyond loopback without a public address', { PAIRLOOM_LISTEN: '0.0.0.0:0' }, /PAIRLOOM_PUBLIC_RELAY is required/],
    ['a public address that is no ws:// or wss:// address', { PAIRLOOM_PUBLIC_RELAY: 'relay.example' }, /PAIRLOOM_PUBLIC_RELAY must be/],
    ['a public address over https', { PAIRLOOM_PUBLIC_RELAY: 'https://relay.example/relay' }, /PAIRLOOM_PUBLIC_RELAY must be/],
  ])('refuses %s', async (_name, env, message) => {
    const relay = launch(env);
    const result = await relay.outcome;
    await relay.kill();
    expect(result.port).toBeUndefined();
    expect(result.code).toBe(2);
    expect(result.stderr).toMatch(message);
  });

  it('starts beyond loopback with a public address', async () => {
    const relay = launch({ PAIRLOOM_LISTEN: '0.0.0.0:0', PAIRLOOM_PUBLIC_RELAY: 'wss://relay.example/relay' });
    const result = await relay.outcome;
    await relay.kill();
    expect(result.port).toBeGreaterThan(0);
  });
});

describe('file descriptors', () => {
  it('says at start-up when the limit is below the connection cap, and serves on', async () => {
    const relay = launch({}, ['prlimit', '--nofile=256:256', '--']);
    try {
      const { port } = await relay.outcome;
      expect(port).toBeGreaterThan(0);
      expect(relay.stderr()).toMatch(/descriptor limit is 256, too low for the connection cap of 20000/);
      const c = await Client.open(`ws://127.0.0.1:${port}/relay`);
      expect(await c.challenge()).toMatch(/^[0-9a-f]{32}$/);
      c.close();
      await c.waitClosed();
    } finally {
      await relay.kill();
    }
  });
});

describe('priorities', () => {
  it('runs its two query threads below the rest, so that readers give way to publishing', async () => {
    const relay = launch({});
    try {
      await relay.outcome;
      const niceOf = (tid: string) => {
        const stat = readFileSync(`/proc/${relay.pid}/task/${tid}/stat`, 'utf8');
        // The fields after the command's closing parenthesis; nice is the 19th field of the line.
        return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[16]);
      };
      const base = niceOf(String(relay.pid));
      const nices = readdirSync(`/proc/${relay.pid}/task`).map(niceOf);
      expect(nices.filter((n) => n === base + 5)).toHaveLength(2);
      expect(nices.filter((n) => n !== base && n !== base + 5)).toEqual([]);
    } finally {
      await relay.kill();
    }
  });
});

describe('running out of descriptors', () => {
  it('backs off while accepts fail, and serves again once connections close', async () => {
    const relay = launch({}, ['prlimit', '--nofile=160:160', '--']);
    const sockets: Socket[] = [];
    try {
      const { port } = await relay.outcome;
      expect(port).toBeGreaterThan(0);
      // One ordinary visit first. The sanitizers' type check probes memory through a pipe the
      // first time each kind of object is used; with no descriptor left that probe fails and it
      // reports corruption. Visiting once beforehand leaves only the failure's own path, which
      // the relay keeps descriptors in reserve for.
      const first = await Client.open(`ws://127.0.0.1:${port}/relay`);
      expect(await first.challenge()).toMatch(/^[0-9a-f]{32}$/);
      first.close();
      await first.waitClosed();
      const idle = connect(port!, '127.0.0.1');
      await new Promise((done) => idle.once('connect', done));
      idle.destroy();
      // More connections than descriptors: the kernel completes them, the relay cannot take them.
      for (let i = 0; i < 240; i++) {
        const s = connect(port!, '127.0.0.1');
        s.on('error', () => {});
        sockets.push(s);
      }
      await until(() => /accept failed \(Too many open files\), backing off/.test(relay.stderr()), relay.stderr);
      for (const s of sockets) s.destroy();
      sockets.length = 0;
      // The backlog drains as descriptors come free; then a person gets in as usual.
      const c = await retry(() => Client.open(`ws://127.0.0.1:${port}/relay`), relay.stderr);
      expect(await c.challenge()).toMatch(/^[0-9a-f]{32}$/);
      c.close();
      await c.waitClosed();
      // Handling the failure itself needed descriptors (the sanitizers' probe in this build).
      expect(relay.stderr()).not.toMatch(/runtime error|AddressSanitizer/);
    } finally {
      for (const s of sockets) s.destroy();
      await relay.kill();
    }
  }, 60_000);
});

describe('shutdown', () => {
  it('on SIGTERM commits and answers every event it took, then closes the connection properly', async () => {
    const relay = await startRelay({
      env: { PAIRLOOM_RATE_EVENTS: '1000000', PAIRLOOM_RATE_EVENTS_BURST: '1000000' },
    });
    try {
      const me = newKey();
      const c = await Client.authed(relay.wsUrl, me);
      const t = nowSeconds() - 1000;
      const events = Array.from({ length: 400 }, (_, i) => sign(me, 4444, `m${i}`, [['p', newKey().pk]], t + i));
      for (const ev of events) c.send(['EVENT', ev]);
      await c.waitUntil(() => c.oks.size > 0, 'the first OK');
      await relay.restart();
      expect(await c.waitClosed()).toBe(1001);

      const sent = new Set(events.map((e) => e.id));
      const answered = [...c.oks.values()].filter((ok) => sent.has(ok[1] as string));
      expect(answered.length).toBeGreaterThan(0);
      expect(answered.filter((ok) => ok[2] !== true)).toEqual([]);
      const again = await Client.authed(relay.wsUrl, me);
      const { events: stored } = await again.req('all', { authors: [me.pk], limit: 2000 });
      again.close();
      // Every OK was committed, and every event committed got its OK.
      expect(stored.map((e) => e.id).sort()).toEqual(answered.map((ok) => ok[1] as string).sort());
    } finally {
      await relay.stop();
    }
  }, 60_000);
});
