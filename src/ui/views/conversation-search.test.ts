// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { ChatMessage } from '../../client/types';
import { formatTime } from '../controls';
import { fakeEngine, message, uiOptions, type FakeEngine } from '../fake-engine';
import { mountUi, type MountedUi } from '../shell';
import { HIGHLIGHT_MS, MAX_HITS, MAX_QUERY, searchThread } from './conversation-search';

const thread: ChatMessage[] = [
  message('周末一起看看 Rust 的异步运行时？', 1000),
  message('好的，我先读一下 tokio 的源码', 2000, true),
  message('RUST 的 Pin 真难懂 😀', 3000),
  message('明天见', 4000, true),
  message('İstanbul 的会议', 5000),
];

describe('searchThread', () => {
  test.each([
    ['a Chinese substring', '异步', [1000]],
    ['a Chinese substring inside a word', '源', [2000]],
    ['Latin in any case, newest first', 'rUsT', [3000, 1000]],
    ['blanks around the query', '  tokio ', [2000]],
    ['an emoji', '😀', [3000]],
    ['half an emoji matches nothing', '\uD83D', []],
    ['a query of blanks', ' \u3000 ', []],
    ['the empty query', '', []],
    ['no such text', '没有的词', []],
    ['a text whose lower case is longer', 'istanbul', []],
    ['a text whose lower case is longer, in its own case', 'İstanbul', [5000]],
  ])('%s', (_name, query, want) => {
    const { hits, total } = searchThread(thread, query);
    expect(hits.map((m) => m.ms)).toEqual(want);
    expect(total).toBe(want.length);
  });

  test('lists at most 50 hits, the newest, and counts the rest', () => {
    const many = Array.from({ length: 4000 }, (_, i) => message(i % 3 === 0 ? `第 ${i} 条：部署` : '闲聊', i));
    const { hits, total } = searchThread(many, '部署');
    expect(total).toBe(1334);
    expect(hits.length).toBe(MAX_HITS);
    expect(hits[0]!.ms).toBe(3999);
    expect(hits.at(-1)!.ms).toBe(3999 - 3 * (MAX_HITS - 1));
  });

  test('a query past the bound is cut to its first 100 characters', () => {
    const long = '字'.repeat(MAX_QUERY);
    const text = [message(long, 1)];
    expect(searchThread(text, long + '多').total).toBe(1);
    expect(searchThread(text, long.slice(1) + '多').total).toBe(0);
  });
});

describe('the search of a conversation', () => {
  const FRIEND = 'a'.repeat(64);
  let root: HTMLElement;
  let engine: FakeEngine;
  let page: MountedUi;

  beforeEach(() => {
    vi.useFakeTimers();
    engine = fakeEngine({ [FRIEND]: { rel: 'friend', name: 'Bo', thread } });
    root = document.createElement('div');
    document.body.replaceChildren(root);
    page = mountUi(root, engine, uiOptions());
    page.navigate('messages', { peer: FRIEND, detail: true });
    vi.advanceTimersByTime(16);
  });

  afterEach(() => {
    page.unmount();
    vi.useRealTimers();
  });

  const toggle = () => root.querySelector<HTMLButtonElement>('[data-f="search-toggle"]')!;
  const field = () => root.querySelector<HTMLInputElement>('[data-k="search"]');
  const hits = () => [...root.querySelectorAll<HTMLButtonElement>('.search-hit')];
  const status = () => root.querySelector('.search-panel [role="status"]')!.textContent;
  function type(text: string) {
    field()!.value = text;
    field()!.dispatchEvent(new Event('input'));
    vi.advanceTimersByTime(16);
  }

  test('opens with a labelled field; typing lists the hits with their time, or says none', () => {
    expect(field()).toBeNull();
    expect(toggle().getAttribute('aria-expanded')).toBe('false');
    toggle().click();
    expect(toggle().getAttribute('aria-expanded')).toBe('true');
    expect(field()!.getAttribute('aria-label')).toBe('搜索这段对话');
    expect(document.activeElement).toBe(field());
    vi.advanceTimersByTime(16);
    const renders = vi.spyOn(root, 'replaceChildren');
    type('rust');
    expect(status()).toBe('找到 2 条');
    expect(hits().map((h) => h.querySelector('.when')!.textContent)).toEqual([
      `Bo · ${formatTime(3000)}`,
      `Bo · ${formatTime(1000)}`,
    ]);
    expect(hits()[0]!.querySelector('mark')!.textContent).toBe('RUST');
    expect(document.activeElement).toBe(field());
    type('没有的词');
    expect(status()).toBe('没有找到');
    expect(hits()).toEqual([]);
    // An input method's letters search nothing until it ends.
    field()!.value = 'ru';
    field()!.dispatchEvent(new InputEvent('input', { isComposing: true }));
    expect(status()).toBe('没有找到');
    field()!.value = '异步';
    field()!.dispatchEvent(new Event('compositionend'));
    expect(status()).toBe('找到 1 条');
    // Typing rebuilt only the hits, never the conversation.
    vi.advanceTimersByTime(100);
    expect(renders).not.toHaveBeenCalled();
  });

  test('choosing a hit marks its bubble to be revealed and highlighted, for a while', () => {
    toggle().click();
    type('明天');
    hits()[0]!.click();
    const found = () => root.querySelector<HTMLElement>('.thread .bubble.found');
    expect(found()!.textContent).toContain('明天见');
    expect(found()!.getAttribute('data-reveal')).toMatch(/^found:4000:/);
    // The panel stays, so another hit can be chosen.
    expect(field()!.value).toBe('明天');
    vi.advanceTimersByTime(HIGHLIGHT_MS + 16);
    expect(found()).toBeNull();
    expect(field()).not.toBeNull();
  });

  test('Escape closes the search, clears its text and gives the keyboard back to the button', () => {
    toggle().click();
    type('rust');
    hits()[0]!.focus();
    hits()[0]!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(field()).toBeNull();
    expect(root.querySelector('.search-panel')).toBeNull();
    expect(document.activeElement).toBe(toggle());
    toggle().click();
    expect(field()!.value).toBe('');
  });

  test('past 50 hits, the rest are counted', () => {
    engine = fakeEngine({
      [FRIEND]: {
        rel: 'friend',
        name: 'Bo',
        thread: Array.from({ length: 60 }, (_, i) => message(`部署 ${i}`, 1000 + i)),
      },
    });
    page = mountUi(root, engine, uiOptions());
    page.navigate('messages', { peer: FRIEND, detail: true });
    vi.advanceTimersByTime(16);
    toggle().click();
    type('部署');
    expect(status()).toBe('找到 60 条');
    expect(hits().length).toBe(MAX_HITS);
    expect(root.querySelector('.search-more')!.textContent).toBe('还有 10 条，换个更具体的词试试');
  });
});
