// The relay's HTTP side: the static site with its headers, the status endpoint and NIP-11.
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startRelay, type RelayHandle } from '../support/relay';

let relay: RelayHandle;
let dir: string;

const csp = "default-src 'self'; script-src 'self'";

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'pairloom-site-'));
  const site = join(dir, 'site');
  mkdirSync(join(site, 'sub'), { recursive: true });
  writeFileSync(join(site, 'index.html'), '<p>landing</p>');
  writeFileSync(join(site, 'app.html'), '<p>app</p>');
  writeFileSync(join(site, 'admin.html'), '<p>admin</p>');
  writeFileSync(join(site, 'app.js'), 'console.log(1)');
  writeFileSync(join(site, 'style.css'), 'p{}');
  writeFileSync(join(site, 'icon.svg'), '<svg/>');
  writeFileSync(join(site, 'sub', 'note.txt'), 'note');
  writeFileSync(join(site, '._app.html'), 'resource fork');
  writeFileSync(join(site, '.DS_Store'), 'meta');
  writeFileSync(join(site, '_headers'), `/*\n  Content-Security-Policy: ${csp}\n  X-Content-Type-Options: nosniff\n  Referrer-Policy: no-referrer\n`);
  writeFileSync(join(site, '.assetsignore'), '._*\n.DS_Store\n');
  writeFileSync(join(dir, 'secret.txt'), 'outside');
  symlinkSync(join(dir, 'secret.txt'), join(site, 'leak.txt'));
  relay = await startRelay({ siteDir: site, env: { PAIRLOOM_PER_USER: '7' } });
});

afterAll(async () => {
  await relay.stop();
  rmSync(dir, { recursive: true, force: true });
});

// Raw requests, so that paths reach the server exactly as written (no client-side normalising).
function get(path: string, headers: Record<string, string> = {}) {
  return new Promise<{ status: number; headers: Record<string, string | string[] | undefined>; body: string }>(
    (done, fail) => {
      const req = request({ host: '127.0.0.1', port: relay.port, path, headers }, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (c: string) => (body += c));
        res.on('end', () => done({ status: res.statusCode ?? 0, headers: res.headers, body }));
      });
      req.on('error', fail);
      req.end();
    },
  );
}

describe('site', () => {
  it.each([
    ['/', 'text/html; charset=utf-8', '<p>landing</p>'],
    ['/app', 'text/html; charset=utf-8', '<p>app</p>'],
    ['/app?p=work', 'text/html; charset=utf-8', '<p>app</p>'],
    ['/admin', 'text/html; charset=utf-8', '<p>admin</p>'],
    ['/app.js', 'text/javascript; charset=utf-8', 'console.log(1)'],
    ['/style.css', 'text/css; charset=utf-8', 'p{}'],
    ['/icon.svg', 'image/svg+xml', '<svg/>'],
    ['/sub/note.txt', 'text/plain; charset=utf-8', 'note'],
  ])('serves %s with the site headers', async (path, type, body) => {
    const res = await get(path);
    expect([res.status, res.headers['content-type'], res.body]).toEqual([200, type, body]);
    expect(res.headers['content-security-policy']).toBe(csp);
    expect(res.headers['x-content-type-options']).toBe('nosniff');
    expect(res.headers['referrer-policy']).toBe('no-referrer');
  });

  it.each([
    '/missing.html',
    '/sub',
    '/sub/',
    '/._app.html',
    '/.DS_Store',
    '/_headers',
    '/.assetsignore',
    '/../secret.txt',
    '/sub/../../secret.txt',
    '/%2e%2e/secret.txt',
    '/sub%2fnote.txt',
    '/sub%5cnote.txt',
    '/app.html%00.txt',
    '/leak.txt',
    '/%zz',
  ])('answers 404 for %s, still with the site headers', async (path) => {
    const res = await get(path);
    expect(res.status).toBe(404);
    expect(res.body).not.toContain('outside');
    expect(res.headers['x-content-type-options']).toBe('nosniff');
  });

  it('answers the status endpoint and the relay information document', async () => {
    const status = await get('/api/status');
    expect(status.status).toBe(200);
    expect(JSON.parse(status.body)).toEqual({ agent: false, perUser: 7 });
    expect(status.headers['referrer-policy']).toBe('no-referrer');

    const info = await get('/relay', { Accept: 'application/nostr+json' });
    expect(info.headers['content-type']).toBe('application/nostr+json');
    const doc = JSON.parse(info.body);
    expect(doc.supported_nips).toEqual([1, 11, 42, 50]);
    expect(doc.limitation).toMatchObject({ max_message_length: 131072, max_subscriptions: 20, auth_required: true });
    expect(typeof doc.name).toBe('string');
    expect((await get('/relay')).status).toBe(426);
  });
});
