// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountUi } from '../ui/shell';
import { ClientEngine } from '../client/engine';
import {
  AGENT_DEFAULT,
  browserRelay,
  browserSite,
  DESKTOP_ONLY,
  inviteFromHash,
  profileName,
  startClient,
  type Bridge,
  type StartPage,
} from './start';
import type { DmChecker } from '../client/dm-checkers';
import { generateSecretKey, publicKeyOf, toHex } from '../client/nostr';
import type { UiOptions } from '../client/types';

vi.mock('../ui/shell', () => ({ mountUi: vi.fn() }));

describe('profileName', () => {
  it.each([
    [null, null, 'default'],
    ['', '', 'default'],
    [null, 'alice', 'alice'],
    ['work', 'alice', 'work'],
    ['', 'alice', 'alice'],
    ['my profile!', null, 'myprofile'],
    ['a_b-C9.x/y', null, 'a_b-C9xy'],
    ['工作', 'alice', 'default'],
    [null, '工作', 'default'],
    ['x'.repeat(30), null, 'x'.repeat(24)],
  ])('launch %j, p %j → %s', (launch, p, expected) => {
    expect(profileName(launch, p)).toBe(expected);
  });
});

describe('inviteFromHash', () => {
  it.each([
    ['', undefined],
    ['#', undefined],
    ['#add=npub1abc', 'npub1abc'],
    ['#add=npub1abc&x=1', 'npub1abc'],
    ['#x=1&add=npub1abc', 'npub1abc'],
    ['#x=1&add=npub1abc&y=2', 'npub1abc'],
    ['#xadd=npub1abc', undefined],
    ['#add=', undefined],
    ['#add=%E4%BD%A0%20x', '你 x'],
    ['#add=%E4%ZZ', '%E4%ZZ'],
    ['#add=100%', '100%'],
  ])('%j → %j', (hash, expected) => {
    expect(inviteFromHash(hash)).toBe(expected);
  });
});

describe('browser addresses', () => {
  it.each([
    ['https://site.example/app?p=a#add=x', 'wss://site.example/relay', 'https://site.example/app'],
    ['http://127.0.0.1:8080/app', 'ws://127.0.0.1:8080/relay', 'http://127.0.0.1:8080/app'],
    ['https://site.example:8443/', 'wss://site.example:8443/relay', 'https://site.example:8443/'],
  ])('%s', (href, relay, site) => {
    const url = new URL(href);
    expect(browserRelay(url)).toBe(relay);
    expect(browserSite(url)).toBe(site);
  });
});

describe('startClient', () => {
  let connect: ReturnType<typeof vi.spyOn>;

  beforeEach(() => {
    localStorage.clear();
    document.title = 'Pairloom';
    document.body.replaceChildren(Object.assign(document.createElement('div'), { id: 'app' }));
    vi.mocked(mountUi).mockReset();
    connect = vi.spyOn(ClientEngine.prototype, 'connect').mockImplementation(() => {});
  });

  afterEach(() => {
    connect.mockRestore();
  });

  function page(href: string, bridge?: Bridge): StartPage & { global: Record<string, unknown> } {
    return { bridge, location: new URL(href), document, storage: localStorage, global: {} };
  }

  function uiOptions(): UiOptions {
    expect(mountUi).toHaveBeenCalledTimes(1);
    const [root, , options] = vi.mocked(mountUi).mock.calls[0]!;
    expect(root).toBe(document.getElementById('app'));
    return options;
  }

  it('in a browser: profile from "p", relay beside the page, invite, title, handle, connect', async () => {
    const p = page('https://site.example:8443/app?p=alice#add=npub1abc');
    const engine = await startClient(p);
    const options = uiOptions();
    expect(options).toMatchObject({
      desktop: false,
      profile: 'alice',
      relayDefault: 'wss://site.example:8443/relay',
      site: 'https://site.example:8443/app',
      add: 'npub1abc',
      agentDefault: AGENT_DEFAULT,
    });
    await expect(options.invoke('agent_run', {})).rejects.toThrow(DESKTOP_ONLY);
    expect(engine.relayUrl).toBe('wss://site.example:8443/relay');
    expect(document.title).toBe('Pairloom · alice');
    expect(p.global.plm).toBe(engine);
    expect(vi.mocked(mountUi).mock.calls[0]![1]).toBe(engine);
    expect(connect).toHaveBeenCalledTimes(1);
    engine.create('x');
    expect(JSON.parse(localStorage.getItem('plm:alice')!).name).toBe('x');
  });

  // The page takes a worker's answer without deriving the key again: a stand-in value shows
  // which one the engine holds.
  const FROM_WORKER = 'ab'.repeat(32);
  /** A worker stand-in that answers public-key requests with `answer` and notes each key asked. */
  const keyWorker = (asked: string[], answer: (key: Uint8Array) => Promise<string>): DmChecker => ({
    mode: 'workers',
    submit: () => {},
    publicKey: (key) => {
      asked.push(toHex(key));
      return answer(key);
    },
  });
  it.each([
    ['a worker derives the public key', true],
    ['the worker fails: the page derives it', false],
  ])('%s', async (_name, works) => {
    const sk = generateSecretKey();
    localStorage.setItem('plm:default', JSON.stringify({ sk: toHex(sk), name: 'k' }));
    const asked: string[] = [];
    const checker = keyWorker(asked, () =>
      works ? Promise.resolve(FROM_WORKER) : Promise.reject(new Error('gone')),
    );
    const engine = await startClient({ ...page('http://127.0.0.1:8080/app'), checker });
    expect(asked).toEqual([toHex(sk)]);
    expect(engine.pk).toBe(works ? FROM_WORKER : publicKeyOf(sk));
  });

  it('a reload takes the public key kept from the last start; a key changed since is derived anew', async () => {
    const keys = [generateSecretKey(), generateSecretKey()];
    const asked: string[] = [];
    const checker = keyWorker(asked, (key) =>
      Promise.resolve(toHex(key) === toHex(keys[0]!) ? FROM_WORKER : publicKeyOf(key)),
    );
    const p = { ...page('http://127.0.0.1:8080/app'), checker };
    const store = (sk: Uint8Array) =>
      localStorage.setItem('plm:default', JSON.stringify({ sk: toHex(sk), name: 'k' }));
    store(keys[0]!);
    await startClient(p);
    expect((await startClient(p)).pk).toBe(FROM_WORKER);
    expect(asked).toEqual([toHex(keys[0]!)]);
    store(keys[1]!);
    expect((await startClient(p)).pk).toBe(publicKeyOf(keys[1]!));
    expect(asked).toEqual([toHex(keys[0]!), toHex(keys[1]!)]);
    // A kept key that is not a key at all is derived again too.
    const kept = JSON.parse(localStorage.getItem('plm:default:pk')!);
    localStorage.setItem('plm:default:pk', JSON.stringify({ ...kept, pk: 'zz' }));
    await startClient(p);
    expect(asked).toHaveLength(3);
  });

  it.each([
    ['no stored history: the workers start with the page', false, 1],
    ['a stored history: they wait for work, off the start-up', true, 0],
  ])('%s', async (_name, stored, begun) => {
    if (stored) localStorage.setItem('plm:default:history', JSON.stringify({ ids: [] }));
    const begin = vi.fn();
    const checker: DmChecker = { mode: 'page', submit: () => {}, begin };
    await startClient({ ...page('http://127.0.0.1:8080/app'), checker });
    expect(begin).toHaveBeenCalledTimes(begun);
  });

  it('in a browser: the stored relay wins over the default, and no invite means no add', async () => {
    localStorage.setItem('plm:default', JSON.stringify({ relay: 'wss://stored.example/relay' }));
    const engine = await startClient(page('http://127.0.0.1:8080/app'));
    const options = uiOptions();
    expect(engine.relayUrl).toBe('wss://stored.example/relay');
    expect(options.relayDefault).toBe('ws://127.0.0.1:8080/relay');
    expect('add' in options).toBe(false);
    expect(options.profile).toBe('default');
    expect(document.title).toBe('Pairloom');
  });

  it('on the desktop: launch profile and relay win, the stored relay stays stored', async () => {
    const stored = JSON.stringify({ relay: 'wss://stored.example/relay', name: 'w' });
    localStorage.setItem('plm:work', stored);
    const invoke = vi.fn(async (cmd: string) =>
      cmd === 'launch_args' ? { profile: 'work', relay: 'ws://127.0.0.1:9999/relay' } : { cmd },
    );
    const engine = await startClient(page('pairloom://app/app.html?p=alice', { invoke }));
    const options = uiOptions();
    expect(options).toMatchObject({
      desktop: true,
      profile: 'work',
      relayDefault: 'wss://pairloom.example/relay',
      site: 'https://pairloom.example/app',
    });
    expect(engine.relayUrl).toBe('ws://127.0.0.1:9999/relay');
    expect(engine.state.relay).toBe('wss://stored.example/relay');
    engine.save();
    expect(JSON.parse(localStorage.getItem('plm:work')!).relay).toBe('wss://stored.example/relay');
    expect(await options.invoke('scan_project', { path: '/p' })).toEqual({ cmd: 'scan_project' });
    expect(invoke).toHaveBeenLastCalledWith('scan_project', { path: '/p' });
    expect(document.title).toBe('Pairloom · work');
  });

  it.each([
    ['a failing launch_args', () => Promise.reject(new Error('boom'))],
    ['an empty answer', () => Promise.resolve(null)],
    ['empty texts', () => Promise.resolve({ profile: '', relay: '' })],
  ])('on the desktop: %s falls back to the page address and the defaults', async (_name, answer) => {
    const engine = await startClient(page('pairloom://app/app.html?p=alice', { invoke: vi.fn(answer) }));
    expect(uiOptions().profile).toBe('alice');
    expect(engine.relayUrl).toBe('wss://pairloom.example/relay');
  });
});
