// Site and download files leave the relay in chunks as the client takes them: a package is never
// held whole in memory, and one address gets a few large downloads at once, not a crowd.
import { randomBytes } from 'node:crypto';
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, writeFileSync, ftruncateSync } from 'node:fs';
import { connect, type Socket } from 'node:net';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startRelay, type RelayHandle } from '../support/relay';

let relay: RelayHandle;
let dir: string;
const small = randomBytes(3 * 1024 * 1024 + 17);
const BIG = 64 * 1024 * 1024;
const held: Socket[] = [];

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'pairloom-downloads-'));
  const site = join(dir, 'site');
  mkdirSync(site);
  mkdirSync(join(dir, 'download'));
  writeFileSync(join(site, 'icon.svg'), '<svg/>');
  writeFileSync(join(site, '_headers'), '/*\n  X-Content-Type-Options: nosniff\n');
  writeFileSync(join(dir, 'download', 'small.deb'), small);
  // 64 MB that take no disk: the relay reads zeros.
  const fd = openSync(join(dir, 'download', 'big.deb'), 'w');
  ftruncateSync(fd, BIG);
  closeSync(fd);
  relay = await startRelay({ siteDir: site });
});

afterAll(async () => {
  for (const s of held) s.destroy();
  await relay.stop();
  rmSync(dir, { recursive: true, force: true });
});

function fetchWhole(path: string, method = 'GET') {
  return new Promise<{ status: number; headers: Record<string, string | string[] | undefined>; body: Buffer }>(
    (done, fail) => {
      const req = request({ host: '127.0.0.1', port: relay.port, path, method }, (res) => {
        const parts: Buffer[] = [];
        res.on('data', (c: Buffer) => parts.push(c));
        res.on('end', () => done({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(parts) }));
      });
      req.on('error', fail);
      req.end();
    },
  );
}

/** Sends a GET over a raw connection and resolves with the status once its line has come. */
function startGet(path: string): Promise<{ socket: Socket; status: number }> {
  return new Promise((done, fail) => {
    const socket = connect(relay.port, '127.0.0.1', () => {
      socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
    });
    let head = '';
    const onData = (chunk: Buffer) => {
      head += chunk.toString('latin1');
      const line = /^HTTP\/1\.1 (\d{3})/.exec(head);
      if (!line) return;
      socket.off('data', onData);
      // Reads nothing more: what the relay sends waits in its buffers.
      socket.pause();
      done({ socket, status: Number(line[1]) });
    };
    socket.on('data', onData);
    socket.on('error', fail);
  });
}

async function waitFor(done: () => Promise<boolean>, what: string, timeoutMs = 20_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!(await done())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((wake) => setTimeout(wake, 50));
  }
}

describe('files', () => {
  it('arrive whole and exact, with their length and the site headers; HEAD sends no body', async () => {
    const got = await fetchWhole('/download/small.deb');
    expect(got.status).toBe(200);
    expect(got.headers['content-length']).toBe(String(small.length));
    expect(got.headers['content-type']).toBe('application/vnd.debian.binary-package');
    expect(got.headers['x-content-type-options']).toBe('nosniff');
    expect(got.body.equals(small)).toBe(true);
    const head = await fetchWhole('/download/small.deb', 'HEAD');
    expect([head.status, head.headers['content-length'], head.body.length]).toEqual([200, String(small.length), 0]);
    const again = await fetchWhole('/icon.svg');
    expect([again.status, again.body.toString()]).toEqual([200, '<svg/>']);
  });

  it('are capped per address while not read, held in chunks, and the site is served meanwhile', async () => {
    const before = relay.rssBytes();
    for (let i = 0; i < 4; i++) {
      const { socket, status } = await startGet('/download/big.deb');
      held.push(socket);
      expect(status).toBe(200);
    }
    const fifth = await startGet('/download/big.deb');
    held.push(fifth.socket);
    expect(fifth.status).toBe(429);
    // Small files do not count: the page still loads.
    const icon = await fetchWhole('/icon.svg');
    expect([icon.status, icon.body.toString()]).toEqual([200, '<svg/>']);
    // Four downloads of 64 MB that nobody reads hold a chunk or so each, not the file.
    expect(relay.rssBytes() - before).toBeLessThan(BIG);

    // An ended download gives its place back.
    held.shift()!.destroy();
    await waitFor(async () => {
      const next = await startGet('/download/big.deb');
      held.push(next.socket);
      return next.status === 200;
    }, 'a place after one download ended');
  }, 60_000);
});
