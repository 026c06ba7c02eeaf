import { describe, expect, it } from 'vitest';
import { generateSecretKey, npubEncode, publicKeyOf } from './nostr';
import { groupNames } from './relations';
import type { NostrEvent, PeerRecord, Relationship } from './types';
import {
  autoOk,
  goOnline,
  makeEngine,
  type FakeSocket,
  type TestEngine,
} from '../../tests/client/fake-socket';

const peerKey = () => publicKeyOf(generateSecretKey());
const entry = (flags: Partial<PeerRecord> = {}): PeerRecord => ({
  name: '',
  intro: '',
  skills: [],
  ...flags,
});

describe('rel', () => {
  type Row = [outHello: boolean, inHello: boolean, outAccept: boolean, inAccept: boolean];
  // The relationship table by flags; '-' matches either value.
  const table: [string, Relationship | 'incoming or ignored'][] = [
    ['TT--', 'friend'],
    ['TF-T', 'friend'],
    ['TF-F', 'outgoing'],
    ['FTT-', 'friend'],
    ['FTF-', 'incoming or ignored'],
    ['FF--', 'none'],
  ];
  const expected = (row: Row, ignored: boolean): Relationship => {
    const hits = table.filter(([pattern]) =>
      row.every((flag, i) => pattern[i] === '-' || (pattern[i] === 'T') === flag),
    );
    expect(hits.length).toBe(1);
    const r = hits[0]![1];
    return r === 'incoming or ignored' ? (ignored ? 'ignored' : 'incoming') : r;
  };
  const rows: Row[] = [];
  for (let bits = 0; bits < 16; bits++) {
    rows.push([!!(bits & 8), !!(bits & 4), !!(bits & 2), !!(bits & 1)]);
  }

  it.each(rows)('outHello %s, inHello %s, outAccept %s, inAccept %s', (oh, ih, oa, ia) => {
    const { e } = makeEngine();
    const peer = peerKey();
    const flags: Partial<PeerRecord> = {};
    if (oh) flags.outHello = true;
    if (ih) flags.inHello = true;
    if (oa) flags.outAccept = true;
    if (ia) flags.inAccept = true;
    e.state.peers[peer] = entry(flags);
    expect(e.rel(peer)).toBe(expected([oh, ih, oa, ia], false));
    e.state.ignored[peer] = true;
    expect(e.rel(peer)).toBe(expected([oh, ih, oa, ia], true));
    e.state.blocked[peer] = true;
    expect(e.rel(peer)).toBe('none');
  });

  it('no entry is "none"; list keeps the order of creation and leaves blocked people out', () => {
    const { e } = makeEngine();
    const [a, b, c, d] = [peerKey(), peerKey(), peerKey(), peerKey()];
    expect(e.rel(a)).toBe('none');
    expect(e.rel('constructor')).toBe('none');
    e.state.peers[c] = entry({ inHello: true });
    e.state.peers[a] = entry({ inHello: true });
    e.state.peers[b] = entry({ inHello: true });
    e.state.peers[d] = entry({ outHello: true });
    e.state.blocked[b] = true;
    expect(e.list('incoming')).toEqual([c, a]);
    expect(e.list('outgoing')).toEqual([d]);
  });
});

describe('threads, unread and read marks', () => {
  function withThread() {
    const t = makeEngine();
    const peer = peerKey();
    t.e.state.peers[peer] = entry({ outHello: true, inHello: true });
    const msg = (mine: boolean, ms: number) => ({ id: `${ms}`, mine, text: 't', ts: 1, ms });
    t.e.msgs.set(peer, [msg(false, 100), msg(false, 200), msg(true, 300)]);
    return { t, e: t.e, peer, msg };
  }

  it('counts incoming messages above the mark; markRead moves it to the newest message, own or not', () => {
    const { t, e, peer, msg } = withThread();
    expect(e.unread(peer)).toBe(2);
    const notices = t.changes.count;
    const writes = t.stored.writes;
    e.markRead(peer);
    expect(e.state.read[peer]).toBe(300);
    expect(e.unread(peer)).toBe(0);
    expect(t.stored.writes).toBe(writes + 1);
    expect((t.stored.value as { read: Record<string, number> }).read[peer]).toBe(300);
    expect(t.changes.count).toBe(notices);
    // Late arrival from a slow clock and one exactly at the mark stay read; a newer one counts.
    e.msgs.get(peer)!.splice(0, 0, msg(false, 250));
    e.msgs.get(peer)!.push(msg(false, 300), msg(false, 400));
    expect(e.unread(peer)).toBe(1);
    // A mark never moves back and an unchanged mark writes nothing.
    e.state.read[peer] = 1000;
    e.markRead(peer);
    expect(e.state.read[peer]).toBe(1000);
    expect(t.stored.writes).toBe(writes + 1);
  });

  it('a blocked friend has no thread, no unread and cannot be chatted with', async () => {
    const { e, peer } = withThread();
    e.block(peer);
    expect(e.rel(peer)).toBe('none');
    expect(e.thread(peer)).toEqual([]);
    expect(e.unread(peer)).toBe(0);
    await expect(e.chat(peer, 'hi')).rejects.toThrow('还不是好友');
  });

  it('a friend without messages has an empty thread; markRead on it writes nothing', () => {
    const { t, e } = withThread();
    const other = peerKey();
    e.state.peers[other] = entry({ outHello: true, inAccept: true });
    const writes = t.stored.writes;
    expect(e.thread(other)).toEqual([]);
    e.markRead(other);
    expect(t.stored.writes).toBe(writes);
    expect(e.state.read[other]).toBeUndefined();
  });
});

describe('nameOf and note', () => {
  it('nameOf falls back to the first 12 characters of the npub and an ellipsis', () => {
    const { e } = makeEngine();
    const peer = peerKey();
    expect(e.nameOf(peer)).toBe(`${npubEncode(peer).slice(0, 12)}…`);
    expect(e.nameOf(peer)).toMatch(/^npub1.{7}…$/);
    e.state.peers[peer] = entry({ name: '阿青' });
    expect(e.nameOf(peer)).toBe('阿青');
  });

  it('note fills a new entry from a card, and leaves one alone that a hello filled', () => {
    const { e } = makeEngine();
    const peer = peerKey();
    e.note(peer, { name: ` ${'名'.repeat(45)} `, intro: ' 你好 ', skills: ['Go', 'Go', ' TS '] });
    expect(e.state.peers[peer]).toEqual({
      name: '名'.repeat(40),
      intro: '你好',
      skills: ['Go', 'TS'],
    });
    e.state.peers[peer] = entry({ name: '本人', inHello: true, at: 5 });
    e.note(peer, { name: '卡片', intro: '', skills: [] });
    expect(e.state.peers[peer]!.name).toBe('本人');
  });
});

describe('hello, accept, ignore, block, chat', () => {
  function online(): TestEngine & { socket: FakeSocket } {
    const t = makeEngine();
    const socket = goOnline(t);
    autoOk(socket);
    return { ...t, socket };
  }

  it('hello to oneself fails; hello clears ignore and block and makes a friend of an earlier requester', async () => {
    const t = online();
    await expect(t.e.hello(t.e.pk)).rejects.toThrow('这是你自己的 ID');
    const peer = peerKey();
    t.e.state.peers[peer] = entry({ inHello: true });
    t.e.ignore(peer);
    expect(t.e.rel(peer)).toBe('ignored');
    t.e.block(peer);
    expect(t.e.rel(peer)).toBe('none');
    await t.e.hello(peer);
    expect(t.e.state.blocked).toEqual({});
    expect(t.e.state.ignored).toEqual({});
    expect(t.e.rel(peer)).toBe('friend');
    expect(t.e.state.peers[peer]!.outHello).toBe(true);
  });

  it('accept records the group (default first group), clears ignore, keeps block', async () => {
    const t = online();
    const [a, b] = [peerKey(), peerKey()];
    for (const p of [a, b]) t.e.state.peers[p] = entry({ inHello: true });
    t.e.ignore(a);
    await t.e.accept(a);
    expect(t.e.state.groups[a]).toBe(groupNames[0]);
    expect(groupNames[0]).toBe('普通好友');
    expect(t.e.rel(a)).toBe('friend');
    t.e.block(b);
    await t.e.accept(b, '同事');
    expect(t.e.state.groups[b]).toBe('同事');
    expect(t.e.state.peers[b]!.outAccept).toBe(true);
    expect(t.e.rel(b)).toBe('none');
  });

  it('chat sends the clamped text with the sending time and lands in the thread', async () => {
    const t = online();
    const peer = peerKey();
    t.e.state.peers[peer] = entry({ outHello: true, inHello: true });
    const before = Date.now();
    await t.e.chat(peer, `  ${'字'.repeat(2100)}`);
    const [m] = t.e.thread(peer);
    expect([...m!.text].length).toBe(2000);
    expect(m!.mine).toBe(true);
    expect(m!.ms).toBeGreaterThanOrEqual(before);
    expect(m!.ms).toBeLessThanOrEqual(Date.now());
    expect(t.socket.of('EVENT').map((m) => (m[1] as NostrEvent).kind)).toEqual([4444]);
  });
});
