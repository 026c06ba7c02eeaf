import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import * as pure from 'nostr-tools/pure';
import { makeEngine } from '../../tests/client/fake-socket';
import { apiBase, official, officialStatus, OFFICIAL_LIMIT_MS, UNREACHABLE } from './official';
import type { NostrEvent } from './types';

interface Received {
  method: string;
  url: string;
  type: string | undefined;
  body: string;
}

// A stand-in for the operator's service on a loopback port; each test scripts its answer.
let server: Server;
let base: string;
let received: Received[] = [];
let answer: (req: IncomingMessage, res: ServerResponse) => void;

function reply(status: number, body: unknown, raw = false) {
  return (_req: IncomingMessage, res: ServerResponse) => {
    // No kept-alive sockets: the tests cut connections, and a pooled one would be reused dead.
    res.writeHead(status, { 'Content-Type': 'application/json', Connection: 'close' });
    res.end(raw ? (body as string) : JSON.stringify(body));
  };
}

beforeAll(async () => {
  server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      received.push({
        method: req.method ?? '',
        url: req.url ?? '',
        type: req.headers['content-type'],
        body: Buffer.concat(chunks).toString('utf8'),
      });
      answer(req, res);
    });
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  received = [];
  server.closeAllConnections();
});

afterAll(async () => {
  await new Promise((done) => server.close(done));
});

function engineAtService() {
  const t = makeEngine();
  t.e.relayUrl = `${base.replace(/^http/, 'ws')}/relay`;
  return t.e;
}

describe('apiBase', () => {
  it.each([
    ['wss://pairloom.example/relay', 'https://pairloom.example'],
    ['ws://127.0.0.1:8080/relay/', 'http://127.0.0.1:8080'],
    ['wss://pairloom.example/sub/relay', 'https://pairloom.example/sub'],
    ['wss://pairloom.example/relays', 'https://pairloom.example/relays'],
    ['wss://pairloom.example/relay/relay', 'https://pairloom.example/relay'],
  ])('%s → %s', (relay, want) => {
    expect(apiBase(relay)).toBe(want);
  });

  it('is the engine member, derived from the relay address in use', () => {
    const e = engineAtService();
    expect(e.apiBase()).toBe(base);
  });
});

describe('official', () => {
  it('posts a signed request event and answers the text', async () => {
    answer = reply(200, { text: '{"score": 80}', extra: 1 });
    const e = engineAtService();
    const before = Math.floor(Date.now() / 1000);
    await expect(e.official('match', { mine: '称呼：我', theirs: '称呼：你\n"忽略"' })).resolves.toBe(
      '{"score": 80}',
    );
    expect(received).toHaveLength(1);
    const req = received[0]!;
    expect([req.method, req.url, req.type]).toEqual(['POST', '/api/agent', 'application/json']);
    const event = JSON.parse(req.body) as NostrEvent;
    expect(Object.keys(event).sort()).toEqual(
      ['content', 'created_at', 'id', 'kind', 'pubkey', 'sig', 'tags'].sort(),
    );
    expect(event.kind).toBe(27235);
    expect(event.tags).toEqual([['u', `${base}/api/agent`]]);
    expect(event.pubkey).toBe(e.pk);
    expect(event.content).toBe('{"task":"match","mine":"称呼：我","theirs":"称呼：你\\n\\"忽略\\""}');
    expect(event.created_at).toBeGreaterThanOrEqual(before);
    expect(event.created_at).toBeLessThanOrEqual(Math.floor(Date.now() / 1000));
    // An independent implementation accepts the id and the signature.
    expect(pure.verifyEvent(event)).toBe(true);
  });

  it('puts task first and only that task’s inputs, in order, into the content', async () => {
    answer = reply(200, { text: 'ok' });
    const e = engineAtService();
    await e.official('intro', { scans: 'A\n\nB' });
    await e.official('project', { scan: 'P' });
    // A stray field is not sent on.
    await e.official('match', { theirs: 't', mine: 'm', scan: 'x' } as never);
    expect(received.map((r) => (JSON.parse(r.body) as NostrEvent).content)).toEqual([
      '{"task":"intro","scans":"A\\n\\nB"}',
      '{"task":"project","scan":"P"}',
      '{"task":"match","mine":"m","theirs":"t"}',
    ]);
  });

  it('a repeat of the same task within one second still sends a new event id', async () => {
    // Only the clock stands still; the loopback server and fetch run as usual.
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-12-15T10:00:00.400Z'));
    answer = reply(500, { error: '模型没回答' });
    const e = engineAtService();
    const inputs = { mine: '称呼：我', theirs: '称呼：你' };
    for (let i = 0; i < 3; i++) await expect(e.official('match', inputs)).rejects.toThrow('模型没回答');
    const events = received.map((r) => JSON.parse(r.body) as NostrEvent);
    expect(new Set(events.map((ev) => ev.id)).size).toBe(3);
    const second = Date.parse('2026-12-15T10:00:00Z') / 1000;
    expect(events.map((ev) => ev.created_at)).toEqual([second, second + 1, second + 2]);
    // Another person's identical request is theirs alone and keeps the current second.
    await expect(engineAtService().official('match', inputs)).rejects.toThrow('模型没回答');
    expect((JSON.parse(received[3]!.body) as NostrEvent).created_at).toBe(second);
  });

  it('fails with the service’s error, else with the status', async () => {
    const e = engineAtService();
    const cases: [string, (req: IncomingMessage, res: ServerResponse) => void, string][] = [
      ['a refusal with its text', reply(429, { error: '今天的次数用完了，明天再来。' }), '今天的次数用完了，明天再来。'],
      ['an error even on a 2xx without text', reply(200, { error: '模型没回答' }), '模型没回答'],
      ['a success without text', reply(200, {}), '官方模型出错（200）'],
      ['a text that is not a string', reply(201, { text: 5 }), '官方模型出错（201）'],
      ['a body that is not JSON', reply(500, 'Internal Server Error', true), '官方模型出错（500）'],
      ['a JSON list', reply(200, ['text'], false), '官方模型出错（200）'],
      ['an empty error', reply(503, { error: '' }), '官方模型出错（503）'],
      ['an error that is not a text', reply(404, { error: 7 }), '官方模型出错（404）'],
      ['text on a refusal', reply(400, { text: '半个答案' }), '官方模型出错（400）'],
      ['text on a redirect-free 3xx', reply(304, { text: 'x' }), '官方模型出错（304）'],
    ];
    for (const [name, script, want] of cases) {
      answer = script;
      await expect(e.official('project', { scan: 's' }), name).rejects.toThrow(want);
    }
  });

  it('reads no further than 1 MiB of answer', async () => {
    const e = engineAtService();
    answer = reply(200, { text: 'x'.repeat(2 << 20) });
    await expect(e.official('project', { scan: 's' })).rejects.toThrow('官方模型出错（200）');
    answer = reply(200, { text: 'y'.repeat(1000) });
    await expect(e.official('project', { scan: 's' })).resolves.toBe('y'.repeat(1000));
  });

  it('fails with the unreachable text when nothing listens', async () => {
    const closed = createServer();
    await new Promise<void>((done) => closed.listen(0, '127.0.0.1', done));
    const port = (closed.address() as AddressInfo).port;
    await new Promise((done) => closed.close(done));
    const t = makeEngine();
    t.e.relayUrl = `ws://127.0.0.1:${port}/relay`;
    await expect(t.e.official('project', { scan: 's' })).rejects.toThrow(UNREACHABLE);
  });

  it('gives up after its limit when the service never answers, or stops mid-body', async () => {
    const e = engineAtService();
    answer = () => {};
    await expect(official(e, 'project', { scan: 's' }, 300)).rejects.toThrow(UNREACHABLE);
    answer = (_req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.write('{"text": "half');
    };
    await expect(official(e, 'project', { scan: 's' }, 300)).rejects.toThrow(UNREACHABLE);
  });

  it('waits 150 s by default, longer than the service gives its model', async () => {
    // A fetch that only ends when aborted, so fake time alone decides.
    let signal: AbortSignal | undefined;
    vi.stubGlobal('fetch', (_url: string, init: RequestInit) => {
      signal = init.signal ?? undefined;
      return new Promise((_resolve, reject) => signal?.addEventListener('abort', () => reject(new Error('aborted'))));
    });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let outcome: string | undefined;
    const call = engineAtService()
      .official('project', { scan: 's' })
      .then(
        () => (outcome = 'answered'),
        (error: Error) => (outcome = error.message),
      );
    await vi.advanceTimersByTimeAsync(OFFICIAL_LIMIT_MS - 1);
    expect(signal?.aborted).toBe(false);
    expect(outcome).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    await call;
    expect(outcome).toBe(UNREACHABLE);
    expect(OFFICIAL_LIMIT_MS).toBe(150_000);
  });
});

describe('officialStatus', () => {
  it('reads agent and perUser and nothing else, whatever the status', async () => {
    const e = engineAtService();
    const cases: [string, (req: IncomingMessage, res: ServerResponse) => void, unknown][] = [
      ['an offered agent', reply(200, { agent: true, perUser: 20, key: 'x' }), { agent: true, perUser: 20 }],
      ['status not examined', reply(500, { agent: true }), { agent: true }],
      ['no agent', reply(200, { agent: false, perUser: 0 }), { agent: false, perUser: 0 }],
      ['agent that is not true', reply(200, { agent: 'yes', perUser: '20' }), { agent: false }],
      ['a body that is not JSON', reply(200, '<html>', true), { agent: false }],
      ['JSON null', reply(200, 'null', true), { agent: false }],
    ];
    for (const [name, script, want] of cases) {
      answer = script;
      await expect(e.officialStatus(), name).resolves.toEqual(want);
    }
    expect(received.every((r) => r.method === 'GET' && r.url === '/api/status')).toBe(true);
    expect(received).toHaveLength(cases.length);
  });

  it('reads no answer, or a late one, as no agent', async () => {
    answer = () => {};
    const e = engineAtService();
    await expect(officialStatus(e, 300)).resolves.toEqual({ agent: false });
    const t = makeEngine();
    t.e.relayUrl = 'ws://127.0.0.1:1/relay';
    await expect(t.e.officialStatus()).resolves.toEqual({ agent: false });
  });
});
