// The relay behind a real reverse proxy on loopback, as every deployment runs it: limits are
// per person (the address the proxy saw, from X-Forwarded-For), not per proxy, a client cannot
// choose its address by sending the header itself, and AUTH must name the public address.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect as tcpConnect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startRelay, type RelayHandle } from '../support/relay';
import { newKey, nowSeconds, sign, type Key } from './client';
import { LoadClient } from './load-client';

const nginxBinary = process.env.PAIRLOOM_NGINX ?? '/usr/sbin/nginx';

interface Proxy {
  port: number;
  url: string;
  stop(): Promise<void>;
}

function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number };
      server.close(() => done(port));
    });
  });
}

/** Resolves once something accepts TCP connections on `port`; fails after `timeoutMs`. */
async function waitListening(port: number, child: ChildProcess, timeoutMs: number): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`nginx exited (${child.exitCode})`);
    const up = await new Promise<boolean>((done) => {
      const s = tcpConnect(port, '127.0.0.1');
      s.once('connect', () => {
        s.destroy();
        done(true);
      });
      s.once('error', () => done(false));
    });
    if (up) return;
    if (Date.now() > deadline) throw new Error('nginx did not start listening');
    // The child's own exit or its listen socket ends the wait; between tries give it a moment.
    await new Promise<void>((wake) => {
      const timer = setTimeout(wake, 20);
      child.once('exit', () => {
        clearTimeout(timer);
        wake();
      });
    });
  }
}

/** nginx in the foreground on `port`, with its own configuration in a temporary folder. */
async function startProxy(port: number, relayPort: number): Promise<Proxy> {
  const dir = mkdtempSync(join(tmpdir(), 'pairloom-proxy-'));
  writeFileSync(
    join(dir, 'nginx.conf'),
    `daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  map $http_upgrade $connection_upgrade { default upgrade; '' close; }
  server {
    listen 127.0.0.1:${port};
    location / {
      proxy_pass http://127.0.0.1:${relayPort};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Host $http_host;
      proxy_read_timeout 60s;
    }
  }
}
`,
  );
  const child = spawn(nginxBinary, ['-p', dir, '-c', join(dir, 'nginx.conf'), '-e', join(dir, 'error.log')], {
    stdio: 'ignore',
  });
  const exited = new Promise<void>((done) => child.once('exit', () => done()));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await exited;
    }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await waitListening(port, child, 15_000);
  } catch (e) {
    await stop();
    throw e;
  }
  return { port, url: `ws://127.0.0.1:${port}/relay`, stop };
}

let relay: RelayHandle;
let proxy: Proxy;
const open: LoadClient[] = [];

const connectionsPerPerson = 3;
const eventBurst = 4;

beforeAll(async () => {
  // The proxy's port is the public address the relay is told, so it is chosen first. A port
  // taken between probing and nginx's bind makes nginx exit: then both start again on another.
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    relay = await startRelay({
      env: {
        PAIRLOOM_PUBLIC_RELAY: `ws://127.0.0.1:${port}/relay`,
        // Only the proxy is trusted, so the loopback addresses of the clients count as people.
        PAIRLOOM_TRUSTED_PROXIES: '127.0.0.1/32',
        PAIRLOOM_IP_CONNECTIONS: String(connectionsPerPerson),
        PAIRLOOM_RATE_EVENTS: '0.01',
        PAIRLOOM_RATE_EVENTS_BURST: String(eventBurst),
      },
    });
    try {
      proxy = await startProxy(port, relay.port);
      return;
    } catch (e) {
      await relay.stop();
      if (attempt >= 3) throw e;
    }
  }
});

afterAll(async () => {
  for (const c of open) c.terminate();
  await proxy?.stop();
  await relay?.stop();
});

/** Connects through the proxy from `address` and authenticates; null when the relay refuses. */
async function person(address: string, key: Key, headers?: Record<string, string>): Promise<LoadClient | null> {
  const conn = await tryPerson(address, key, headers);
  if (conn) current.push(conn);
  return conn;
}

// The connections of the running test; each test ends them, so the next starts with its places.
let current: LoadClient[] = [];

afterEach(async () => {
  const ending = current;
  current = [];
  for (const c of ending) c.close();
  await Promise.all(ending.map((c) => (c.closed ? undefined : c.next(() => false, 'close', 10_000).catch(() => undefined))));
});

async function tryPerson(address: string, key: Key, headers?: Record<string, string>): Promise<LoadClient | null> {
  let conn: LoadClient;
  try {
    conn = await LoadClient.open(proxy.url, address, 20_000, headers);
  } catch {
    return null;
  }
  open.push(conn);
  try {
    const auth = await conn.authenticate(key, proxy.url);
    if (!auth.ok) throw new Error(`AUTH refused: ${auth.message}`);
  } catch (e) {
    if (conn.closed) return null;
    throw e;
  }
  return conn;
}

function dm(from: Key, to: Key, text: string) {
  return sign(from, 4444, text, [['p', to.pk]], nowSeconds());
}

describe('behind a reverse proxy', () => {
  it('carries the relay protocol both ways: a message reaches its recipient live', async () => {
    const [erin, frank] = [newKey(), newKey()];
    const e = (await person('127.0.11.1', erin))!;
    const f = (await person('127.0.11.2', frank))!;
    f.ws.send(JSON.stringify(['REQ', 'dm', { kinds: [4444], '#p': [frank.pk], limit: 10 }]));
    await f.next((m) => m[0] === 'EOSE' && m[1] === 'dm', 'EOSE');
    const msg = dm(erin, frank, 'hello through the proxy');
    const live = f.next((m) => m[0] === 'EVENT' && m[1] === 'dm', 'live event');
    await e.publish([msg], 1);
    expect(e.oks.get(msg.id)?.accepted).toBe(true);
    expect(((await live)[2] as { id: string }).id).toBe(msg.id);
  });

  it('AUTH must name the public address, whatever Host or X-Forwarded-Host the client sends', async () => {
    const key = newKey();
    const cases: { name: string; url: string; headers?: Record<string, string>; ok: boolean }[] = [
      { name: 'the public address', url: proxy.url, ok: true },
      { name: "the relay's own port", url: relay.wsUrl, ok: false },
      { name: 'another relay', url: 'wss://other.example/relay', ok: false },
      {
        name: 'another relay, named in X-Forwarded-Host too',
        url: 'wss://other.example/relay',
        headers: { 'X-Forwarded-Host': 'other.example' },
        ok: false,
      },
      { name: 'another path', url: `ws://127.0.0.1:${proxy.port}/other`, ok: false },
    ];
    for (const [i, c] of cases.entries()) {
      const conn = await LoadClient.open(proxy.url, `127.0.10.${i + 1}`, 20_000, c.headers);
      open.push(conn);
      current.push(conn);
      const auth = await conn.authenticate(key, c.url);
      expect(auth.ok, `${c.name}: ${auth.message}`).toBe(c.ok);
      conn.close();
    }
  });

  it('limits connections per person, and a forged X-Forwarded-For does not move a person', async () => {
    const [alice, bob] = [newKey(), newKey()];
    const alices = [];
    for (let i = 0; i < connectionsPerPerson; i++) alices.push(await person('127.0.7.1', alice));
    expect(alices.every((c) => c !== null)).toBe(true);
    expect(await person('127.0.7.1', alice), 'one more connection than allowed').toBeNull();
    // The proxy appends the address it saw: the relay takes that one, not what the client sent.
    expect(await person('127.0.7.1', alice, { 'X-Forwarded-For': '127.0.9.9' })).toBeNull();
    expect(await person('127.0.7.1', alice, { 'X-Forwarded-For': '203.0.113.7, 127.0.9.9' })).toBeNull();
    // Another person behind the same proxy has connections of their own.
    for (let i = 0; i < connectionsPerPerson; i++) {
      expect(await person('127.0.7.2', bob), `bob's connection ${i + 1}`).not.toBeNull();
    }
    // A connection that ends gives its place back.
    alices[0]!.close();
    await alices[0]!.next(() => false, 'close', 10_000).catch(() => undefined);
    expect(alices[0]!.closed).toBe(true);
    const again = await waitFor(() => person('127.0.7.1', alice), 10_000);
    expect(again).not.toBeNull();
  });

  it('rate-limits events per person', async () => {
    const [carol, dave, peer] = [newKey(), newKey(), newKey()];
    const c = (await person('127.0.8.1', carol))!;
    const d = (await person('127.0.8.2', dave))!;
    const carols = Array.from({ length: eventBurst + 1 }, (_, i) => dm(carol, peer, `c${i}`));
    await c.publish(carols, 1);
    expect(carols.map((e) => c.oks.get(e.id)?.accepted)).toEqual([...Array(eventBurst).fill(true), false]);
    expect(c.oks.get(carols[eventBurst].id)!.message).toMatch(/^rate-limited:/);
    // Dave, behind the same proxy, still has his whole allowance.
    const daves = Array.from({ length: eventBurst }, (_, i) => dm(dave, peer, `d${i}`));
    await d.publish(daves, 1);
    expect(daves.map((e) => d.oks.get(e.id)?.accepted)).toEqual(Array(eventBurst).fill(true));
  });
});

/** Calls `attempt` until it gives a non-null value, at most `timeoutMs`; each try is a round trip. */
async function waitFor<T>(attempt: () => Promise<T | null>, timeoutMs: number): Promise<T | null> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await attempt();
    if (v !== null || Date.now() > deadline) return v;
  }
}
