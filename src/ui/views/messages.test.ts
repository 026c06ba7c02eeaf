// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  fakeEngine,
  message,
  npubOf,
  uiOptions,
  type FakeEngine,
  type FakePeer,
} from '../fake-engine';
import { mountUi, type MountedUi } from '../shell';
import { OUTBOX_FULL } from '../../client/outbox';
import type { ChatMessage, Delivery } from '../../client/types';

const [A, B, C, D] = ['a', 'b', 'c', 'd'].map((c) => c.repeat(64)) as [
  string,
  string,
  string,
  string,
];

let root: HTMLElement;
let engine: FakeEngine;
let page: MountedUi;

function mount(people: Record<string, FakePeer>, name = 'Ada') {
  engine = fakeEngine(people, name);
  root = document.createElement('div');
  document.body.replaceChildren(root);
  page = mountUi(root, engine, uiOptions());
}

function open(pk: string) {
  page.navigate('messages', { peer: pk, detail: true });
  vi.advanceTimersByTime(16);
}

const texts = (selector: string) => [...root.querySelectorAll(selector)].map((n) => n.textContent);
const chatField = () => root.querySelector<HTMLInputElement>('[data-k="chat"]')!;
const sendButton = () => root.querySelector<HTMLButtonElement>('.foot button')!;

function type(text: string) {
  chatField().value = text;
  chatField().dispatchEvent(new Event('input'));
}

function pressEnter() {
  chatField().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', cancelable: true }));
}

function setVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  page.unmount();
  vi.useRealTimers();
  delete (document as unknown as Record<string, unknown>).visibilityState;
});

describe('side list', () => {
  test('friends by newest message; the rest keep record order and show their group', () => {
    mount({
      [A]: { rel: 'friend', name: 'Al' },
      [B]: { rel: 'friend', name: 'Bo', thread: [message('hi', 100, true)] },
      [C]: { rel: 'friend', name: 'Cy', thread: [message('old', 50), message('yo', 200)] },
      [D]: { rel: 'friend', thread: [] },
      ['e'.repeat(64)]: { rel: 'outgoing', name: 'Ed' },
    });
    engine.state.groups[D] = '同事';
    page.navigate('messages');
    vi.advanceTimersByTime(16);
    expect(texts('.side-list .group-label')).toEqual(['好友 · 4']);
    const unnamed = `${npubOf(D).slice(0, 12)}…`;
    expect(texts('.side-list .item .name')).toEqual(['Cy', 'Bo', 'Al', unnamed]);
    expect(texts('.side-list .item .sub')).toEqual(['yo', '我：hi', '普通好友', '同事']);
    expect(texts('.side-foot')).toEqual([`我：Ada · ${npubOf('1'.repeat(64)).slice(0, 12)}…`]);
  });

  test('the requests entry shows only with incoming requests and leads to the report box', () => {
    mount({ [A]: { rel: 'ignored' } });
    expect(texts('.side-list .name')).toEqual([]);
    mount({ [A]: { rel: 'incoming' }, [B]: { rel: 'incoming' }, [C]: { rel: 'ignored' } });
    const entry = root.querySelector<HTMLElement>('.side-list .item')!;
    expect(entry.querySelector('.badge.on')!.textContent).toBe('2');
    expect(entry.querySelector('.name')!.textContent).toBe('收到好友申请');
    expect(root.querySelector('.group-label')).toBeNull();
    entry.click();
    expect(page.ui.view).toBe('inbox');
  });

  test('unread badges only where there is something unread', () => {
    mount({ [A]: { rel: 'friend', unread: 3 }, [B]: { rel: 'friend', unread: 0 } });
    expect(texts('.side-list .item .badge')).toEqual(['3']);
  });

  test('a name with markup characters shows literally', () => {
    const name = '<b>x</b>&amp;<img src=x>';
    mount({ [A]: { rel: 'friend', name, thread: [message('<i>hi</i>', 5)] } });
    open(A);
    expect(texts('.side-list .name')).toEqual([name]);
    expect(texts('.head h1')).toEqual([name]);
    expect(root.querySelector('.bubble')!.firstChild!.textContent).toBe('<i>hi</i>');
    expect(root.querySelectorAll('b, img, i')).toHaveLength(0);
  });
});

describe('main pane', () => {
  test.each([
    ['no friends', {}, '还没有好友', 1],
    ['friends, none open', { [A]: { rel: 'friend' } }, '选一个好友开始聊天', 0],
  ] as const)('empty state with %s', (_case, people, heading, lines) => {
    mount({ ...people });
    expect(texts('.body .empty h2')).toEqual([heading]);
    expect(root.querySelectorAll('.empty p')).toHaveLength(lines);
    expect(texts('.empty button')).toEqual(['加好友', '去广场找人']);
  });

  test('a peer who is no longer a friend shows the empty pane', () => {
    mount({ [A]: { rel: 'friend' }, [B]: { rel: 'none' } });
    open(B);
    expect(root.querySelector('.thread')).toBeNull();
    expect(texts('.empty h1')).toEqual(['选一个好友开始聊天']);
  });

  test('the conversation: bubbles in order with who and time', () => {
    vi.setSystemTime(new Date(2024, 2, 9, 15, 0));
    const today = new Date(2024, 2, 9, 14, 5).getTime();
    const earlier = new Date(2024, 2, 7, 9, 1).getTime();
    const thread = [message('a\nb', earlier), message('c', today, true)];
    mount({ [A]: { rel: 'friend', name: 'Bo', thread } });
    open(A);
    const bubbles = [...root.querySelectorAll('section.body.thread .bubble')];
    expect(bubbles.map((b) => b.className)).toEqual(['bubble', 'bubble me']);
    expect(bubbles.map((b) => b.firstChild!.textContent)).toEqual(['a\nb', 'c']);
    expect(texts('.bubble .meta')).toEqual(['Bo · 3/7 09:01', '我 · 14:05 · 已发送']);
    expect(texts('.thread .sys')).toEqual(['你们已经是好友。聊天内容端到端加密，中继只保存密文。']);
    expect(chatField().getAttribute('placeholder')).toBe('写给 Bo');
    expect(texts('.head .tag')).toEqual(['普通好友']);
  });

  test('the conversation is marked read only while the page is visible', () => {
    mount({ [A]: { rel: 'friend', unread: 2, thread: [message('x', 1)] } });
    setVisibility('hidden');
    open(A);
    expect(engine.markRead).not.toHaveBeenCalled();
    expect(texts('.rail .badge')).toEqual(['2']);
    setVisibility('visible');
    vi.advanceTimersByTime(16);
    expect(engine.markRead).toHaveBeenCalledWith(A);
    // The same render already counts the open conversation as read, in the list and on the rail.
    expect(root.querySelectorAll('.side-list .badge, .rail .badge')).toHaveLength(0);
  });

  test('deleting a friend takes two clicks; the second blocks and closes the conversation', () => {
    mount({ [A]: { rel: 'friend', name: 'Bo' } });
    open(A);
    const del = () => root.querySelector<HTMLButtonElement>('.head .end .danger')!;
    expect(del().textContent).toBe('删除好友');
    del().click();
    expect(engine.block).not.toHaveBeenCalled();
    expect(del().textContent).toBe('确认删除并拉黑');
    expect(del().className).toBe('btn small danger primary');
    del().click();
    vi.advanceTimersByTime(16);
    expect(engine.block).toHaveBeenCalledWith(A);
    expect([page.ui.peer, page.ui.detail]).toEqual([null, false]);
    expect(texts('.side-list .name')).toEqual([]);
  });

  test('the report button opens that person in the report box', () => {
    mount({ [A]: { rel: 'friend' } });
    open(A);
    root.querySelector<HTMLButtonElement>('.head .end button')!.click();
    expect([page.ui.view, page.ui.inbox, page.ui.detail]).toEqual(['inbox', A, true]);
  });
});

describe('sending', () => {
  test('a blank message is neither sent nor reported', async () => {
    mount({ [A]: { rel: 'friend' } });
    open(A);
    type('   ');
    pressEnter();
    sendButton().click();
    await vi.advanceTimersByTimeAsync(16);
    expect(engine.chat).not.toHaveBeenCalled();
    expect(root.querySelector('.err')).toBeNull();
  });

  test('Enter twice sends once; success empties the field and jumps to the end', async () => {
    let finish!: () => void;
    mount({ [A]: { rel: 'friend' } });
    engine.chat.mockImplementation(() => new Promise<void>((resolve) => (finish = resolve)));
    open(A);
    type('  hello  ');
    pressEnter();
    pressEnter();
    await vi.advanceTimersByTimeAsync(16);
    expect(engine.chat).toHaveBeenCalledTimes(1);
    expect(engine.chat).toHaveBeenCalledWith(A, 'hello');
    expect([sendButton().textContent, sendButton().disabled]).toEqual(['发送中…', true]);
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(page.ui.jump).toBe(true);
    await vi.advanceTimersByTimeAsync(16);
    expect(chatField().value).toBe('');
    expect([sendButton().textContent, sendButton().disabled]).toEqual(['发送', false]);
  });

  test('offline: the button stays enabled; a message the outbox refuses shows why, keeps the text', async () => {
    mount({ [A]: { rel: 'friend' } });
    engine.status = 'offline';
    engine.chat.mockRejectedValue(new Error(OUTBOX_FULL));
    open(A);
    expect(sendButton().disabled).toBe(false);
    type('still here');
    pressEnter();
    await vi.advanceTimersByTimeAsync(16);
    expect(engine.chat).toHaveBeenCalledWith(A, 'still here');
    expect(texts('.foot .err')).toEqual([OUTBOX_FULL]);
    expect(chatField().value).toBe('still here');
  });

  test('each own message says where it is; a refused one gives the relay’s words, 重试 and 删除', async () => {
    vi.setSystemTime(new Date(2024, 2, 9, 15, 0));
    const at = new Date(2024, 2, 9, 14, 5).getTime();
    const own = (delivery: Delivery | undefined, i: number, reason?: string): ChatMessage => {
      const m = message(`m${i}`, at + i, true);
      if (delivery) m.delivery = delivery;
      if (reason) m.reason = reason;
      return m;
    };
    const thread = [
      message('theirs', at),
      own(undefined, 1),
      own('sending', 2),
      own('sent', 3),
      own('read', 4),
      own('refused', 5, 'blocked: <b>不收</b>'),
    ];
    mount({ [A]: { rel: 'friend', name: 'Bo', thread } });
    open(A);
    expect(texts('.bubble .meta')).toEqual([
      'Bo · 14:05',
      '我 · 14:05 · 已发送',
      '我 · 14:05 · 发送中…',
      '我 · 14:05 · 已发送',
      '我 · 14:05 · 已读',
      '我 · 14:05 · 没有发出：<b>不收</b>',
    ]);
    // The relay's reason is text, never markup.
    expect(root.querySelector('.bubble b')).toBeNull();
    const refused = root.querySelectorAll('.bubble')[5]!;
    expect(refused.className).toBe('bubble me refused');
    expect(root.querySelectorAll('.bubble button').length).toBe(2);
    const [retry, drop] = [...refused.querySelectorAll('button')];
    expect([retry!.textContent, drop!.textContent]).toEqual(['重试', '删除']);
    retry!.click();
    drop!.click();
    expect(engine.resend).toHaveBeenCalledWith(thread[5]!.id);
    expect(engine.discard).toHaveBeenCalledWith(thread[5]!.id);
  });
});
