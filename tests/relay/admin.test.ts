// The admin API of the real relay against a stand-in model provider: the token and its
// slow-down, the configuration's checks, what state shows, the test call and the model list,
// saved values against the settings across restarts, and the provider key in no answer and no
// log line.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { sharedPostgres } from '../support/postgres';
import { onPostgres, startRelay, type RelayHandle } from '../support/relay';
import { ModelStandin } from '../support/model-standin';
import { Client, newKey, sign, type Key } from './client';

const token = 'admin-token-for-tests-0123456789';
const secret = 'test-server-secret-0123456789abcdef';
const envKey = 'sk-env-key-0123456789-ENVK';
const newKeyText = 'sk-saved-key-9876543210-NEWK';
const keys = [envKey, newKeyText];

interface Answer {
  status: number;
  body: Record<string, any>;
  headers: Headers;
}

// Every answer any test got, to look for the keys in at the end.
const seen: string[] = [];

async function admin(
  relay: RelayHandle,
  path: string,
  opts: { method?: string; body?: unknown; auth?: string | null; from?: string } = {},
): Promise<Answer> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  const auth = opts.auth === undefined ? `Bearer ${token}` : opts.auth;
  if (auth !== null) headers.Authorization = auth;
  // The relay believes X-Forwarded-For from loopback, so each test can be its own address.
  headers['X-Forwarded-For'] = opts.from ?? '192.0.2.1';
  const res = await fetch(`${relay.httpUrl}/api/admin/${path}`, {
    method: opts.method ?? 'GET',
    headers,
    body: opts.body === undefined ? undefined : typeof opts.body === 'string' ? opts.body : JSON.stringify(opts.body),
    signal: AbortSignal.timeout(30_000),
  });
  const text = await res.text();
  seen.push(text, JSON.stringify([...res.headers]));
  let body: Record<string, any> = {};
  try {
    body = JSON.parse(text);
  } catch {
    body = { unparsed: text };
  }
  return { status: res.status, body, headers: res.headers };
}

function relayEnv(base: string, extra: Record<string, string> = {}) {
  return {
    ADMIN_TOKEN: token,
    PAIRLOOM_SECRET: secret,
    PAIRLOOM_MODEL_BASE: base,
    PAIRLOOM_MODEL: 'standin/model-1',
    PAIRLOOM_MODEL_KEY: envKey,
    PAIRLOOM_PER_USER: '7',
    PAIRLOOM_PER_DAY: '70',
    PAIRLOOM_MAX_TOKENS: '700',
    ...extra,
  };
}

let calls = 0;

async function agentCall(relay: RelayHandle, key: Key): Promise<number> {
  const url = `${relay.httpUrl}/api/agent`;
  // Each call its own event: a repeated one would be refused as replayed.
  const scan = `## demo ${++calls}`;
  const event = sign(key, 27235, JSON.stringify({ task: 'project', scan }), [['u', url]]);
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(event),
  });
  seen.push(await res.text());
  return res.status;
}

describe('admin API', () => {
  let standin: ModelStandin;
  let relay: RelayHandle;
  let shut: RelayHandle;

  beforeAll(async () => {
    standin = await ModelStandin.start();
    [relay, shut] = await Promise.all([
      startRelay({ env: relayEnv(standin.base) }),
      startRelay({ env: { ...relayEnv(standin.base), ADMIN_TOKEN: '' } }),
    ]);
  });

  afterAll(async () => {
    await Promise.all([relay, shut].map((r) => r?.stop()));
    await standin?.stop();
  });

  it('stays shut without ADMIN_TOKEN, whatever is sent', async () => {
    for (const [method, path] of [['GET', 'state'], ['PUT', 'config'], ['POST', 'test'], ['GET', 'models']]) {
      for (const auth of [`Bearer ${token}`, 'Bearer ', null]) {
        const got = await admin(shut, path, { method, auth, body: method === 'PUT' ? {} : undefined });
        expect(got.status, `${method} ${path} ${auth}`).toBe(503);
        expect(got.body.error).toBe('后台没有开启：服务器没有设置 ADMIN_TOKEN。');
      }
    }
  });

  it('refuses a missing or wrong token with 401 and a text, and answers no other origin', async () => {
    const cases: [string | null, string][] = [
      [null, '需要管理员口令。'],
      ['Bearer wrong', '管理员口令不对。'],
      [`Bearer ${token.slice(0, -1)}`, '管理员口令不对。'],
      [`Bearer ${token}x`, '管理员口令不对。'],
      [`Basic ${token}`, '管理员口令不对。'],
      [token, '管理员口令不对。'],
    ];
    for (const [i, [auth, error]] of cases.entries()) {
      const got = await admin(relay, 'state', { auth, from: `198.51.100.${i + 1}` });
      expect(got.status, String(auth)).toBe(401);
      expect(got.body).toEqual({ error });
      expect(got.headers.get('access-control-allow-origin')).toBeNull();
    }
    const ok = await admin(relay, 'state', { from: '198.51.100.200' });
    expect(ok.status).toBe(200);
    expect(ok.headers.get('access-control-allow-origin')).toBeNull();
    expect(ok.headers.get('cache-control')).toBe('no-store');
    expect(ok.headers.get('content-security-policy')).toContain("default-src 'self'");
    // A preflight from another site gets nothing that would let its page send the token.
    const preflight = await fetch(`${relay.httpUrl}/api/admin/state`, {
      method: 'OPTIONS',
      headers: { Origin: 'https://evil.example', 'Access-Control-Request-Method': 'GET' },
    });
    expect(preflight.headers.get('access-control-allow-origin')).toBeNull();
    expect(preflight.headers.get('access-control-allow-headers')).toBeNull();
  });

  it('slows down one address that keeps guessing, and only that one', async () => {
    const guesser = '203.0.113.7';
    for (let i = 0; i < 5; i++) {
      expect((await admin(relay, 'state', { auth: `Bearer guess-${i}`, from: guesser })).status).toBe(401);
    }
    const locked = await admin(relay, 'state', { auth: 'Bearer guess-5', from: guesser });
    expect(locked.status).toBe(429);
    expect(locked.body.error).toMatch(/^口令错了太多次，请 \d+ 秒后再试。$/);
    expect(Number(locked.headers.get('retry-after'))).toBeGreaterThan(0);
    // While locked even the right token is not looked at from there; elsewhere it works.
    expect((await admin(relay, 'state', { from: guesser })).status).toBe(429);
    expect((await admin(relay, 'state', { from: '203.0.113.8' })).status).toBe(200);
  });

  it('refuses every bad field of a configuration and changes nothing', async () => {
    const before = (await admin(relay, 'state')).body.config;
    const form = { base: standin.base, key: '', model: 'm', perUser: '1', perDay: '2', maxTokens: '300' };
    const cases: [Record<string, unknown> | string, string][] = [
      ['not json', '请求的内容必须是一个 JSON 对象。'],
      [{ ...form, base: 'ftp://provider.example' }, '接口地址必须是以 http:// 或 https:// 开头的网址。'],
      [{ ...form, base: '' }, '接口地址必须是以 http:// 或 https:// 开头的网址。'],
      [{ ...form, key: 'sk bad' }, 'API Key 只能由英文字母、数字和符号组成（不含空格），最长 1024 个字符。'],
      [{ ...form, model: 'a\u0000b' }, '模型 ID 必须是一行文字，最长 256 个字符。'],
      [{ ...form, perUser: '10001' }, '「每人每天最多几次」必须是 0 到 10000 之间的整数。'],
      [{ ...form, perUser: '-1' }, '「每人每天最多几次」必须是 0 到 10000 之间的整数。'],
      [{ ...form, perDay: 1000001 }, '「全站每天最多几次」必须是 0 到 1000000 之间的整数。'],
      [{ ...form, perDay: 'many' }, '「全站每天最多几次」必须是 0 到 1000000 之间的整数。'],
      [{ ...form, maxTokens: '99' }, '「每次最多输出多少 tokens」必须是 100 到 8000 之间的整数。'],
      [{ ...form, maxTokens: 8001 }, '「每次最多输出多少 tokens」必须是 100 到 8000 之间的整数。'],
      [{ ...form, clearKey: 'yes' }, 'clearKey 必须是 true 或 false。'],
    ];
    for (const [body, error] of cases) {
      const got = await admin(relay, 'config', { method: 'PUT', body });
      expect(got.status, JSON.stringify(body)).toBe(400);
      expect(got.body).toEqual({ error });
    }
    const big = await admin(relay, 'config', { method: 'PUT', body: { ...form, model: 'x'.repeat(17 * 1024) } });
    expect(big.status).toBe(413);
    expect(big.body.error).toBe('请求太大了（最多 16 KB）。');
    expect((await admin(relay, 'config', { method: 'POST', body: form })).status).toBe(405);
    expect((await admin(relay, 'nothing')).status).toBe(404);
    expect((await admin(relay, 'state')).body.config).toEqual(before);
  });

  it('shows the relay counts, the usage and the heaviest users with their card names', async () => {
    const [named, nameless] = [newKey(), newKey()];
    const a = await Client.authed(relay.wsUrl, named);
    const b = await Client.authed(relay.wsUrl, nameless);
    // Twice for one identity counts once.
    (await Client.authed(relay.wsUrl, named)).ws.close();
    await a.publishAll([
      sign(named, 31000, '写 C++ 的', [['d', 'card'], ['name', '<b>小明</b>'], ['t', 'C++']]),
      sign(named, 4444, 'x', [['p', nameless.pk]]),
    ]);
    await b.publishAll([sign(nameless, 4444, 'y', [['p', named.pk]])]);
    a.ws.close();
    b.ws.close();
    standin.mode = { kind: 'answer', text: 'ok', usage: { prompt_tokens: 1200, completion_tokens: 34 } };
    expect(await agentCall(relay, named)).toBe(200);
    expect(await agentCall(relay, named)).toBe(200);
    expect(await agentCall(relay, nameless)).toBe(200);

    const { status, body } = await admin(relay, 'state');
    expect(status).toBe(200);
    expect(body.relay).toEqual({ users: 2, cards: 1, dms: 2 });
    expect(body.today).toEqual({ calls: 3, users: 2, tin: 3600, tout: 102 });
    const day = new Date().toISOString().slice(0, 10);
    expect(body.days).toEqual([{ day, calls: 3, users: 2, tin: 3600, tout: 102 }]);
    expect(body.top).toEqual([
      { name: '<b>小明</b>', pubkey: named.pk, calls: 2, tokens: 2468 },
      { name: '', pubkey: nameless.pk, calls: 1, tokens: 1234 },
    ]);
    expect(body.config).toEqual({
      base: standin.base,
      model: 'standin/model-1',
      perUser: 7,
      perDay: 70,
      maxTokens: 700,
      keySet: true,
      keyTail: 'ENVK',
      keyStored: true,
      keyProblem: '',
    });

    // A provider failure lands in lastError without the key it echoed.
    standin.mode = { kind: 'status', status: 401, body: JSON.stringify({ error: { message: `bad key ${envKey}` } }) };
    expect(await agentCall(relay, nameless)).toBe(502);
    const after = (await admin(relay, 'state')).body;
    expect(after.lastError.message).toBe('HTTP 401: bad key [key]');
    expect(after.lastError.at).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d UTC$/);
  });

  it('tests the saved configuration and reads the model list, never passing on the key', async () => {
    standin.mode = { kind: 'answer', text: '你好', usage: { prompt_tokens: 12, completion_tokens: 3 } };
    const asked = standin.requests.length;
    const test = await admin(relay, 'test', { method: 'POST' });
    expect(test.status, JSON.stringify(test.body)).toBe(200);
    expect(test.body).toEqual({ text: '你好', tin: 12, tout: 3 });
    const sent = standin.requests[asked];
    expect(sent.authorization).toBe(`Bearer ${envKey}`);
    expect(sent.body.model).toBe('standin/model-1');
    expect(sent.body.max_tokens).toBeLessThanOrEqual(200);

    standin.mode = { kind: 'status', status: 403, body: JSON.stringify({ error: { message: `key ${envKey} is banned` } }) };
    const refused = await admin(relay, 'test', { method: 'POST' });
    expect(refused.status).toBe(502);
    expect(refused.body.error).toBe('模型服务商返回了错误：HTTP 403: key [key] is banned');
    const listRefused = await admin(relay, 'models');
    expect(listRefused.status).toBe(502);
    expect(listRefused.body.error).toBe('模型服务商返回了错误：HTTP 403: key [key] is banned');

    standin.mode = { kind: 'answer', text: `echo ${envKey}` };
    expect((await admin(relay, 'test', { method: 'POST' })).body.text).toBe('echo [key]');

    standin.models = ['vendor/a', 'vendor/<b>'];
    const models = await admin(relay, 'models');
    expect(models.status).toBe(200);
    expect(models.body).toEqual({ models: ['vendor/a', 'vendor/<b>'] });
    expect(standin.modelRequests.at(-1)!.authorization).toBe(`Bearer ${envKey}`);
  });

  it('keeps saved values over the settings across restarts, keeps or replaces or deletes the key', async () => {
    const form = { base: `${standin.base}/`, key: '', model: 'standin/model-2', perUser: '3', perDay: '30', maxTokens: '1000' };
    const saved = await admin(relay, 'config', { method: 'PUT', body: form });
    expect(saved.status, JSON.stringify(saved.body)).toBe(200);
    expect(saved.body.config).toEqual({
      base: `${standin.base}/`,
      model: 'standin/model-2',
      perUser: 3,
      perDay: 30,
      maxTokens: 1000,
      keySet: true,
      keyTail: 'ENVK',
      keyStored: true,
      keyProblem: '',
    });
    // The state answer is complete after a save, as after a load.
    expect(Object.keys(saved.body).sort()).toEqual(['config', 'days', 'lastError', 'relay', 'today', 'top']);

    await relay.restart();
    expect((await admin(relay, 'state')).body.config).toEqual(saved.body.config);
    const status = await (await fetch(`${relay.httpUrl}/api/status`)).json();
    expect(status).toEqual({ agent: true, perUser: 3 });

    const replaced = await admin(relay, 'config', { method: 'PUT', body: { ...form, key: newKeyText } });
    expect(replaced.body.config.keyTail).toBe('NEWK');
    standin.mode = { kind: 'answer', text: 'ok' };
    const asked = standin.requests.length;
    expect((await admin(relay, 'test', { method: 'POST' })).status).toBe(200);
    expect(standin.requests[asked].authorization).toBe(`Bearer ${newKeyText}`);
    expect(standin.requests[asked].path).toBe('/v1/chat/completions');

    const cleared = await admin(relay, 'config', { method: 'PUT', body: { ...form, key: newKeyText, clearKey: true } });
    expect(cleared.status).toBe(200);
    expect(cleared.body.config).toMatchObject({ keySet: false, keyTail: '' });
    const noKey = await admin(relay, 'test', { method: 'POST' });
    expect(noKey.status).toBe(400);
    expect(noKey.body.error).toBe('还没有设置 API Key。');
    // The key in the settings does not come back: a deletion is stored too.
    await relay.restart();
    expect((await admin(relay, 'state')).body.config).toMatchObject({ keySet: false, model: 'standin/model-2' });
    expect(await (await fetch(`${relay.httpUrl}/api/status`)).json()).toEqual({ agent: false, perUser: 3 });
  });

  it('never lets a key out in an answer or a log line', () => {
    const logs = relay.stderr() + shut.stderr();
    for (const key of keys) {
      for (const text of seen) expect(text).not.toContain(key);
      expect(logs).not.toContain(key);
      // Not its front either: only the last four characters may ever show.
      for (const text of seen) expect(text).not.toContain(key.slice(0, -4));
    }
    expect(seen.length).toBeGreaterThan(50);
  });
});

describe('admin API guarding the key', () => {
  let standin: ModelStandin;
  let guarded: RelayHandle;
  let rotated: RelayHandle;
  // A database of the test's own: the relay that made it is stopped and another opens it.
  let dir: string | undefined;
  let dbPath: string;

  beforeAll(async () => {
    standin = await ModelStandin.start();
    if (onPostgres()) {
      dbPath = await (await sharedPostgres()).newDatabase();
    } else {
      dir = mkdtempSync(join(tmpdir(), 'pairloom-admin-'));
      dbPath = join(dir, 'relay.db');
    }
    [guarded, rotated] = await Promise.all([
      startRelay({ env: relayEnv('https://provider.example/v1', { PAIRLOOM_MODEL_PRIVATE: '0' }) }),
      startRelay({ dbPath, env: relayEnv(standin.base) }),
    ]);
  });

  afterAll(async () => {
    await Promise.all([guarded, rotated].map((r) => r?.stop()));
    await standin?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('refuses a base on a loopback, link-local or private address, and a new base without the key', async () => {
    const form = { base: 'https://provider.example/v1', key: '', model: 'm', perUser: '5', perDay: '50', maxTokens: '500' };
    const refusedHosts: [string, string][] = [
      ['http://169.254.169.254/latest/meta-data', '169.254.169.254'],
      ['http://127.0.0.1:8080/v1', '127.0.0.1'],
      ['http://127.1/v1', '127.1'],
      ['http://[::1]:8080/v1', '::1'],
      ['http://localhost:8080/v1', 'localhost'],
      ['https://10.0.0.5/v1', '10.0.0.5'],
      ['https://192.168.1.10/v1', '192.168.1.10'],
      ['http://[fe80::1]/v1', 'fe80::1'],
    ];
    for (const [base, host] of refusedHosts) {
      // With a key too: the rule is about where any key may go.
      const got = await admin(guarded, 'config', { method: 'PUT', body: { ...form, base, key: newKeyText } });
      expect(got.status, base).toBe(400);
      expect(got.body.error).toBe(
        `接口地址 ${host} 是本机、链路本地或内网地址，Key 不能发往那里（服务器设置 PAIRLOOM_MODEL_PRIVATE=1 才允许）。`,
      );
    }
    const moved = await admin(guarded, 'config', { method: 'PUT', body: { ...form, base: 'https://elsewhere.example/v1' } });
    expect(moved.status).toBe(409);
    expect(moved.body.error).toBe('换了接口地址，请重新填写 API Key（原来的 Key 不会发往新地址），或者先删除 Key。');
    const state = (await admin(guarded, 'state')).body.config;
    expect(state).toMatchObject({ base: 'https://provider.example/v1', keyTail: 'ENVK', model: 'standin/model-1' });
    // The same base (a trailing slash is the same address) keeps the key.
    expect((await admin(guarded, 'config', { method: 'PUT', body: { ...form, base: 'https://provider.example/v1/' } })).status).toBe(200);
    // A new base with a new key, or with the key cleared, is saved.
    const withKey = await admin(guarded, 'config', { method: 'PUT', body: { ...form, base: 'https://elsewhere.example/v1', key: newKeyText } });
    expect(withKey.status).toBe(200);
    expect(withKey.body.config).toMatchObject({ base: 'https://elsewhere.example/v1', keyTail: 'NEWK' });
    const cleared = await admin(guarded, 'config', { method: 'PUT', body: { ...form, base: 'https://third.example/v1', clearKey: true } });
    expect(cleared.status).toBe(200);
    expect(cleared.body.config).toMatchObject({ base: 'https://third.example/v1', keySet: false });
  });

  it('says that a stored key cannot be opened, and why, instead of showing none', async () => {
    await rotated.stop();
    rotated = await startRelay({ dbPath, env: relayEnv(standin.base, { PAIRLOOM_SECRET: 'another-secret-0123456789abcdef', PAIRLOOM_MODEL_KEY: '' }) });
    const { config } = (await admin(rotated, 'state')).body;
    expect(config).toMatchObject({ keySet: false, keyTail: '', keyStored: true });
    expect(config.keyProblem).toBe(
      '数据库里存着一个 Key，但用现在的 PAIRLOOM_SECRET 打不开（多半是这个设置换过了）。改回原来的 PAIRLOOM_SECRET 后重启，或者重新填写 Key。',
    );
    expect(await (await fetch(`${rotated.httpUrl}/api/status`)).json()).toEqual({ agent: false, perUser: 7 });
  });

  it('counts wrong tokens per peer too, so rotating forwarded addresses does not escape the slow-down', async () => {
    let status = 0;
    // A local process names a new address with every guess.
    for (let i = 0; i < 40 && status !== 429; i++) {
      status = (await admin(rotated, 'state', { auth: `Bearer guess-${i}`, from: `198.18.${i}.1` })).status;
    }
    expect(status).toBe(429);
    const locked = await admin(rotated, 'state', { from: '198.18.200.1' });
    expect(locked.status).toBe(429);
    expect(locked.body.error).toMatch(/^口令错了太多次，请 \d+ 秒后再试。$/);
  });
});
