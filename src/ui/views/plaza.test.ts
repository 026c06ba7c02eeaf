// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { Card, Relationship } from '../../client/types';
import { fakeEngine, ME, uiOptions, type FakeEngine } from '../fake-engine';
import { mountUi, type MountedUi } from '../shell';

const BO = 'b'.repeat(64);
const CY = 'c'.repeat(64);

const card = (pk: string, at: number, name: string): Card => ({
  pk,
  at,
  name,
  intro: `${name} 的介绍`,
  skills: ['Go'],
});

let root: HTMLElement;
let engine: FakeEngine;
let page: MountedUi;

async function openPlaza(relation: Relationship, cards: Card[]) {
  engine = fakeEngine(relation === 'none' ? {} : { [BO]: { rel: relation, name: 'Bo' } });
  engine.search.mockResolvedValue(cards);
  root = document.createElement('div');
  document.body.replaceChildren(root);
  page = mountUi(root, engine, uiOptions());
  page.navigate('plaza');
  await vi.advanceTimersByTimeAsync(16);
}

const tiles = () => [...root.querySelectorAll('.pcard')];
const action = (tile: Element) => tile.querySelector('.act')!;
const click = async (node: Element | null | undefined) => {
  (node as HTMLElement).click();
  await vi.advanceTimersByTimeAsync(16);
};

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  page.unmount();
  vi.useRealTimers();
});

describe('plaza', () => {
  test('the first visit searches once; the own card is dropped, newest first, ties in relay order', async () => {
    const cards = [card(CY, 5, 'Cy'), card(ME, 9, 'Me'), card(BO, 5, 'Bo'), card('d'.repeat(64), 7, 'Di')];
    await openPlaza('none', cards);
    expect(engine.search).toHaveBeenCalledExactlyOnceWith('');
    expect(tiles().map((t) => t.querySelector('b')!.textContent)).toEqual(['Di', 'Cy', 'Bo']);
    expect(root.querySelector('.head h2')!.textContent).toBe('3 人');
    page.navigate('card');
    page.navigate('plaza');
    await vi.advanceTimersByTimeAsync(16);
    expect(engine.search).toHaveBeenCalledTimes(1);
    expect(tiles()).toHaveLength(3);
  });

  // What a tile offers, by the relation to its author, and where its button leads.
  test.each([
    ['friend', '发消息', ['messages', { peer: BO, detail: true }]],
    ['outgoing', '已申请，等对方同意', null],
    ['incoming', '对方已申请 · 去看', ['inbox', { inbox: BO, detail: true }]],
    ['ignored', '对方已申请 · 去看', ['inbox', { inbox: BO, detail: true }]],
    ['none', '申请加好友', null],
  ] as const)('%s → %s', async (relation, text, goes) => {
    await openPlaza(relation, [card(BO, 1, 'Bo')]);
    const act = action(tiles()[0]!);
    expect(act.textContent).toBe(text);
    if (goes) {
      await click(act.querySelector('button'));
      const [view, fields] = goes;
      expect(page.ui.view).toBe(view);
      expect(page.ui).toMatchObject(fields);
    }
  });

  test('a request takes two clicks, notes the card, shows the sending state and the outcome', async () => {
    await openPlaza('none', [card(BO, 1, 'Bo')]);
    let send!: () => void;
    engine.hello.mockImplementation(() => new Promise<void>((resolve) => (send = resolve)));
    await click(action(tiles()[0]!).querySelector('button'));
    expect(engine.hello).not.toHaveBeenCalled();
    expect(action(tiles()[0]!).textContent).toBe('确认（会附上你的名片）');
    await click(action(tiles()[0]!).querySelector('button'));
    expect(engine.note).toHaveBeenCalledExactlyOnceWith(BO, expect.objectContaining({ name: 'Bo' }));
    expect(engine.hello).toHaveBeenCalledExactlyOnceWith(BO);
    expect(action(tiles()[0]!).textContent).toBe('发送中…');
    send();
    engine.peers[BO] = { rel: 'outgoing' };
    await vi.advanceTimersByTimeAsync(16);
    expect(action(tiles()[0]!).textContent).toBe('已申请，等对方同意');
    const toast = root.querySelector('.toast')!;
    expect(toast.getAttribute('role')).toBe('status');
    expect(toast.querySelector('span')!.textContent).toBe(
      '申请已发出，对方同意后你们就是好友。匹配报告在「报告箱」里。',
    );
    // The toast's button opens the report on that person, and the toast goes.
    await click(toast.querySelector('button'));
    expect([page.ui.view, page.ui.inbox, page.ui.detail]).toEqual(['inbox', BO, true]);
    expect(root.querySelector('.toast')).toBeNull();
  });

  test('a result from before an import never offers a request to the own new card', async () => {
    await openPlaza('none', [card(BO, 1, 'Bo'), card(CY, 2, 'Cy')]);
    engine.pk = CY;
    page.render();
    expect(tiles().map((t) => t.querySelector('b')!.textContent)).toEqual(['Bo']);
    expect(root.querySelector('.head h2, .head h1')!.textContent).toBe('1 人');
  });

  test.each([
    ['unpublished', false, '还没有人发布名片', ['去发布', '邀请朋友'], 'card'],
    ['published', true, '除了你，还没有人发布名片', ['邀请朋友'], 'add'],
  ] as const)('an empty plaza, own card %s: says nobody published yet and offers the way on', async (_n, published, heading, buttons, first) => {
    await openPlaza('none', [card(ME, 3, 'Me')]);
    engine.state.published = published;
    page.render();
    const empty = root.querySelector('.main .empty')!;
    expect(empty.querySelector('h3')!.textContent).toBe(heading);
    expect([...empty.querySelectorAll('button')].map((b) => b.textContent)).toEqual(buttons);
    expect(root.querySelector('.main')!.textContent).not.toMatch(/0 人|没有找到/);
    await click(empty.querySelector('button'));
    expect(page.ui.view).toBe(first);
  });

  test('a failed request shows the message under the card and offers the request again', async () => {
    await openPlaza('none', [card(BO, 1, 'Bo')]);
    engine.hello.mockRejectedValue(new Error('中继连不上，稍后再试'));
    await click(action(tiles()[0]!).querySelector('button'));
    await click(action(tiles()[0]!).querySelector('button'));
    expect(action(tiles()[0]!).textContent).toBe('申请加好友中继连不上，稍后再试');
  });

  test.each([
    ['a result with no cards and a keyword', 'go', [], 'online', '没有找到换个关键词试试。'],
    ['no result while offline', '', null, 'offline', '连上中继后才能找人。'],
  ] as const)('empty state: %s', async (_name, keyword, cards, status, shown) => {
    await openPlaza('none', []);
    page.ui.drafts.q = keyword;
    page.ui.cards = cards === null ? null : [...cards];
    engine.status = status;
    page.render();
    expect(root.querySelector('.main .empty')!.textContent).toBe(shown);
  });

  test('a failed search keeps the earlier result and shows the message', async () => {
    await openPlaza('none', [card(BO, 1, 'Bo')]);
    engine.search.mockRejectedValue(new Error('中继连不上，稍后再试'));
    const field = root.querySelector<HTMLInputElement>('[data-k="q"]')!;
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await vi.advanceTimersByTimeAsync(16);
    expect(tiles()).toHaveLength(1);
    expect(root.querySelector('.main .err')!.textContent).toBe('中继连不上，稍后再试');
  });
});
