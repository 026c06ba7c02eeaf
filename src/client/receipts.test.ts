import { afterEach, describe, expect, it, vi } from 'vitest';
import { autoOk, goOnline, makeEngine, wire, type TestEngine } from '../../tests/client/fake-socket';
import { MS_WINDOW, readMark } from './dm';
import { ClientEngine, RECEIPT_GAP_MS } from './engine';
import { decrypt, encrypt } from './nip44';
import { conversationKey, finalizeEvent, generateSecretKey, publicKeyOf } from './nostr';
import type { NostrEvent } from './types';

const NOW_MS = 1_700_000_000_000;
const AT = NOW_MS / 1000;

afterEach(() => {
  vi.useRealTimers();
});

function from(sk: Uint8Array, to: string, payload: unknown, at = AT): NostrEvent {
  const content = encrypt(JSON.stringify(payload), conversationKey(sk, to));
  return wire(finalizeEvent({ kind: 4444, content, tags: [['p', to]], created_at: at }, sk));
}

/** A profile with one friend and one stranger who wrote a request. */
function setup(receipts: boolean) {
  const meSk = generateSecretKey();
  const t: TestEngine = makeEngine(meSk);
  const { e } = t;
  const friendSk = generateSecretKey();
  const friend = publicKeyOf(friendSk);
  const strangerSk = generateSecretKey();
  const stranger = publicKeyOf(strangerSk);
  e.state.peers[friend] = { name: '小林', intro: '', skills: [], outHello: true, inAccept: true };
  e.state.peers[stranger] = { name: '路人', intro: '', skills: [], inHello: true };
  if (receipts) e.state.receipts = true;
  const fromFriend = (payload: unknown, at = AT) => from(friendSk, e.pk, payload, at);
  const fromStranger = (payload: unknown, at = AT) => from(strangerSk, e.pk, payload, at);
  const toFriend = (payload: unknown, at = AT) => from(meSk, friend, payload, at);
  return { t, e, friend, friendSk, stranger, strangerSk, fromFriend, fromStranger, toFriend };
}

/** The read marks published so far to `peer`, decrypted with the peer's key. */
function receiptsSent(socket: { of(type: string): unknown[][] }, peerSk: Uint8Array, me: string) {
  return socket
    .of('EVENT')
    .map((m) => m[1] as NostrEvent)
    .filter((ev) => ev.kind === 4444)
    .map((ev) => ({
      to: ev.tags[0]![1],
      payload: JSON.parse(decrypt(ev.content, conversationKey(peerSk, me))) as unknown,
    }));
}

describe('a read mark carried by a receipt', () => {
  it.each([
    ['an old mark stays as it is', NOW_MS - 86_400_000, NOW_MS - 86_400_000],
    ['a mark at the receipt’s time', NOW_MS, NOW_MS],
    ['past the receiver’s clock but within a clock’s error: now', NOW_MS + 60_000, NOW_MS],
    ['far past the receipt’s time', NOW_MS + MS_WINDOW + 1, null],
    ['zero', 0, null],
    ['negative', -5, null],
    ['not finite', Number.POSITIVE_INFINITY, null],
    ['a numeric text', String(NOW_MS), null],
    ['missing', undefined, null],
  ])('%s', (_name, value, expected) => {
    expect(readMark(value, AT, NOW_MS)).toBe(expected);
  });
});

describe('receiving receipts', () => {
  it('marks own messages read up to the friend’s mark, only while the own switch is on', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: NOW_MS + 1_000 });
    const { e, friend, fromFriend, toFriend } = setup(true);
    e.onDm(toFriend({ t: 'chat', text: '一', ms: NOW_MS - 3_000 }));
    e.onDm(fromFriend({ t: 'chat', text: '收到', ms: NOW_MS - 2_000 }));
    e.onDm(toFriend({ t: 'chat', text: '二', ms: NOW_MS - 1_000 }));
    await e.drained();
    e.markRead(friend);
    e.onDm(fromFriend({ t: 'read', ms: NOW_MS - 2_000 }));
    await e.drained();
    const shown = () => e.thread(friend).map((m) => [m.text, m.delivery]);
    expect(shown()).toEqual([
      ['一', 'read'],
      ['收到', undefined],
      ['二', undefined],
    ]);
    // No bubble, nothing unread; the stored messages stay untouched.
    expect(e.unread(friend)).toBe(0);
    expect(e.msgs.get(friend)!.every((m) => m.delivery === undefined)).toBe(true);
    // An older mark arriving late does not move it back.
    e.onDm(fromFriend({ t: 'read', ms: NOW_MS - 1_000 }, AT + 1));
    e.onDm(fromFriend({ t: 'read', ms: NOW_MS - 3_000 }, AT + 2));
    await e.drained();
    expect(shown().map(([, d]) => d)).toEqual(['read', undefined, 'read']);
    e.setReceipts(false);
    expect(shown().map(([, d]) => d)).toEqual([undefined, undefined, undefined]);
  });

  it('a receipt arriving live is no news to notify of', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: NOW_MS });
    const { t, e, fromFriend } = setup(true);
    const live: unknown[] = [];
    e.onLive = (m) => live.push(m.payload.t);
    const socket = goOnline(t);
    socket.deliver(['EOSE', 'dm']);
    socket.deliver(['EOSE', 'dmf']);
    await e.drained();
    expect(e.synced).toBe(true);
    socket.deliver(['EVENT', 'dm', fromFriend({ t: 'read', ms: NOW_MS - 1 })]);
    socket.deliver(['EVENT', 'dm', fromFriend({ t: 'chat', text: '在吗', ms: NOW_MS })]);
    await e.drained();
    expect(live).toEqual(['chat']);
  });

  it('keeps the newest mark across a reload', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: NOW_MS });
    const { t, e, friend, fromFriend } = setup(true);
    e.onDm(fromFriend({ t: 'read', ms: NOW_MS - 500 }));
    await e.drained();
    e.save();
    expect((t.stored.value as { readBy: unknown }).readBy).toEqual({ [friend]: NOW_MS - 500 });
    // A stored mark past any clock is dropped on reading.
    const stored = t.stored.value as { readBy: Record<string, unknown> };
    stored.readBy['ab'.repeat(32)] = NOW_MS + 2 * MS_WINDOW;
    stored.readBy['cd'.repeat(32)] = 'soon';
    const reloaded = new ClientEngine({
      store: { get: () => stored, set: () => {} },
      relay: 'ws://relay.test/relay',
    });
    expect(reloaded.state.readBy).toEqual({ [friend]: NOW_MS - 500 });
    // A friend who is blocked leaves no mark behind.
    reloaded.block(friend);
    expect(reloaded.state.readBy).toEqual({});
  });

  it.each([
    ['a stranger’s receipt', 'stranger', { t: 'read', ms: NOW_MS - 1 }],
    ['a mark far past its event', 'friend', { t: 'read', ms: NOW_MS + MS_WINDOW + 1_000 }],
    ['a mark that is no number', 'friend', { t: 'read', ms: 'all' }],
    ['an unknown type from a newer client', 'friend', { t: 'typing', ms: NOW_MS - 1 }],
  ] as const)('ignores %s', async (_name, who, payload) => {
    vi.useFakeTimers({ toFake: ['Date'], now: NOW_MS });
    const { e, friend, stranger, fromFriend, fromStranger } = setup(true);
    e.onDm(who === 'friend' ? fromFriend(payload) : fromStranger(payload));
    await e.drained();
    expect(e.state.readBy).toBeUndefined();
    expect(e.msgs.get(friend)).toBeUndefined();
    expect(e.msgs.get(stranger)).toBeUndefined();
    expect(e.unread(stranger) + e.unread(friend)).toBe(0);
  });
});

describe('sending receipts', () => {
  async function online(receipts: boolean) {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'], now: NOW_MS });
    const s = setup(receipts);
    const socket = goOnline(s.t);
    autoOk(socket);
    const say = async (text: string, ms: number) => {
      s.e.onDm(s.fromFriend({ t: 'chat', text, ms }, Math.floor(ms / 1000)));
      await s.e.drained();
    };
    const sent = () => receiptsSent(socket, s.friendSk, s.e.pk);
    return { ...s, socket, say, sent };
  }

  it('sends nothing while the switch is off, nor to someone who is no friend', async () => {
    const s = await online(false);
    await s.say('你好', NOW_MS);
    s.e.markRead(s.friend);
    s.e.onDm(s.fromStranger({ t: 'hello', name: '路人', intro: '', skills: [] }));
    await s.e.drained();
    s.e.setReceipts(true);
    s.e.markRead(s.stranger);
    await vi.advanceTimersByTimeAsync(RECEIPT_GAP_MS * 2);
    expect(s.socket.of('EVENT').filter((m) => (m[1] as NostrEvent).kind === 4444)).toEqual([]);
  });

  it('sends the mark when it moves forward, at most once per gap, the newest at its end', async () => {
    const s = await online(true);
    await s.say('一', NOW_MS);
    s.e.markRead(s.friend);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.sent()).toEqual([{ to: s.friend, payload: { t: 'read', ms: NOW_MS } }]);
    // The mark did not move: nothing.
    s.e.markRead(s.friend);
    await vi.advanceTimersByTimeAsync(1_000);
    await s.say('二', NOW_MS + 1_000);
    s.e.markRead(s.friend);
    await vi.advanceTimersByTimeAsync(1_000);
    await s.say('三', NOW_MS + 2_000);
    s.e.markRead(s.friend);
    expect(s.sent()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(RECEIPT_GAP_MS);
    expect(s.sent().map((r) => r.payload)).toEqual([
      { t: 'read', ms: NOW_MS },
      { t: 'read', ms: NOW_MS + 2_000 },
    ]);
  });

  it('an own message moving the mark tells the friend nothing', async () => {
    const s = await online(true);
    await s.say('一', NOW_MS);
    s.e.markRead(s.friend);
    await vi.advanceTimersByTimeAsync(RECEIPT_GAP_MS);
    s.e.onDm(s.toFriend({ t: 'chat', text: '我的', ms: NOW_MS + RECEIPT_GAP_MS }));
    await s.e.drained();
    s.e.markRead(s.friend);
    expect(s.e.state.read[s.friend]).toBe(NOW_MS + RECEIPT_GAP_MS);
    await vi.advanceTimersByTimeAsync(RECEIPT_GAP_MS * 2);
    expect(s.sent().map((r) => r.payload)).toEqual([{ t: 'read', ms: NOW_MS }]);
  });

  it('drops a waiting receipt when the switch goes off', async () => {
    const s = await online(true);
    await s.say('一', NOW_MS);
    s.e.markRead(s.friend);
    await s.say('二', NOW_MS + 1_000);
    s.e.markRead(s.friend);
    s.e.setReceipts(false);
    await vi.advanceTimersByTimeAsync(RECEIPT_GAP_MS * 2);
    expect(s.sent().map((r) => r.payload)).toEqual([{ t: 'read', ms: NOW_MS }]);
  });

  it('a mark that moved offline leaves with the connection', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: NOW_MS });
    const s = setup(true);
    s.e.onDm(s.fromFriend({ t: 'chat', text: '一', ms: NOW_MS }));
    await s.e.drained();
    s.e.markRead(s.friend);
    const socket = goOnline(s.t);
    expect(receiptsSent(socket, s.friendSk, s.e.pk)).toEqual([
      { to: s.friend, payload: { t: 'read', ms: NOW_MS } },
    ]);
  });
});
