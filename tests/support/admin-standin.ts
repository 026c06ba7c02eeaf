// A STAND-IN for the relay's admin API, for testing the admin console page before the relay
// answers /api/admin/ itself: a Node HTTP server on a free loopback port that serves the built
// admin page with the site's response headers and answers the four admin routes the way the
// console's contract describes them. It checks nothing a real service must check (limits,
// addresses, the provider): it only records what the page sent and answers from memory.
import { readFileSync } from 'node:fs';
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join, resolve } from 'node:path';

const siteDir = resolve(new URL('../../build/site', import.meta.url).pathname);

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};
const PAGES: Record<string, string> = {
  '/admin': 'admin.html',
  '/admin.js': 'admin.js',
  '/style.css': 'style.css',
  '/icon.svg': 'icon.svg',
};

export type Route = 'state' | 'config' | 'test' | 'models';

export interface SeenRequest {
  method: string;
  route: string;
  authorization: string;
  contentType: string;
  body: unknown;
}

export interface StandinConfig {
  base: string;
  model: string;
  perUser: number;
  perDay: number;
  maxTokens: number;
}

/** What the stand-in answers from; tests change it freely between requests. */
export interface StandinData {
  config: StandinConfig;
  key: string;
  /** A key stored that the service cannot open, and why (the key is then ''). */
  keyProblem?: string;
  today: Record<string, number>;
  days: Array<Record<string, unknown>>;
  top: Array<Record<string, unknown>>;
  lastError?: { at: string; message: string };
  relay: Record<string, number>;
  reply: { text: string; tin: number; tout: number };
  models: string[];
}

export interface AdminStandin {
  url: string;
  token: string;
  data: StandinData;
  /** Every admin request, in the order they arrived. */
  requests: SeenRequest[];
  /** The next request to `route` gets this status and raw body instead of the normal answer. */
  answerNext(route: Route, status: number, body: string): void;
  /** The next request to `route` waits until the returned function is called. */
  hold(route: Route): () => void;
  close(): Promise<void>;
}

function siteHeaders(): Array<[string, string]> {
  // Only the "/*" block exists in the site's _headers; the stand-in applies it to every answer.
  return readFileSync(join(siteDir, '_headers'), 'utf8')
    .split('\n')
    .filter((line) => /^\s+\S/.test(line))
    .map((line) => {
      const colon = line.indexOf(':');
      return [line.slice(0, colon).trim(), line.slice(colon + 1).trim()] as [string, string];
    });
}

function readBody(req: IncomingMessage): Promise<string> {
  return new Promise((done, fail) => {
    let text = '';
    req.setEncoding('utf8');
    req.on('data', (chunk: string) => (text += chunk));
    req.on('end', () => done(text));
    req.on('error', fail);
  });
}

export async function startAdminStandin(token: string, data: StandinData): Promise<AdminStandin> {
  const headers = siteHeaders();
  const requests: SeenRequest[] = [];
  const overrides = new Map<Route, { status: number; body: string }>();
  const holds = new Map<Route, Promise<void>>();

  const state = () => ({
    config: {
      ...standin.data.config,
      keySet: standin.data.key !== '',
      keyTail: standin.data.key.slice(-4),
      keyStored: standin.data.key !== '' || Boolean(standin.data.keyProblem),
      keyProblem: standin.data.keyProblem ?? '',
    },
    today: standin.data.today,
    days: standin.data.days,
    top: standin.data.top,
    ...(standin.data.lastError ? { lastError: standin.data.lastError } : {}),
    relay: standin.data.relay,
  });

  const answer = (route: string, method: string, body: unknown): [number, unknown] => {
    if (route === 'state' && method === 'GET') return [200, state()];
    if (route === 'config' && method === 'PUT') {
      const sent = body as Record<string, unknown>;
      standin.data.config = {
        base: String(sent.base),
        model: String(sent.model),
        perUser: Number(sent.perUser),
        perDay: Number(sent.perDay),
        maxTokens: Number(sent.maxTokens),
      };
      if (sent.clearKey === true) standin.data.key = '';
      else if (typeof sent.key === 'string' && sent.key !== '') standin.data.key = sent.key;
      return [200, state()];
    }
    if (route === 'test' && method === 'POST') return [200, standin.data.reply];
    if (route === 'models' && method === 'GET') return [200, { models: standin.data.models }];
    return [404, { error: 'no such admin route' }];
  };

  const handle = async (req: IncomingMessage, res: ServerResponse) => {
    for (const [name, value] of headers) res.setHeader(name, value);
    const path = (req.url ?? '/').split('?')[0]!;
    if (!path.startsWith('/api/admin/')) {
      const file = PAGES[path];
      if (!file || req.method !== 'GET') {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('Not found\n');
        return;
      }
      const ext = file.slice(file.lastIndexOf('.'));
      // Read before the head goes out, so that a failed read still gets an answer of its own.
      const bytes = readFileSync(join(siteDir, file));
      res.writeHead(200, { 'Content-Type': TYPES[ext]! }).end(bytes);
      return;
    }
    const route = path.slice('/api/admin/'.length);
    const raw = await readBody(req);
    let body: unknown = null;
    try {
      body = raw === '' ? null : JSON.parse(raw);
    } catch {
      body = raw;
    }
    requests.push({
      method: req.method ?? '',
      route,
      authorization: req.headers.authorization ?? '',
      contentType: req.headers['content-type'] ?? '',
      body,
    });
    const held = holds.get(route as Route);
    if (held) {
      holds.delete(route as Route);
      await held;
    }
    const override = overrides.get(route as Route);
    if (override) {
      overrides.delete(route as Route);
      res.writeHead(override.status, { 'Content-Type': 'application/json' }).end(override.body);
      return;
    }
    if (req.headers.authorization !== `Bearer ${standin.token}`) {
      res.writeHead(401, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: '管理员口令不对 <b>401</b>' }));
      return;
    }
    const [status, reply] = answer(route, req.method ?? '', body);
    res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(reply));
  };

  const server = createServer((req, res) => {
    handle(req, res).catch((err: unknown) => {
      if (res.headersSent) res.destroy();
      else res.writeHead(500).end(String(err));
    });
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;

  const standin: AdminStandin = {
    url: `http://127.0.0.1:${port}`,
    token,
    data,
    requests,
    answerNext(route, status, body) {
      overrides.set(route, { status, body });
    },
    hold(route) {
      let release!: () => void;
      holds.set(route, new Promise<void>((done) => (release = done)));
      return () => release();
    },
    close: () =>
      new Promise<void>((done, fail) => {
        server.closeAllConnections();
        server.close((err) => (err ? fail(err) : done()));
      }),
  };
  return standin;
}
