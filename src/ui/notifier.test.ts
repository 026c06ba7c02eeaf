// The rules that decide whether a live message raises a notification, and what it says.
import { describe, expect, it, vi } from 'vitest';
import type { LiveMessage, Relationship } from '../client/types';
import { fakeEngine } from './fake-engine';
import {
  noticeFor,
  noticeKind,
  startNotifier,
  type NotificationApi,
  type NotifyPlatform,
} from './notifier';

const PEER = 'a'.repeat(64);

function live(before: Relationship, payload: Record<string, unknown>): LiveMessage {
  return { peer: PEER, before, payload };
}

describe('noticeKind', () => {
  it.each([
    ['a hello from nobody in particular', 'none', { t: 'hello' }, 'request'],
    ['a hello answering the own request', 'outgoing', { t: 'hello' }, 'accept'],
    ['an accept answering the own request', 'outgoing', { t: 'accept' }, 'accept'],
    ['a friend chatting', 'friend', { t: 'chat', text: 'hi' }, 'message'],
    ['a second hello of a pending request', 'incoming', { t: 'hello' }, null],
    ['a hello from someone ignored', 'ignored', { t: 'hello' }, null],
    ['a hello from a friend', 'friend', { t: 'hello' }, null],
    ['an accept nobody asked for', 'none', { t: 'accept' }, null],
    ["a stranger's chat", 'none', { t: 'chat', text: 'hi' }, null],
    ["a requester's chat", 'incoming', { t: 'chat', text: 'hi' }, null],
    ['a chat without text', 'friend', { t: 'chat', text: 5 }, null],
    ['an unknown payload', 'friend', { t: 'poke' }, null],
  ] as const)('%s', (_what, before, payload, kind) => {
    expect(noticeKind(live(before, payload))).toBe(kind);
  });
});

describe('noticeFor', () => {
  it('tags by person and kind, and keeps message texts out unless previews are on', () => {
    const other = 'b'.repeat(64);
    const tags = new Set([
      noticeFor('message', PEER, 'Bo', { text: '1' }, false).tag,
      noticeFor('message', PEER, 'Bo', { text: '2' }, true).tag,
      noticeFor('request', PEER, 'Bo', {}, false).tag,
      noticeFor('message', other, 'Cy', { text: '1' }, false).tag,
    ]);
    expect(tags.size).toBe(3);

    expect(noticeFor('message', PEER, 'Bo', { text: '秘密' }, false)).toMatchObject({
      title: 'Bo',
      body: '发来一条消息',
    });
    expect(noticeFor('message', PEER, 'Bo', { text: ' <b>秘密</b> ' }, true).body).toBe(
      '<b>秘密</b>',
    );
    // Blank text has nothing to preview.
    expect(noticeFor('message', PEER, 'Bo', { text: '  ' }, true).body).toBe('发来一条消息');
    expect([...noticeFor('message', PEER, 'Bo', { text: '字'.repeat(500) }, true).body]).toHaveLength(120);
    expect(noticeFor('request', PEER, 'Bo', { text: 'x' }, true).body).toBe('发来好友申请');
    expect(noticeFor('accept', PEER, 'Bo', {}, true).body).toBe('通过了你的好友申请');
  });
});

describe('startNotifier', () => {
  function setup(opts: { front?: boolean; permission?: NotificationPermission } = {}) {
    const engine = fakeEngine({ [PEER]: { rel: 'friend', name: 'Bo' } });
    engine.state.notify = true;
    const made: { title: string; options?: NotificationOptions; n: Notification }[] = [];
    const Api = vi.fn(function (this: Notification, title: string, options?: NotificationOptions) {
      const n = { close: vi.fn(), onclick: null } as unknown as Notification;
      made.push({ title, options, n });
      return n;
    }) as unknown as NotificationApi;
    Object.assign(Api, { permission: opts.permission ?? 'granted' });
    const platform: NotifyPlatform = {
      api: () => Api,
      inFront: () => opts.front ?? false,
      focus: vi.fn(),
    };
    const navigate = vi.fn();
    const showToast = vi.fn();
    const stop = startNotifier({ engine, navigate, showToast }, platform);
    return { engine, made, platform, navigate, showToast, stop };
  }

  it('notifies only while switched on, permitted, away, and not from blocked or ignored people', () => {
    const chat = live('friend', { t: 'chat', text: 'hi' });
    const cases: [string, (s: ReturnType<typeof setup>) => void, number][] = [
      ['all set', () => {}, 1],
      ['switched off', (s) => delete s.engine.state.notify, 0],
      ['blocked', (s) => (s.engine.state.blocked[PEER] = true), 0],
      ['ignored', (s) => (s.engine.state.ignored[PEER] = true), 0],
    ];
    for (const [what, change, count] of cases) {
      const s = setup();
      change(s);
      s.engine.onLive(chat);
      expect(s.made.length, what).toBe(count);
    }
    for (const [what, s] of [
      ['page in front', setup({ front: true })],
      ['permission denied', setup({ permission: 'denied' })],
    ] as const) {
      s.engine.onLive(chat);
      expect(s.made.length, what).toBe(0);
    }
  });

  it('opens the conversation or the report box on a click, and stops when told', () => {
    const s = setup();
    s.engine.onLive(live('friend', { t: 'chat', text: 'hi' }));
    s.engine.onLive(live('none', { t: 'hello', name: 'Bo' }));
    expect(s.made.map((m) => m.options?.tag)).toEqual([`message:${PEER}`, `request:${PEER}`]);
    s.made[0]!.n.onclick!(new Event('click'));
    expect(s.navigate).toHaveBeenLastCalledWith('messages', { peer: PEER, detail: true });
    s.made[1]!.n.onclick!(new Event('click'));
    expect(s.navigate).toHaveBeenLastCalledWith('inbox', { inbox: PEER, detail: true });
    expect(s.platform.focus).toHaveBeenCalledTimes(2);
    expect(s.made[0]!.n.close).toHaveBeenCalled();

    s.stop();
    s.engine.onLive(live('friend', { t: 'chat', text: 'hi' }));
    expect(s.made).toHaveLength(2);
  });

  it('tells of an acceptance on the page too, naming the person, with the way to the chat', () => {
    for (const front of [true, false]) {
      const s = setup({ front });
      s.engine.onLive(live('outgoing', { t: 'accept', name: 'Bo' }));
      expect(s.made.length, `front ${front}`).toBe(front ? 0 : 1);
      expect(s.showToast).toHaveBeenCalledExactlyOnceWith('Bo 通过了你的好友申请', {
        caption: '去聊天',
        run: expect.any(Function),
      });
      s.showToast.mock.calls[0]![1].run();
      expect(s.navigate).toHaveBeenCalledWith('messages', { peer: PEER, detail: true });
    }
    // Nothing else is told on the page, and nothing from someone blocked.
    const s = setup({ front: true });
    s.engine.onLive(live('friend', { t: 'chat', text: 'hi' }));
    s.engine.onLive(live('none', { t: 'hello' }));
    s.engine.state.blocked[PEER] = true;
    s.engine.onLive(live('outgoing', { t: 'hello' }));
    expect(s.showToast).not.toHaveBeenCalled();
  });
});
