// The relay's HTTP side: the static site with its headers, the status endpoint and NIP-11.
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { brotliCompressSync, brotliDecompressSync, gunzipSync, gzipSync } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startRelay, type RelayHandle } from '../support/relay';

let relay: RelayHandle;
let dir: string;

const csp = "default-src 'self'; script-src 'self'";
// Long enough that both compressed forms are smaller, as the site build leaves them.
const script = 'function start(){return document.getElementById("app")}\n'.repeat(40);
const page = '<!doctype html><title>app</title>' + '<div id="app"></div>'.repeat(30);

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
  mkdirSync(join(site, 'packed'));
  for (const [name, text] of [
    ['packed/app.js', script],
    ['packed/page.html', page],
  ]) {
    writeFileSync(join(site, name), text);
    writeFileSync(join(site, name + '.br'), brotliCompressSync(text));
    writeFileSync(join(site, name + '.gz'), gzipSync(text));
  }
  writeFileSync(join(site, 'packed', 'only-gzip.css'), 'p{margin:0}'.repeat(20));
  writeFileSync(join(site, 'packed', 'only-gzip.css.gz'), gzipSync('p{margin:0}'.repeat(20)));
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

// Raw requests, so that paths reach the server exactly as written (no client-side normalising)
// and bodies arrive as sent (no decompression).
function get(path: string, headers: Record<string, string> = {}, method = 'GET') {
  return new Promise<{
    status: number;
    headers: Record<string, string | string[] | undefined>;
    body: string;
    raw: Buffer;
  }>((done, fail) => {
    const req = request({ host: '127.0.0.1', port: relay.port, path, headers, method }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        done({ status: res.statusCode ?? 0, headers: res.headers, body: raw.toString('utf8'), raw });
      });
    });
    req.on('error', fail);
    req.end();
  });
}

const decoders: Record<string, (raw: Buffer) => Buffer> = {
  br: brotliDecompressSync,
  gzip: gunzipSync,
  identity: (raw) => raw,
};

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

  it.each([
    ['/packed/app.js', 'gzip, deflate, br, zstd', 'br'],
    ['/packed/app.js', 'gzip, deflate', 'gzip'],
    ['/packed/app.js', 'br;q=0, *', 'gzip'],
    ['/packed/app.js', 'gzip;q=0.5, br;q=0.4', 'gzip'],
    ['/packed/app.js', 'identity', 'identity'],
    ['/packed/app.js', '', 'identity'],
    ['/packed/app.js', '*;q=0', 'identity'],
    ['/packed/app.js', 'gzip, ' + ' '.repeat(300) + 'br', 'identity'], // too long to read
    ['/packed/page.html', 'br', 'br'],
    ['/packed/only-gzip.css', 'br, gzip', 'gzip'],
    ['/packed/only-gzip.css', 'br', 'identity'],
  ])('sends %s for Accept-Encoding "%s" as %s', async (path, accept, coding) => {
    const plain = await get(path);
    const res = await get(path, accept === '' ? {} : { 'Accept-Encoding': accept });
    expect(res.status).toBe(200);
    expect(res.headers['content-encoding']).toBe(coding === 'identity' ? undefined : coding);
    expect(decoders[coding](res.raw).equals(plain.raw)).toBe(true);
    expect(Number(res.headers['content-length'])).toBe(res.raw.length);
    expect(res.headers['content-type']).toBe(plain.headers['content-type']);
    expect(res.headers.vary).toBe('Accept-Encoding');
    expect(res.headers['x-content-type-options']).toBe('nosniff');
    expect(res.headers['cache-control']).toBe('no-cache');
    expect(res.headers.etag).toMatch(/^"[0-9a-f]{32}"$/);
    // Each form has its own tag, so a cache never answers one coding with another's bytes.
    expect(res.headers.etag === plain.headers.etag).toBe(coding === 'identity');
    // HEAD says the same, without the body.
    const head = await get(path, accept === '' ? {} : { 'Accept-Encoding': accept }, 'HEAD');
    expect([head.status, head.raw.length]).toEqual([200, 0]);
    for (const name of ['content-encoding', 'content-length', 'etag', 'vary', 'content-type']) {
      expect(head.headers[name]).toBe(res.headers[name]);
    }
  });

  it('leaves files without compressed forms as they are, and never serves a form by its own name', async () => {
    const note = await get('/sub/note.txt', { 'Accept-Encoding': 'br, gzip' });
    expect([note.body, note.headers['content-encoding'], note.headers.vary]).toEqual(['note', undefined, undefined]);
    expect(note.headers.etag).toMatch(/^"[0-9a-f]{32}"$/);
    for (const path of ['/packed/app.js.br', '/packed/app.js.gz', '/packed/only-gzip.css.gz']) {
      expect((await get(path, { 'Accept-Encoding': 'br, gzip' })).status, path).toBe(404);
    }
  });

  it('answers a revalidation with 304 and no body when the tag still matches', async () => {
    const br = await get('/packed/app.js', { 'Accept-Encoding': 'br' });
    const gzip = await get('/packed/app.js', { 'Accept-Encoding': 'gzip' });
    const tag = String(br.headers.etag);
    const cases: [string, Record<string, string>, number][] = [
      ['its own tag', { 'Accept-Encoding': 'br', 'If-None-Match': tag }, 304],
      ['its tag made weak', { 'Accept-Encoding': 'br', 'If-None-Match': `W/${tag}` }, 304],
      ['a list holding it', { 'Accept-Encoding': 'br', 'If-None-Match': `"old", ${tag}` }, 304],
      ['any tag', { 'Accept-Encoding': 'br', 'If-None-Match': '*' }, 304],
      ['another coding', { 'Accept-Encoding': 'gzip', 'If-None-Match': tag }, 200],
      ['no coding', { 'If-None-Match': tag }, 200],
      ['an old tag', { 'Accept-Encoding': 'br', 'If-None-Match': '"old"' }, 200],
      ['a list too long to read', { 'Accept-Encoding': 'br', 'If-None-Match': '"x", '.repeat(500) + tag }, 200],
    ];
    for (const [what, headers, status] of cases) {
      for (const method of ['GET', 'HEAD']) {
        const res = await get('/packed/app.js', headers, method);
        expect(res.status, `${what} ${method}`).toBe(status);
        expect(res.headers.vary, what).toBe('Accept-Encoding');
        expect(res.headers['content-security-policy'], what).toBe(csp);
        if (status === 304) {
          expect([res.raw.length, res.headers.etag, res.headers['content-encoding']], what).toEqual([0, tag, undefined]);
        }
      }
    }
    const fresh = await get('/packed/app.js', { 'Accept-Encoding': 'gzip', 'If-None-Match': tag });
    expect(fresh.headers.etag).toBe(gzip.headers.etag);
    expect(gunzipSync(fresh.raw).toString()).toBe(script);
    // "*" stands for a file that exists, never for a missing one.
    const missing = await get('/missing.js', { 'If-None-Match': '*' });
    expect(missing.status).toBe(404);
  });

  it('answers the status endpoint and the relay information document', async () => {
    const status = await get('/api/status');
    expect(status.status).toBe(200);
    expect(JSON.parse(status.body)).toEqual({ agent: false, perUser: 7 });
    expect(status.headers['referrer-policy']).toBe('no-referrer');

    const info = await get('/relay', { Accept: 'application/nostr+json' });
    expect(info.headers['content-type']).toBe('application/nostr+json');
    const doc = JSON.parse(info.body);
    expect(doc.supported_nips).toEqual([1, 11, 42, 50, 77]);
    expect(doc.limitation).toMatchObject({ max_message_length: 131072, max_subscriptions: 20, auth_required: true });
    expect(typeof doc.name).toBe('string');
    expect((await get('/relay')).status).toBe(426);
  });
});
