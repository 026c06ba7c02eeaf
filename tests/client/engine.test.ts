// The client engine against the real relay binary on loopback, in Node with the `ws` socket.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { generateSecretKey, verifyEvent as ntVerify } from 'nostr-tools/pure';
import * as ntNip44 from 'nostr-tools/nip44';
import type { ClientEngine } from '../../src/client/engine';
import { startRelay, type RelayHandle } from '../support/relay';
import { rawPeer, type RawPeer } from './raw-peer';
import { enginesOn, synced, until } from './real-engines';

let relay: RelayHandle;
const engines = enginesOn(() => relay.wsUrl);
const engine = (name?: string) => engines.engine(name);
const peers: RawPeer[] = [];

beforeAll(async () => {
  relay = await startRelay();
});
afterEach(() => {
  engines.closeAll();
  for (const p of peers.splice(0)) p.close();
});
afterAll(async () => {
  await relay?.stop();
});

describe('two people through the relay', () => {
  it('become friends, chat both ways, and an imported key rebuilds it all from the replay', async () => {
    const a = engine('阿青');
    const b = engine('小林');
    await Promise.all([synced(a), synced(b)]);

    a.setProfile({ name: '阿青', intro: '写编译器', skills: ['Rust'] });
    await a.hello(b.pk);
    expect(a.rel(b.pk)).toBe('outgoing');
    await until(() => expect(b.rel(a.pk)).toBe('incoming'));
    expect(b.state.peers[a.pk]).toMatchObject({
      name: '阿青',
      intro: '写编译器',
      skills: ['Rust'],
    });

    await b.accept(a.pk, '开源伙伴');
    expect(b.rel(a.pk)).toBe('friend');
    expect(b.state.groups[a.pk]).toBe('开源伙伴');
    await until(() => expect(a.rel(b.pk)).toBe('friend'));
    expect(a.nameOf(b.pk)).toBe('小林');

    await a.chat(b.pk, '你好，小林');
    await b.chat(a.pk, 'hi 阿青');
    await until(() => expect(b.thread(a.pk).length).toBe(2));
    await until(() => expect(a.thread(b.pk).length).toBe(2));
    const texts = (e: ClientEngine, p: string) => e.thread(p).map((m) => [m.mine, m.text]);
    expect(texts(a, b.pk)).toEqual([
      [true, '你好，小林'],
      [false, 'hi 阿青'],
    ]);
    expect(texts(b, a.pk)).toEqual([
      [false, '你好，小林'],
      [true, 'hi 阿青'],
    ]);
    expect(b.unread(a.pk)).toBe(1);

    const c = engine();
    c.importKey(a.nsec);
    expect(c.pk).toBe(a.pk);
    await synced(c);
    expect(c.rel(b.pk)).toBe('friend');
    expect(c.state.peers[b.pk]).toEqual(a.state.peers[b.pk]);
    expect(c.thread(b.pk)).toEqual(a.thread(b.pk));
  });

  it('a reconnect after the relay restarts replays the history without duplicates', async () => {
    const a = engine('甲');
    const b = engine('乙');
    await Promise.all([synced(a), synced(b)]);
    await a.hello(b.pk);
    await until(() => expect(b.rel(a.pk)).toBe('incoming'));
    await b.hello(a.pk);
    await until(() => expect(a.rel(b.pk)).toBe('friend'));
    for (let i = 0; i < 5; i++) await a.chat(b.pk, `m${i}`);
    await until(() => expect(b.thread(a.pk).length).toBe(5));
    const before = {
      peers: structuredClone(b.state.peers),
      thread: structuredClone(b.thread(a.pk)),
    };
    const seen = b.seen.size;

    await relay.restart();
    await until(() => expect(b.status).not.toBe('online'));
    await synced(b);
    expect(b.state.peers).toEqual(before.peers);
    expect(b.thread(a.pk)).toEqual(before.thread);
    expect(b.seen.size).toBe(seen);
    // Still live after the reconnect.
    await synced(a);
    await a.chat(b.pk, 'after');
    await until(() => expect(b.thread(a.pk).at(-1)!.text).toBe('after'));
    expect(b.thread(a.pk).length).toBe(6);
  });
});

describe('cards', () => {
  it('publish, search, fetch and withdraw', async () => {
    const a = engine('卡片');
    const b = engine('读者');
    await Promise.all([synced(a), synced(b)]);
    a.setProfile({ name: '卡片主人', intro: 'Zig 和 WebGPU 的爱好者', skills: ['Zig', 'WebGPU'] });
    expect(await b.fetchCard(a.pk)).toBeNull();

    await a.publishCard();
    expect(a.state.published).toBe(true);
    const want = {
      pk: a.pk,
      name: '卡片主人',
      intro: 'Zig 和 WebGPU 的爱好者',
      skills: ['Zig', 'WebGPU'],
    };
    expect(await b.fetchCard(a.pk)).toMatchObject(want);
    expect((await b.search('WebGPU')).filter((c) => c.pk === a.pk)).toEqual([
      expect.objectContaining(want),
    ]);
    expect((await b.search()).some((c) => c.pk === a.pk)).toBe(true);

    await a.publishCard(false);
    expect(a.state.published).toBe(false);
    expect(await b.fetchCard(a.pk)).toBeNull();
    expect((await b.search('WebGPU')).some((c) => c.pk === a.pk)).toBe(false);
  });
});

describe('what a person learns back', () => {
  it('a restored key takes its published card back; a withdrawn one stays empty', async () => {
    const a = engine('原来的我');
    await synced(a);
    a.setProfile({ name: '原来的我', intro: '做数据库内核', skills: ['C++', 'SQLite'] });
    await a.publishCard();

    const c = engine();
    c.importKey(a.nsec);
    await until(() => expect(c.state.published).toBe(true));
    expect(c.me()).toEqual({ name: '原来的我', intro: '做数据库内核', skills: ['C++', 'SQLite'] });
    expect(c.state.cardAt).toBe(a.state.cardAt);
    // The next card from the restored device replaces the one on the relay.
    c.setProfile({ ...c.me(), intro: '换了方向' });
    await c.publishCard();
    expect((await a.fetchCard(a.pk))?.intro).toBe('换了方向');

    await c.publishCard(false);
    const d = engine();
    d.importKey(a.nsec);
    await synced(d);
    await until(() => expect(d.session.queryCount).toBeGreaterThan(0));
    await d.fetchCard(d.pk); // the restore's own lookup was sent before this one: answered too
    expect([d.state.intro, d.state.published]).toEqual([undefined, undefined]);
  });

  it('the requester keeps a mark for the friend who accepted until the conversation opens', async () => {
    const a = engine('申请人');
    const b = engine('同意的人');
    await Promise.all([synced(a), synced(b)]);
    await a.hello(b.pk);
    await until(() => expect(b.rel(a.pk)).toBe('incoming'));
    await b.accept(a.pk);
    await until(() => expect(a.newFriends).toEqual([b.pk]));
    // The one who accepted knows already.
    expect(b.newFriends).toEqual([]);

    // A fresh import rebuilds the friendship from the replay: nothing new to the person.
    const c = engine();
    c.importKey(a.nsec);
    await synced(c);
    expect(c.rel(b.pk)).toBe('friend');
    expect(c.newFriends).toEqual([]);

    const changes = vi.fn();
    a.onChange = changes;
    a.markRead(b.pk);
    expect(a.newFriends).toEqual([]);
    expect(a.state.newFriends).toEqual({});
    expect(changes).toHaveBeenCalled();
  });

  it('an acceptance that arrived while the requester was away is marked at the next replay', async () => {
    const a = engine('离开的人');
    const b = engine('同意的人');
    await Promise.all([synced(a), synced(b)]);
    await a.hello(b.pk);
    await until(() => expect(b.rel(a.pk)).toBe('incoming'));
    a.close();
    await b.accept(a.pk);
    a.connect();
    await synced(a);
    expect(a.rel(b.pk)).toBe('friend');
    expect(a.newFriends).toEqual([b.pk]);
  });
});

describe('nostr-tools as the other person', () => {
  it('its NIP-44 hello is applied by our engine; our accept decrypts in nostr-tools', async () => {
    const a = engine('本机');
    await synced(a);
    const n = await rawPeer(relay.wsUrl, generateSecretKey());
    peers.push(n);
    const key = ntNip44.getConversationKey(n.sk, a.pk);
    const hello = { t: 'hello', name: '外来者', intro: 'nostr-tools', skills: ['interop'] };
    await n.publish({
      kind: 4444,
      content: ntNip44.encrypt(JSON.stringify(hello), key),
      tags: [['p', a.pk]],
      created_at: Math.floor(Date.now() / 1000),
    });
    await until(() => expect(a.rel(n.pk)).toBe('incoming'));
    expect(a.state.peers[n.pk]).toMatchObject({
      name: '外来者',
      intro: 'nostr-tools',
      skills: ['interop'],
    });

    n.subscribe('in', { kinds: [4444], '#p': [n.pk] });
    a.setProfile({ name: '本机', intro: '你好', skills: [] });
    await a.accept(n.pk);
    await until(() => expect(n.events.length).toBe(1));
    const ev = n.events[0]!;
    expect(ntVerify(ev)).toBe(true);
    expect(ev.pubkey).toBe(a.pk);
    expect(ev.tags).toEqual([['p', n.pk]]);
    expect(JSON.parse(ntNip44.decrypt(ev.content, key))).toEqual({
      t: 'accept',
      name: '本机',
      intro: '你好',
      skills: [],
    });
    expect(a.rel(n.pk)).toBe('friend');
  });
});
