// @vitest-environment happy-dom
// What the mount tells and forgets on its own: a toast that offers a next step, errors that stay
// in their view, and the mark on 消息 for a friend who just accepted.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { fakeEngine, uiOptions, type FakeEngine } from './fake-engine';
import { mountUi, type MountedUi } from './shell';

const FRIEND = 'a'.repeat(64);
const OTHER = 'c'.repeat(64);

let root: HTMLElement;
let engine: FakeEngine;
let page: MountedUi;

const railBadge = (caption: string) =>
  [...root.querySelectorAll('nav.rail button')]
    .find((b) => b.textContent!.includes(caption))!
    .querySelector('.badge')?.textContent ?? null;

beforeEach(() => {
  vi.useFakeTimers();
  engine = fakeEngine({ [FRIEND]: { rel: 'friend', name: 'Bo' }, [OTHER]: { rel: 'outgoing' } });
  root = document.createElement('div');
  document.body.replaceChildren(root);
  page = mountUi(root, engine, uiOptions());
});

afterEach(() => {
  page.unmount();
  vi.useRealTimers();
});

describe('the toast', () => {
  test('with a next step: a button inside the status that runs it once and closes the toast', async () => {
    const run = vi.fn();
    page.showToast('Bo 通过了你的好友申请', { caption: '去聊天', run });
    await vi.advanceTimersByTimeAsync(16);
    const toast = root.querySelector('.toast[role="status"]')!;
    expect(toast.textContent).toBe('Bo 通过了你的好友申请去聊天');
    toast.querySelector('button')!.click();
    await vi.advanceTimersByTimeAsync(16);
    expect(run).toHaveBeenCalledTimes(1);
    expect(root.querySelector('.toast')).toBeNull();
  });

  test.each([
    ['a plain toast', undefined, 3500],
    ['one with a step', { caption: '打开报告箱', run: () => {} }, 8000],
  ])('%s stays for its time; a plain one after it drops the step', async (_n, action, ms) => {
    page.showToast('第一条', action);
    await vi.advanceTimersByTimeAsync(ms - 100);
    expect(root.querySelector('.toast')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(200);
    expect(root.querySelector('.toast')).toBeNull();
    page.showToast('带按钮', { caption: '去看看', run: () => {} });
    page.showToast('不带按钮');
    await vi.advanceTimersByTimeAsync(16);
    expect(root.querySelector('.toast button')).toBeNull();
  });
});

describe('errors belong to their view', () => {
  test('leaving the view forgets its errors; typing in the field forgets the field’s', async () => {
    page.navigate('add');
    page.ui.err.add = '没认出这个 ID。';
    page.render();
    const field = root.querySelector<HTMLInputElement>('[data-k="add"]')!;
    expect(root.querySelector('.err')!.textContent).toBe('没认出这个 ID。');
    field.value = 'npub1';
    field.dispatchEvent(new Event('input'));
    await vi.advanceTimersByTimeAsync(16);
    expect(root.querySelector('.err')).toBeNull();

    page.ui.err.add = '没认出这个 ID。';
    page.navigate('card');
    await vi.advanceTimersByTimeAsync(16);
    page.navigate('add');
    await vi.advanceTimersByTimeAsync(16);
    expect(root.querySelector('.err')).toBeNull();
  });
});

describe('a friend who just accepted', () => {
  test('marks 消息 until the conversation is opened, counted once beside unread messages', async () => {
    engine.state.newFriends = { [FRIEND]: true, [OTHER]: true };
    page.render();
    // Only a friend counts: the other request is still waiting.
    expect(railBadge('消息')).toBe('1');
    engine.peers[FRIEND]!.unread = 2;
    page.render();
    expect(railBadge('消息')).toBe('2');
    page.navigate('messages', { peer: FRIEND, detail: true });
    await vi.advanceTimersByTimeAsync(16);
    expect(engine.markRead).toHaveBeenCalledWith(FRIEND);
    expect(railBadge('消息')).toBeNull();
  });
});
