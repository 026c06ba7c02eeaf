import { afterEach, describe, expect, it, vi } from 'vitest';
import { ClientEngine, BAD_KEY } from './engine';
import { fromHex, generateSecretKey, nsecEncode, npubEncode, publicKeyOf, toHex } from './nostr';
import type { ProfileStore } from './types';

/** A store over one shared map, as local storage is for every profile of a device. */
function memoryStore(data: Map<string, string>, key: string): ProfileStore & { writes: number } {
  return {
    writes: 0,
    get() {
      const text = data.get(key);
      return text === undefined ? null : JSON.parse(text);
    },
    set(value) {
      this.writes++;
      data.set(key, JSON.stringify(value));
    },
  };
}

function engineWith(stored: unknown, onChange = vi.fn()) {
  const data = new Map<string, string>();
  if (stored !== undefined) data.set('plm:t', JSON.stringify(stored));
  const store = memoryStore(data, 'plm:t');
  const engine = new ClientEngine({ store, relay: 'ws://127.0.0.1:1/relay', onChange });
  const calls: string[] = [];
  vi.spyOn(engine, 'connect').mockImplementation(() => void calls.push('connect'));
  vi.spyOn(engine, 'close').mockImplementation(() => void calls.push('close'));
  const saved = () => JSON.parse(data.get('plm:t') ?? 'null');
  return { engine, store, onChange, calls, saved };
}

const MAPS = ['peers', 'ignored', 'blocked', 'reports', 'groups', 'read'] as const;

afterEach(() => {
  vi.useRealTimers();
});

describe('engine construction', () => {
  it.each([
    ['nothing stored', undefined],
    ['null stored', null],
    ['a list stored', [1, 2]],
    ['a text stored', 'x'],
    ['maps of the wrong type', { peers: [], ignored: 'x', skills: 'go', projects: {} }],
  ])('%s: starts empty, with every map and list, offline and not ready', (_name, stored) => {
    const { engine, store } = engineWith(stored);
    for (const k of MAPS) expect(engine.state[k]).toEqual({});
    expect(engine.state.skills).toEqual([]);
    expect(engine.state.projects).toEqual([]);
    expect(engine.ready).toBe(false);
    expect([engine.status, engine.session.ws, engine.session.queryCount]).toEqual(['offline', null, 0]);
    expect([engine.msgs.size, engine.seen.size, engine.session.pending.size, engine.session.subs.size]).toEqual([0, 0, 0, 0]);
    expect(store.writes).toBe(0);
  });

  it('keeps what is stored and fills only what is missing', () => {
    const sk = toHex(generateSecretKey());
    const { engine } = engineWith({ sk, name: 'n', relay: 'wss://r/relay', peers: { a: { name: 'x' } } });
    expect(engine.ready).toBe(true);
    expect(engine.state.peers).toEqual({ a: { name: 'x' } });
    expect(engine.state.relay).toBe('wss://r/relay');
    expect(engine.state.blocked).toEqual({});
    expect(engine.relayUrl).toBe('ws://127.0.0.1:1/relay');
  });

  it('drops read marks that are no time a clock could show', () => {
    const now = Date.now();
    const read = { a: now - 5, b: 1e300, c: 'x', d: now + 3_600_000, e: Infinity };
    expect(engineWith({ read }).engine.state.read).toEqual({ a: now - 5 });
  });

  it('is ready only with a non-empty key', () => {
    expect(engineWith({ sk: '' }).engine.ready).toBe(false);
    expect(engineWith({ name: 'x' }).engine.ready).toBe(false);
  });
});

describe('identity', () => {
  it('create keeps the settings, clamps the name, saves and does not connect', () => {
    const { engine, calls, saved, onChange } = engineWith({ relay: 'wss://mine/relay', agentCmd: 'x' });
    engine.create('  ' + '名'.repeat(45) + ' ');
    expect(engine.ready).toBe(true);
    expect(engine.state.sk).toMatch(/^[0-9a-f]{64}$/);
    expect(engine.pk).toBe(publicKeyOf(fromHex(engine.state.sk!)));
    expect(engine.npub).toBe(npubEncode(engine.pk));
    expect(engine.nsec).toBe(nsecEncode(fromHex(engine.state.sk!)));
    expect(saved()).toMatchObject({ sk: engine.state.sk, name: '名'.repeat(40), relay: 'wss://mine/relay', agentCmd: 'x' });
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(calls).toEqual([]);
  });

  it('setProfile clamps and normalises, and me() reads the card fields', () => {
    const { engine, saved } = engineWith({});
    expect(engine.me()).toEqual({ name: '', intro: '', skills: [] });
    engine.setProfile({ name: ' Ann ', intro: 'x'.repeat(2001), skills: ['go', 'go ', 7, 'ts'] });
    expect(engine.me()).toEqual({ name: 'Ann', intro: 'x'.repeat(2000), skills: ['go', 'ts'] });
    expect(saved()).toMatchObject(engine.me());
    engine.setProfile({ name: 5, intro: null, skills: 'go' });
    expect(engine.me()).toEqual({ name: '', intro: '', skills: [] });
  });

  it('two engines on two profiles keep two keys and two states', () => {
    const data = new Map<string, string>();
    const a = new ClientEngine({ store: memoryStore(data, 'plm:a'), relay: 'ws://x' });
    const b = new ClientEngine({ store: memoryStore(data, 'plm:b'), relay: 'ws://x' });
    a.create('A');
    b.create('B');
    expect(a.pk).not.toBe(b.pk);
    expect(JSON.parse(data.get('plm:a')!).name).toBe('A');
    expect(JSON.parse(data.get('plm:b')!).name).toBe('B');
    expect(new ClientEngine({ store: memoryStore(data, 'plm:a'), relay: 'ws://x' }).pk).toBe(a.pk);
  });
});

describe('importKey', () => {
  const sk = generateSecretKey();
  const nsec = nsecEncode(sk);
  const lastChar = nsec.at(-1)!;
  const mistyped = nsec.slice(0, -1) + (lastChar === 'q' ? 'p' : 'q');

  it.each([
    ['an npub', npubEncode(publicKeyOf(sk))],
    ['an upper-case nsec', nsec.toUpperCase()],
    ['an nsec with a mistyped last character', mistyped],
    ['a short nsec', nsec.slice(0, -2)],
    ['empty text', ''],
    ['an nsec of zero', nsecEncode(new Uint8Array(32))],
    ['an nsec past the curve order', nsecEncode(fromHex('f'.repeat(64)))],
  ])('refuses %s and changes nothing', (_name, text) => {
    const before = { sk: toHex(generateSecretKey()), name: 'me', intro: 'hi', peers: { p: { name: 'x' } } };
    const { engine, calls, store } = engineWith(before);
    const pk = engine.pk;
    const state = JSON.stringify(engine.state);
    let error: unknown;
    try {
      engine.importKey(text);
    } catch (e) {
      error = e;
    }
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe(BAD_KEY);
    if (text) expect((error as Error).message).not.toContain(text);
    expect(JSON.stringify(engine.state)).toBe(state);
    expect(engine.pk).toBe(pk);
    expect(calls).toEqual([]);
    expect(store.writes).toBe(0);
  });

  it('finds the nsec inside a sentence and replaces the identity, keeping name, relay and agent command', () => {
    const old = generateSecretKey();
    const { engine, calls, saved, onChange } = engineWith({
      sk: toHex(old),
      name: 'me',
      intro: 'old intro',
      skills: ['go'],
      projects: [{ path: '/p', name: 'p', include: true }],
      relay: 'wss://mine/relay',
      agentCmd: 'my-agent',
      agentSource: 'official',
      published: true,
      cardAt: 5,
      peers: { p: { name: 'x', inHello: true } },
      ignored: { i: true },
      blocked: { b: true },
      reports: { p: { score: 1 } },
      groups: { p: 'g' },
      read: { p: 9 },
    });
    expect(engine.pk).toBe(publicKeyOf(old));
    engine.ck(publicKeyOf(generateSecretKey()));
    engine.msgs.set('p', [{ id: 'e', mine: true, text: 't', ts: 1, ms: 1 }]);
    engine.seen.add('e');

    engine.importKey(`这是我的备份：${nsec}，别告诉别人`);

    const expected = {
      sk: toHex(sk),
      name: 'me',
      skills: [],
      projects: [],
      relay: 'wss://mine/relay',
      agentCmd: 'my-agent',
      peers: {},
      ignored: {},
      blocked: {},
      reports: {},
      groups: {},
      read: {},
    };
    expect(engine.state).toEqual(expected);
    expect(saved()).toEqual(expected);
    expect(engine.pk).toBe(publicKeyOf(sk));
    expect([engine.msgs.size, engine.seen.size]).toEqual([0, 0]);
    expect(calls).toEqual(['close', 'connect']);
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it('leaves absent settings absent and drops cached conversation keys', () => {
    const { engine } = engineWith({ sk: toHex(generateSecretKey()) });
    const peer = publicKeyOf(generateSecretKey());
    const before = engine.ck(peer);
    expect(engine.ck(peer)).toBe(before);
    engine.importKey(nsec);
    expect('relay' in engine.state || 'agentCmd' in engine.state).toBe(false);
    expect(engine.state.name).toBe('');
    const after = engine.ck(peer);
    expect(toHex(after)).not.toBe(toHex(before));
  });
});

describe('saving', () => {
  it('save writes the whole state and then notifies', () => {
    const order: string[] = [];
    const data = new Map<string, string>();
    const store = memoryStore(data, 'plm:t');
    const engine = new ClientEngine({
      store: { get: () => null, set: (v) => (order.push('set'), store.set(v)) },
      relay: 'ws://x',
      onChange: () => order.push('change'),
    });
    engine.state.name = 'n';
    engine.save();
    expect(order).toEqual(['set', 'change']);
    expect(JSON.parse(data.get('plm:t')!)).toMatchObject({ name: 'n', peers: {} });
  });

  it('changed writes once, 30 ms after the last of a burst', () => {
    vi.useFakeTimers();
    const { engine, store, onChange } = engineWith({});
    for (let i = 0; i < 5; i++) {
      engine.changed();
      vi.advanceTimersByTime(20);
    }
    expect(store.writes).toBe(0);
    vi.advanceTimersByTime(9);
    expect(store.writes).toBe(0);
    vi.advanceTimersByTime(1);
    expect(store.writes).toBe(1);
    expect(onChange).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(store.writes).toBe(1);
  });

  it('a direct save cancels a pending debounced one', () => {
    vi.useFakeTimers();
    const { engine, store } = engineWith({});
    engine.changed();
    engine.save();
    vi.advanceTimersByTime(100);
    expect(store.writes).toBe(1);
  });
});

describe('the own card taken back from the relay', () => {
  const found = { name: '阿青', intro: '写编译器', skills: ['Rust'], at: 1_800_000_000 };
  it.each([
    ['a card on the relay fills the profile', 'card', 'none', true],
    ['no card: nothing changes', 'none', 'none', false],
    ['the person saved meanwhile: what they wrote stays', 'card', 'edit', false],
    ['another key imported meanwhile: nothing of the old one lands', 'card', 'import', false],
  ] as const)('%s', async (_what, relay, meanwhile, filled) => {
    const sk = toHex(generateSecretKey());
    const { engine, saved } = engineWith({ sk, name: '旧名字', cardAt: 5 });
    let answer!: (card: unknown) => void;
    const fetchCard = vi
      .spyOn(engine, 'fetchCard')
      .mockImplementation(() => new Promise((resolve) => (answer = resolve as typeof answer)));
    engine.session.status = 'online';
    engine.restoreCardWhenOnline();
    expect(fetchCard).toHaveBeenCalledExactlyOnceWith(engine.pk);
    const pk = engine.pk;
    if (meanwhile === 'edit') engine.setProfile({ name: '新名字', intro: '', skills: [] });
    if (meanwhile === 'import') engine.importKey(nsecEncode(generateSecretKey()));
    answer(relay === 'card' ? { pk, ...found } : null);
    await vi.waitFor(() => expect(fetchCard.mock.results[0]!.value).resolves.toBeDefined());
    await Promise.resolve();
    if (filled) {
      expect(saved()).toMatchObject({ name: '阿青', intro: '写编译器', skills: ['Rust'], published: true });
      expect(saved().cardAt).toBe(found.at);
    } else {
      expect(engine.state.published).toBeUndefined();
      expect(engine.state.intro ?? '').toBe('');
      if (meanwhile === 'edit') expect(engine.state.name).toBe('新名字');
    }
  });

  it('is not looked up for a profile that has an intro, and is tried again after a failure', async () => {
    const sk = toHex(generateSecretKey());
    const { engine } = engineWith({ sk, intro: '已经写了' });
    const fetchCard = vi.spyOn(engine, 'fetchCard').mockRejectedValue(new Error('offline'));
    engine.session.status = 'online';
    engine.restoreCardWhenOnline();
    expect(fetchCard).not.toHaveBeenCalled();
    delete engine.state.intro;
    engine.restoreCardWhenOnline();
    await vi.waitFor(() => expect(fetchCard).toHaveBeenCalledTimes(1));
    await Promise.resolve();
    // The failed lookup waits for the next time the connection comes online.
    engine.session.setStatus('connecting');
    expect(fetchCard).toHaveBeenCalledTimes(1);
    engine.session.setStatus('online');
    expect(fetchCard).toHaveBeenCalledTimes(2);
    await Promise.resolve();
    await Promise.resolve();
    engine.session.setStatus('connecting');
    engine.session.setStatus('online');
    expect(fetchCard).toHaveBeenCalledTimes(3);
  });
});

describe('settings the page changes through the engine', () => {
  it.each([
    ['relay set', (e: ClientEngine) => e.setRelay('wss://r.example'), { relay: 'wss://r.example' }],
    ['relay back to default', (e: ClientEngine) => e.setRelay(undefined), { relay: undefined }],
    ['agent command', (e: ClientEngine) => e.setAgentCommand('llm -q'), { agentCmd: 'llm -q' }],
    ['empty agent command', (e: ClientEngine) => e.setAgentCommand(''), { agentCmd: undefined }],
    ['agent source', (e: ClientEngine) => e.setAgentSource('official'), { agentSource: 'official' }],
    ['no agent source', (e: ClientEngine) => e.setAgentSource(undefined), { agentSource: undefined }],
    ['notify on', (e: ClientEngine) => e.setNotifications('notify', true), { notify: true }],
    ['preview off', (e: ClientEngine) => e.setNotifications('preview', false), { preview: undefined }],
  ])('%s is stored and announced', (_name, change, expected) => {
    const { engine, onChange, saved } = engineWith({
      relay: 'ws://old',
      agentCmd: 'old',
      agentSource: 'local',
      preview: true,
    });
    change(engine);
    for (const [key, value] of Object.entries(expected)) {
      expect(saved()[key]).toBe(value);
      expect((engine.state as unknown as Record<string, unknown>)[key]).toBe(value);
    }
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it('adds projects once each, includes and removes them by path', () => {
    const { engine, onChange, saved } = engineWith({
      projects: [{ path: '/a', name: 'a', include: true }],
    });
    engine.addProjects([
      { path: '/a', name: 'again' },
      { path: '/b', name: 'b' },
    ]);
    expect(saved().projects).toEqual([
      { path: '/a', name: 'a', include: true },
      { path: '/b', name: 'b', include: true },
    ]);
    engine.includeProject('/b', false);
    expect(saved().projects[1].include).toBe(false);
    engine.removeProject('/a');
    engine.removeProject('/missing');
    expect(saved().projects).toEqual([{ path: '/b', name: 'b', include: false }]);
    expect(onChange).toHaveBeenCalledTimes(4);
  });

  it('stores a summary only in an entry still listed, and a report only for the state it began in', () => {
    const { engine, saved } = engineWith({ projects: [{ path: '/a', name: 'a', include: true }] });
    const listed = engine.state.projects[0]!;
    engine.removeProject('/a');
    engine.addProjects([{ path: '/a', name: 'a' }]);
    engine.setProjectSummary(listed, 'gone');
    expect(saved().projects).toEqual([{ path: '/a', name: 'a', include: true }]);
    engine.setProjectSummary(engine.state.projects[0]!, 'kept');
    expect(saved().projects[0]).toMatchObject({ summary: 'kept', at: expect.any(Number) });

    const report = { text: 'ok', at: 1, by: 'official' as const };
    const before = engine.state;
    engine.storeReport('p1', report, before);
    expect(saved().reports).toEqual({ p1: report });
    engine.storeReport('p2', report, { ...before });
    expect(saved().reports).toEqual({ p1: report });
  });
});
