import { describe, expect, it, vi } from 'vitest';
import { fakeWs, RELAY, type FakeSocket } from '../../tests/client/fake-socket';
import { ClientEngine } from './engine';
import { Kind } from './kinds';
import { randomBytes } from '@noble/hashes/utils.js';
import { generateSecretKey, publicKeyOf, toHex } from './nostr';
import { Outbox, OUTBOX_FULL, OUTBOX_MAX, readOutbox, type OutboxItem } from './outbox';
import { OFFLINE, RelayRefusal } from './session';
import type { NostrEvent, ProfileStore } from './types';

const sk = generateSecretKey();
const me = publicKeyOf(sk);
const peer = publicKeyOf(generateSecretKey());

let serial = 0;
/** A message as the outbox keeps it; the outbox never looks into the signature. */
function chatItem(text = `m${serial}`): Omit<OutboxItem, 'state'> {
  const ms = 1_700_000_000_000 + serial++;
  const event: NostrEvent = {
    id: toHex(randomBytes(32)),
    pubkey: me,
    created_at: Math.floor(ms / 1000),
    kind: Kind.dm,
    tags: [['p', peer]],
    content: `c${serial}`,
    sig: toHex(randomBytes(64)),
  };
  return { event, peer, t: 'chat', text, ms };
}

/** A store that keeps a JSON copy, as local storage would. */
function memoryStore(): ProfileStore & { value: unknown } {
  const s = {
    value: null as unknown,
    get: () => s.value,
    set: (v: unknown) => {
      s.value = JSON.parse(JSON.stringify(v));
    },
  };
  return s;
}

/** An outbox whose relay answers each publish when the test says so. */
function harness() {
  const calls: { event: NostrEvent; ok(): void; fail(e: Error): void }[] = [];
  const sent: string[] = [];
  const known = new Set<string>();
  const store = memoryStore();
  const net = { online: false };
  const outbox = new Outbox({
    me: () => me,
    online: () => net.online,
    publish: (event) =>
      new Promise<void>((ok, fail) => calls.push({ event, ok, fail })),
    known: (id) => known.has(id),
    sent: (item) => sent.push(item.event.id),
    changed: () => {},
    store,
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const connect = () => {
    net.online = true;
    outbox.flush();
  };
  return { outbox, calls, sent, known, store, net, settle, connect };
}

describe('the outbox', () => {
  it('publishes in the order written, each after the previous answer, and once', async () => {
    const h = harness();
    const items = [chatItem(), chatItem(), chatItem()].map((i) => h.outbox.add(i));
    expect(h.calls).toEqual([]);
    h.connect();
    // A second connection while the first item waits must not publish anything twice.
    h.outbox.flush();
    for (const item of items) {
      await h.settle();
      expect(h.calls.map((c) => c.event.id)).toEqual(
        items.slice(0, items.indexOf(item) + 1).map((i) => i.event.id),
      );
      h.calls.at(-1)!.ok();
    }
    await h.settle();
    expect(h.sent).toEqual(items.map((i) => i.event.id));
    expect(h.calls.length).toBe(3);
    expect(h.outbox.unsent).toBe(0);
    expect(h.store.value).toEqual({ pk: me, items: [] });
  });

  it('no answer leaves the message and those behind it waiting; the next connection sends the same event', async () => {
    const h = harness();
    const [a, b] = [h.outbox.add(chatItem()), h.outbox.add(chatItem())];
    h.connect();
    await h.settle();
    h.net.online = false;
    h.calls[0]!.fail(new Error(OFFLINE));
    await h.settle();
    expect(h.calls.length).toBe(1);
    expect([a!.state, b!.state]).toEqual(['waiting', 'waiting']);
    h.connect();
    await h.settle();
    expect(h.calls[1]!.event).toBe(a!.event);
  });

  it('no answer while the connection stays: the same event goes again after a pause that grows', async () => {
    vi.useFakeTimers();
    try {
      const h = harness();
      const [a, b] = [h.outbox.add(chatItem()), h.outbox.add(chatItem())];
      h.connect();
      await vi.advanceTimersByTimeAsync(0);
      h.calls[0]!.fail(new Error('中继没有回应'));
      await vi.advanceTimersByTimeAsync(1_900);
      expect(h.calls.length).toBe(1);
      await vi.advanceTimersByTimeAsync(100);
      expect(h.calls.map((c) => c.event)).toEqual([a!.event, a!.event]);
      h.calls[1]!.fail(new Error('中继没有回应'));
      await vi.advanceTimersByTimeAsync(3_900);
      expect(h.calls.length).toBe(2);
      await vi.advanceTimersByTimeAsync(100);
      expect(h.calls[2]!.event).toBe(a!.event);
      h.calls[2]!.ok();
      await vi.advanceTimersByTimeAsync(0);
      // The one behind goes at once after the answer, and the pause starts small again.
      expect(h.calls[3]!.event).toBe(b!.event);
      h.calls[3]!.fail(new Error('中继没有回应'));
      await vi.advanceTimersByTimeAsync(2_000);
      expect(h.calls[4]!.event).toBe(b!.event);
      expect(h.sent).toEqual([a!.event.id]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('an OK false: "duplicate:" counts as sent, any other is shown with its reason and sent again only on retry', async () => {
    const h = harness();
    const [a, b, c] = [chatItem(), chatItem(), chatItem()].map((i) => h.outbox.add(i));
    h.connect();
    const first = h.outbox.firstTry(b!);
    await h.settle();
    h.calls[0]!.fail(new RelayRefusal('duplicate: 中继已经保存过这个事件'));
    await h.settle();
    h.calls[1]!.fail(new RelayRefusal('blocked: 不收'));
    await expect(first).rejects.toThrow('blocked: 不收');
    await h.settle();
    // The refusal does not hold up the messages behind it.
    expect(h.calls[2]!.event.id).toBe(c!.event.id);
    h.calls[2]!.ok();
    await h.settle();
    expect(h.sent).toEqual([a!.event.id, c!.event.id]);
    expect(b).toMatchObject({ state: 'refused', reason: 'blocked: 不收' });
    expect(readOutbox(h.store.value, me)).toEqual([{ ...b, event: b!.event }]);

    h.outbox.retry(b!.event.id);
    await h.settle();
    expect(h.calls[3]!.event).toBe(b!.event);
    h.calls[3]!.ok();
    await h.settle();
    expect(h.sent).toEqual([a!.event.id, c!.event.id, b!.event.id]);
    expect(h.outbox.unsent).toBe(0);
  });

  it('after a refusal for going too fast, the messages behind it wait a while, then go', async () => {
    vi.useFakeTimers();
    try {
      const h = harness();
      const [a, b] = [h.outbox.add(chatItem()), h.outbox.add(chatItem())];
      h.connect();
      await vi.advanceTimersByTimeAsync(0);
      h.calls[0]!.fail(new RelayRefusal('rate-limited: 发得太快了，请稍后再试'));
      await vi.advanceTimersByTimeAsync(0);
      // The next one would only be refused alike, on this connection or a new one.
      h.connect();
      await vi.advanceTimersByTimeAsync(4_000);
      expect(h.calls.length).toBe(1);
      await vi.advanceTimersByTimeAsync(1_000);
      expect(h.calls.map((c) => c.event.id)).toEqual([a!.event.id, b!.event.id]);
      expect(a!.state).toBe('refused');
    } finally {
      vi.useRealTimers();
    }
  });

  it('a refused message can be given up; one on its way cannot', async () => {
    const h = harness();
    const [a, b] = [h.outbox.add(chatItem()), h.outbox.add(chatItem())];
    h.connect();
    await h.settle();
    h.calls[0]!.fail(new RelayRefusal('invalid: 不行'));
    await h.settle();
    expect(h.outbox.remove(b!.event.id)).toBe(false);
    expect(h.outbox.remove(a!.event.id)).toBe(true);
    expect(h.outbox.items).toEqual([b]);
    expect(readOutbox(h.store.value, me).map((i) => i.event.id)).toEqual([b!.event.id]);
  });

  it('holds at most OUTBOX_MAX unsent messages, refused ones included; a sent one makes room', async () => {
    const h = harness();
    for (let i = 0; i < OUTBOX_MAX; i++) h.outbox.add(chatItem());
    expect(() => h.outbox.add(chatItem())).toThrow(OUTBOX_FULL);
    h.connect();
    await h.settle();
    h.calls[0]!.fail(new RelayRefusal('invalid: 不行'));
    await h.settle();
    expect(() => h.outbox.add(chatItem())).toThrow(OUTBOX_FULL);
    h.calls[1]!.ok();
    await h.settle();
    expect(h.outbox.unsent).toBe(OUTBOX_MAX - 1);
    h.outbox.add(chatItem());
    expect(readOutbox(h.store.value, me).length).toBe(OUTBOX_MAX);
  });

  it('a waiting message the history already holds is not published again', async () => {
    const h = harness();
    const [a, b] = [h.outbox.add(chatItem()), h.outbox.add(chatItem())];
    h.known.add(a!.event.id);
    h.connect();
    await h.settle();
    expect(h.calls.map((c) => c.event.id)).toEqual([b!.event.id]);
  });
});

describe('reading a stored outbox', () => {
  const good = () => JSON.parse(JSON.stringify({ ...chatItem('你好'), state: 'waiting' }));
  const cases: [string, (item: Record<string, any>) => void][] = [
    ['another author', (i) => (i.event.pubkey = peer)],
    ['another kind', (i) => (i.event.kind = 1)],
    ['a short id', (i) => (i.event.id = i.event.id.slice(1))],
    ['no signature', (i) => delete i.event.sig],
    ['a tag other than its peer', (i) => (i.event.tags = [['p', me]])],
    ['an extra tag', (i) => i.event.tags.push(['t', 'x'])],
    ['a huge content', (i) => (i.event.content = 'x'.repeat(40_000))],
    ['an unknown type', (i) => (i.t = 'zap')],
    ['a chat without a time', (i) => delete i.ms],
    ['a text that is no text', (i) => (i.text = 5)],
  ];
  it.each(cases)('drops an item with %s', (_, spoil) => {
    const item = good();
    spoil(item);
    expect(readOutbox({ pk: me, items: [good(), item] }, me).length).toBe(1);
  });

  it('keeps the order and the refusals, drops copies, and reads nothing of another key', () => {
    const [a, b] = [good(), { ...good(), state: 'refused', reason: 'blocked: 不收' }];
    const items = readOutbox({ pk: me, items: [a, b, a] }, me);
    expect(items.map((i) => [i.event.id, i.state, i.reason])).toEqual([
      [a.event.id, 'waiting', undefined],
      [b.event.id, 'refused', 'blocked: 不收'],
    ]);
    expect(readOutbox({ pk: peer, items: [a] }, me)).toEqual([]);
    expect(readOutbox('junk', me)).toEqual([]);
  });
});

describe('the outbox in the engine', () => {
  const friend = { name: '小林', intro: '', skills: [], outHello: true, inAccept: true };

  function engineOn(stores: { profile: ProfileStore; outbox: ProfileStore }) {
    const { WS, sockets } = fakeWs();
    const e = new ClientEngine({ store: stores.profile, outbox: stores.outbox, relay: RELAY, WS });
    const online = (): FakeSocket => {
      e.connect();
      const socket = sockets.at(-1)!;
      socket.deliver(['AUTH', 'c']);
      socket.deliver(['OK', (socket.of('AUTH').at(-1)![1] as NostrEvent).id, true, '']);
      return socket;
    };
    return { e, online };
  }

  it('a message written offline survives a reload and leaves, once, when the relay is back', async () => {
    const stores = { profile: memoryStore(), outbox: memoryStore() };
    stores.profile.set({ sk: toHex(sk), name: '我', peers: { [peer]: friend } });
    const before = engineOn(stores);
    await before.e.chat(peer, '离线写的');
    expect(before.e.thread(peer).map((m) => [m.text, m.delivery])).toEqual([['离线写的', 'sending']]);

    const after = engineOn(stores);
    const [waiting] = after.e.thread(peer);
    expect([waiting!.text, waiting!.delivery]).toEqual(['离线写的', 'sending']);
    const socket = after.online();
    const published = socket.of('EVENT').map((m) => m[1] as NostrEvent);
    expect(published.map((ev) => ev.id)).toEqual([waiting!.id]);
    socket.deliver(['OK', waiting!.id, true, 'duplicate: 中继已经保存过这个事件']);
    // Read back from storage, the event is checked like any other before it joins the history.
    await vi.waitFor(() => expect(after.e.seen.has(waiting!.id)).toBe(true));
    expect(after.e.thread(peer).map((m) => [m.id, m.text, m.delivery])).toEqual([
      [waiting!.id, '离线写的', undefined],
    ]);
    expect(after.e.unsent).toBe(0);
    expect(readOutbox(stores.outbox.get(), me)).toEqual([]);
    // A later connection publishes nothing again.
    after.e.close();
    expect(after.online().of('EVENT')).toEqual([]);
  });

  it('blocking a friend gives up the messages to them that wait', async () => {
    const stores = { profile: memoryStore(), outbox: memoryStore() };
    stores.profile.set({ sk: toHex(sk), name: '我', peers: { [peer]: friend } });
    const { e, online } = engineOn(stores);
    await e.chat(peer, '不该发出');
    e.block(peer);
    expect(e.unsent).toBe(0);
    expect(readOutbox(stores.outbox.get(), me)).toEqual([]);
    expect(online().of('EVENT')).toEqual([]);
  });

  it('a request written offline leaves with the connection and makes the relationship', async () => {
    const stores = { profile: memoryStore(), outbox: memoryStore() };
    stores.profile.set({ sk: toHex(sk), name: '我' });
    const { e, online } = engineOn(stores);
    await e.hello(peer);
    expect(e.rel(peer)).toBe('none');
    const socket = online();
    const [hello] = socket.of('EVENT').map((m) => m[1] as NostrEvent);
    socket.deliver(['OK', hello!.id, true, '']);
    await new Promise((r) => setTimeout(r, 0));
    expect(e.rel(peer)).toBe('outgoing');
    expect(e.unsent).toBe(0);
  });
});
