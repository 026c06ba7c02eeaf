// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { avatar, copyText, el, formatTime, thinking } from './controls';
import { fakeEngine, message, uiOptions, type FakeEngine } from './fake-engine';
import { mountUi, type MountedUi } from './shell';

const FRIEND = 'a'.repeat(64);
const ASKER = 'b'.repeat(64);

let root: HTMLElement;
let engine: FakeEngine;
let page: MountedUi;

function mount(fake: FakeEngine, extra = {}) {
  engine = fake;
  root = document.createElement('div');
  document.body.replaceChildren(root);
  page = mountUi(root, fake, uiOptions(extra));
}

function openChat() {
  page.navigate('messages', { peer: FRIEND, detail: true });
  vi.advanceTimersByTime(16);
  return chatField();
}

const chatField = () => root.querySelector<HTMLInputElement>('[data-k="chat"]')!;
const texts = (selector: string) => [...root.querySelectorAll(selector)].map((n) => n.textContent);

function type(field: HTMLInputElement, text: string) {
  field.value = text;
  field.dispatchEvent(new Event('input'));
}

beforeEach(() => {
  vi.useFakeTimers();
  mount(fakeEngine({ [FRIEND]: { rel: 'friend', name: 'Bo' } }));
});

afterEach(() => {
  page.unmount();
  vi.useRealTimers();
});

describe('render loop', () => {
  test('typing only stores the draft; a later render keeps text, focus and caret', () => {
    const field = openChat();
    const renders = vi.spyOn(root, 'replaceChildren');
    field.focus();
    type(field, 'hello world');
    field.setSelectionRange(2, 5);
    vi.advanceTimersByTime(1000);
    expect(renders).not.toHaveBeenCalled();

    engine.onChange();
    engine.onChange();
    vi.advanceTimersByTime(16);
    expect(renders).toHaveBeenCalledTimes(1);
    const rebuilt = chatField();
    expect(rebuilt).not.toBe(field);
    expect(rebuilt.value).toBe('hello world');
    expect(document.activeElement).toBe(rebuilt);
    expect([rebuilt.selectionStart, rebuilt.selectionEnd]).toEqual([2, 5]);
  });

  test('a render asked for during a composition happens once, after it ends', () => {
    const field = openChat();
    const renders = vi.spyOn(root, 'replaceChildren');
    field.dispatchEvent(new Event('compositionstart'));
    engine.onChange();
    engine.onChange();
    vi.advanceTimersByTime(1000);
    expect(renders).not.toHaveBeenCalled();
    field.dispatchEvent(new Event('compositionend'));
    vi.advanceTimersByTime(1000);
    expect(renders).toHaveBeenCalledTimes(1);
  });

  test('a composition without render requests renders nothing when it ends', () => {
    const field = openChat();
    const renders = vi.spyOn(root, 'replaceChildren');
    field.dispatchEvent(new Event('compositionstart'));
    field.dispatchEvent(new Event('compositionend'));
    vi.advanceTimersByTime(1000);
    expect(renders).not.toHaveBeenCalled();
  });

  test.each([
    ['Enter', { key: 'Enter' }, false, 1],
    ['Shift+Enter', { key: 'Enter', shiftKey: true }, false, 0],
    ['Enter flagged as composing', { key: 'Enter', isComposing: true }, false, 0],
    ['Enter that ended a composition (229)', { key: 'Enter', keyCode: 229 }, false, 0],
    ['Enter between compositionstart and end', { key: 'Enter' }, true, 0],
    ['another key', { key: 'a' }, false, 0],
  ])('%s runs the action %i time(s)', (_name, init, composing, runs) => {
    const field = openChat();
    type(field, 'hi');
    if (composing) field.dispatchEvent(new Event('compositionstart'));
    const event = new KeyboardEvent('keydown', { ...init, cancelable: true });
    field.dispatchEvent(event);
    expect(engine.chat).toHaveBeenCalledTimes(runs);
    expect(event.defaultPrevented).toBe(runs === 1);
  });

  test('the conversation stays at its end when it was there or after a jump, else where it was', () => {
    const height = vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockReturnValue(1000);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(300);
    try {
      engine.peers[FRIEND]!.thread = [message('one', 1)];
      openChat();
      const thread = () => root.querySelector('.thread')!;
      expect(thread().scrollTop).toBe(1000);

      scrollPane(thread(), 640); // 60 px from the end: still "at the end"
      page.render();
      expect(thread().scrollTop).toBe(1000);

      scrollPane(thread(), 100); // reading further back
      page.render();
      expect(thread().scrollTop).toBe(100);

      page.ui.jump = true;
      page.render();
      expect(thread().scrollTop).toBe(1000);
      expect(page.ui.jump).toBe(false);
    } finally {
      height.mockRestore();
      vi.restoreAllMocks();
    }
  });
});

/** Scrolls a pane as a person does: the offset changes, then the pane says so. */
function scrollPane(node: Element, top: number) {
  node.scrollTop = top;
  node.dispatchEvent(new Event('scroll'));
}

describe('what survives a rebuild', () => {
  const REPORTED = 'c'.repeat(64);

  test.each([
    ['the card view', 'card', {}, '.main .body'],
    ['the projects view', 'projects', {}, '.main .body'],
    ['the plaza results', 'plaza', {}, '.main .body'],
    ['the messages list', 'messages', {}, '.side-list'],
    ['the report list', 'inbox', {}, '.side-list'],
    ['the report pane', 'inbox', { inbox: REPORTED, detail: true }, '.main .body'],
    ['the rail', 'card', {}, '.rail'],
  ] as const)('%s keeps its offset through renders and a toast', (_name, view, fields, pane) => {
    mount(fakeEngine({ [REPORTED]: { rel: 'incoming', name: 'Cy' } }));
    page.navigate(view, fields);
    vi.advanceTimersByTime(16);
    scrollPane(root.querySelector(pane)!, 240);
    engine.onChange();
    vi.advanceTimersByTime(16);
    expect(root.querySelector(pane)!.scrollTop).toBe(240);
    // An offline banner appearing above the pane and the toast coming and going
    engine.status = 'offline';
    page.showToast('x');
    vi.advanceTimersByTime(3600);
    expect(root.querySelector('.toast')).toBeNull();
    expect(root.querySelector(pane)!.scrollTop).toBe(240);
    // Another view's pane at the same place starts at its top, and so does this one on return
    page.navigate(view === 'card' ? 'projects' : 'card');
    vi.advanceTimersByTime(16);
    expect(root.querySelector('.main .body')!.scrollTop).toBe(0);
    page.navigate(view, fields);
    vi.advanceTimersByTime(16);
    expect(root.querySelector(pane)!.scrollTop).toBe(0);
  });

  test('a pane scrolled within the frame before its scroll event keeps its offset', () => {
    page.navigate('card');
    vi.advanceTimersByTime(16);
    root.querySelector('.main .body')!.scrollTop = 180; // no event yet
    page.render();
    expect(root.querySelector('.main .body')!.scrollTop).toBe(180);
  });

  test("the report pane starts at the top for the next person; the list keeps its place", () => {
    const OTHER = 'd'.repeat(64);
    mount(fakeEngine({ [REPORTED]: { rel: 'incoming' }, [OTHER]: { rel: 'incoming' } }));
    page.navigate('inbox', { inbox: REPORTED, detail: true });
    vi.advanceTimersByTime(16);
    scrollPane(root.querySelector('.main .body')!, 300);
    scrollPane(root.querySelector('.side-list')!, 50);
    root.querySelector<HTMLElement>(`[data-f="report:${OTHER}"]`)!.click();
    vi.advanceTimersByTime(16);
    expect(page.ui.inbox).toBe(OTHER);
    expect(root.querySelector('.main .body')!.scrollTop).toBe(0);
    expect(root.querySelector('.side-list')!.scrollTop).toBe(50);
  });

  test('a focused control keeps the focus through a render, by key or by caption', () => {
    page.navigate('card');
    vi.advanceTimersByTime(16);
    const controls: [string, () => HTMLElement][] = [
      ['rail', () => root.querySelector('[data-f="rail:plaza"]')!],
      ['field', () => root.querySelector('[data-k="relay"]')!],
      ['unnamed button', () => [...root.querySelectorAll<HTMLElement>('button')].find((b) => b.textContent === '复制 ID')!],
    ];
    for (const [name, find] of controls) {
      const before = find();
      before.focus();
      page.render();
      expect({ name, same: find() !== before, focused: document.activeElement === find() }).toEqual({
        name,
        same: true,
        focused: true,
      });
    }
  });

  test('a two-step button keeps the focus when it arms', () => {
    openChat();
    const del = () => root.querySelector<HTMLElement>(`[data-f="del:${FRIEND}"]`)!;
    del().focus();
    del().click();
    expect(del().textContent).toBe('确认删除并拉黑');
    expect(document.activeElement).toBe(del());
  });

  test('the focus goes to the heading when its control is gone', () => {
    page.navigate('card');
    vi.advanceTimersByTime(16);
    [...root.querySelectorAll<HTMLElement>('button')].find((b) => b.textContent === '显示密钥')!.click();
    const hide = root.querySelector<HTMLElement>('[data-f="showKey"]')!;
    expect(hide.textContent).toBe('收起');
    hide.focus();
    hide.click();
    expect(root.querySelector('[data-f="showKey"]')!.textContent).toBe('显示密钥');
    expect(document.activeElement).toBe(root.querySelector('[data-f="showKey"]'));

    root.querySelector<HTMLElement>('[data-f="showKey"]')!.remove();
    root.querySelector<HTMLElement>('[data-k="relay"]')!.focus();
    root.querySelector('[data-k="relay"]')!.setAttribute('data-k', 'gone');
    page.render();
    expect(document.activeElement).toBe(root.querySelector('h1'));
  });

  test.each([
    ['messages', {}, '消息'],
    ['messages', { peer: FRIEND, detail: true }, 'Bo'],
    ['inbox', {}, '报告箱'],
    ['inbox', { inbox: ASKER, detail: true }, 'Al'],
    ['plaza', {}, '找人'],
    ['add', {}, '加好友'],
    ['projects', {}, '项目'],
    ['card', {}, '名片'],
  ] as const)('navigating to %s %o focuses its one level-one heading', (view, fields, heading) => {
    mount(fakeEngine({ [FRIEND]: { rel: 'friend', name: 'Bo' }, [ASKER]: { rel: 'incoming', name: 'Al' } }));
    root.querySelector<HTMLElement>('[data-f="rail:plaza"]')!.focus();
    page.navigate(view, fields);
    vi.advanceTimersByTime(16);
    expect(texts('h1')).toEqual([heading]);
    expect(root.querySelectorAll('main')).toHaveLength(1);
    expect(document.activeElement).toBe(root.querySelector('h1'));
    expect(root.querySelector('h1')!.getAttribute('tabindex')).toBe('-1');
  });

  test('a new result is brought into view once, not at every render', () => {
    const shown = vi.spyOn(HTMLElement.prototype, 'scrollIntoView').mockImplementation(() => {});
    try {
      page.navigate('card');
      vi.advanceTimersByTime(16);
      expect(shown).not.toHaveBeenCalled();
      [...root.querySelectorAll<HTMLElement>('button')].find((b) => b.textContent === '显示密钥')!.click();
      expect(shown.mock.contexts).toEqual([root.querySelector('.secret')]);
      page.render();
      page.showToast('x');
      vi.advanceTimersByTime(3600);
      expect(shown).toHaveBeenCalledTimes(1);

      // An error line is new when it first shows, and again when its text changes.
      page.ui.err.import = 'one';
      page.render();
      page.render();
      page.ui.err.import = 'two';
      page.render();
      expect(shown).toHaveBeenCalledTimes(3);
      expect(shown.mock.contexts.at(-1)).toBe(root.querySelector('.err'));

      // What a view shows as it is entered is not a new result.
      page.navigate('projects');
      vi.advanceTimersByTime(16);
      page.navigate('card');
      vi.advanceTimersByTime(16);
      expect(shown).toHaveBeenCalledTimes(3);
    } finally {
      shown.mockRestore();
    }
  });
});

describe('a press while the page renders', () => {
  // A render between press and release replaces the pressed element, and the browser then sends
  // no click at all: the pressed element must still be in the page when the press ends.
  const railButton = (caption: string) =>
    [...root.querySelectorAll<HTMLElement>('.rail button')].find((b) => b.textContent === caption)!;
  const pointer = (type: string, init: PointerEventInit = {}) =>
    new PointerEvent(type, { bubbles: true, isPrimary: true, button: 0, pointerId: 1, ...init });

  function onCardView() {
    page.navigate('card');
    vi.advanceTimersByTime(16);
    expect(root.querySelector('.shell')!.className).toBe('shell single');
  }

  test.each([
    ['asked for during the press', false],
    ['already on its way when the press began', true],
  ])('a render %s waits, and the click lands', (_name, before) => {
    onCardView();
    const renders = vi.spyOn(root, 'replaceChildren');
    const target = railButton('消息');
    if (before) engine.onChange();
    target.dispatchEvent(pointer('pointerdown'));
    engine.onChange();
    vi.advanceTimersByTime(1000);
    expect(target.isConnected).toBe(true);
    expect(renders).not.toHaveBeenCalled();

    target.dispatchEvent(pointer('pointerup'));
    target.click();
    vi.advanceTimersByTime(16);
    expect(root.querySelector('.shell')!.className).toBe('shell split');
    expect(texts('.rail [aria-current="page"] > span')).toEqual(['消息']);
    expect(renders).toHaveBeenCalledTimes(1);
  });

  test.each([
    ['a release outside the root', () => document.body.dispatchEvent(pointer('pointerup'))],
    ['a cancelled press', () => document.dispatchEvent(pointer('pointercancel'))],
    ['the window losing the focus', () => window.dispatchEvent(new Event('blur'))],
    ['a press held past 2 s', () => vi.advanceTimersByTime(2000 - 16)],
  ])('the held render happens after %s', (_name, end) => {
    onCardView();
    const renders = vi.spyOn(root, 'replaceChildren');
    railButton('消息').dispatchEvent(pointer('pointerdown'));
    engine.onChange();
    vi.advanceTimersByTime(16);
    expect(renders).not.toHaveBeenCalled();
    end();
    vi.advanceTimersByTime(16);
    expect(renders).toHaveBeenCalledTimes(1);
  });

  test.each([
    ['the secondary button', { button: 2 }],
    ['a second finger', { isPrimary: false, pointerId: 2 }],
  ])('a press of %s holds nothing back', (_name, init) => {
    const renders = vi.spyOn(root, 'replaceChildren');
    railButton('名片').dispatchEvent(pointer('pointerdown', init));
    engine.onChange();
    vi.advanceTimersByTime(16);
    expect(renders).toHaveBeenCalledTimes(1);
  });

  test('a release during a composition leaves the render to the composition\'s end', () => {
    const field = openChat();
    const renders = vi.spyOn(root, 'replaceChildren');
    field.dispatchEvent(new Event('compositionstart'));
    field.dispatchEvent(pointer('pointerdown'));
    engine.onChange();
    field.dispatchEvent(pointer('pointerup'));
    vi.advanceTimersByTime(1000);
    expect(renders).not.toHaveBeenCalled();
    field.dispatchEvent(new Event('compositionend'));
    vi.advanceTimersByTime(16);
    expect(renders).toHaveBeenCalledTimes(1);
  });

  test('a page taken down during a press renders nothing on the release', () => {
    railButton('名片').dispatchEvent(pointer('pointerdown'));
    engine.onChange();
    page.unmount();
    const renders = vi.spyOn(root, 'replaceChildren');
    document.dispatchEvent(pointer('pointerup'));
    vi.advanceTimersByTime(5000);
    expect(renders).not.toHaveBeenCalled();
  });
});

describe('mounting', () => {
  test('mounting again on the same root takes the old page down', () => {
    const first = engine;
    page.showToast('from the first page');
    page = mountUi(root, fakeEngine(), uiOptions());
    const renders = vi.spyOn(root, 'replaceChildren');
    first.onChange();
    vi.advanceTimersByTime(5000); // the first page's render and toast timers would have fired
    expect(renders).not.toHaveBeenCalled();
    document.dispatchEvent(new Event('visibilitychange'));
    vi.advanceTimersByTime(16);
    expect(renders).toHaveBeenCalledTimes(1);
    expect(root.querySelector('.toast')).toBeNull();
  });
});

describe('tasks and toast', () => {
  test('a second toast replaces the first and lives its full 3.5 s', () => {
    page.showToast('one');
    vi.advanceTimersByTime(2000);
    page.showToast('two');
    vi.advanceTimersByTime(16);
    expect(texts('.toast')).toEqual(['two']);
    vi.advanceTimersByTime(3400); // 5.4 s after the first, 3.416 s after the second
    expect(texts('.toast')).toEqual(['two']);
    vi.advanceTimersByTime(100);
    expect(root.querySelector('.toast')).toBeNull();
  });

  test('the toast has role status', () => {
    page.showToast('x');
    vi.advanceTimersByTime(16);
    expect(root.querySelector('.toast')!.getAttribute('role')).toBe('status');
  });
});

describe('shell', () => {
  const railBadges = () =>
    [...root.querySelectorAll('.rail button')].map((b) => b.querySelector('.badge')?.textContent);

  test.each([
    ['no unread and no requests', {}, [undefined, undefined, undefined, undefined, undefined]],
    [
      'unread from two friends and one request',
      {
        [FRIEND]: { rel: 'friend', unread: 2 },
        ['c'.repeat(64)]: { rel: 'friend', unread: 3 },
        [ASKER]: { rel: 'incoming' },
        ['d'.repeat(64)]: { rel: 'ignored' },
      },
      ['5', undefined, '1', undefined, undefined],
    ],
  ] as const)('rail badges with %s', (_name, people, badges) => {
    mount(fakeEngine({ ...people }));
    expect(texts('.rail button > span:not(.badge)')).toEqual(['消息', '广场', '报告箱', '项目', '名片']);
    expect(railBadges()).toEqual(badges);
    expect(root.textContent).not.toMatch(/\b0\b/);
  });

  test.each([
    ['an Error', new Error('中继没有回应'), '中继没有回应'],
    ['a text', '出错了', '出错了'],
    ['a number', 42, '42'],
    ['an Error without a message', new Error(''), 'Error'],
  ])('a task failing with %s keeps its text; the next start clears it', async (_n, failure, shown) => {
    await page.runTask('t', () => Promise.reject(failure));
    expect(page.ui.err.t).toBe(shown);
    expect(page.ui.busy.t).toBeUndefined();
    let finish!: () => void;
    const again = page.runTask('t', () => new Promise<void>((resolve) => (finish = resolve)));
    expect([page.ui.busy.t, page.ui.err.t]).toEqual([true, undefined]);
    finish();
    await again;
    expect([page.ui.busy.t, page.ui.err.t]).toEqual([undefined, undefined]);
  });

  test.each([
    ['online', undefined, '已连接', null],
    ['connecting', undefined, '连接中', null],
    ['offline', undefined, '未连接', '中继暂时连不上。已有的内容照常可看；发消息、找人和加好友要等连接恢复，正在自动重连。'],
    ['offline', '认证失败', '未连接', '中继暂时连不上。已有的内容照常可看；发消息、找人和加好友要等连接恢复，正在自动重连。（认证失败）'],
  ] as const)('status %s (reason %s)', (status, why, caption, banner) => {
    engine.status = status;
    engine.statusWhy = why;
    page.render();
    const net = root.querySelector('.net')!;
    expect(net.getAttribute('title')).toBe(engine.relayUrl);
    expect(net.querySelector('.dot')!.className).toBe(`dot ${status}`);
    expect(net.textContent).toBe(caption);
    expect(root.querySelector('.banner')?.textContent ?? null).toBe(banner);
  });

  test('the current rail item follows the view; the add view marks messages', () => {
    const current = () => texts('.rail [aria-current="page"] > span');
    expect(current()).toEqual(['消息']);
    page.navigate('add');
    vi.advanceTimersByTime(16);
    expect(current()).toEqual(['消息']);
    expect(root.querySelector('.shell')!.className).toBe('shell stack');
    [...root.querySelectorAll<HTMLElement>('.rail button')][2]!.click();
    vi.advanceTimersByTime(16);
    expect(current()).toEqual(['报告箱']);
  });

  test('navigation disarms a two-step button and leaves detail unless it sets it', () => {
    openChat();
    expect(root.querySelector('.shell')!.className).toBe('shell split detail');
    const del = () => [...root.querySelectorAll('.head button')].at(-1)!;
    (del() as HTMLElement).click();
    expect(del().textContent).toBe('确认删除并拉黑');
    page.navigate('plaza');
    vi.advanceTimersByTime(16);
    expect(page.ui.confirm).toBeNull();
    expect(root.querySelector('.shell')!.className).toBe('shell stack');
    page.navigate('messages', { peer: FRIEND });
    vi.advanceTimersByTime(16);
    expect(root.querySelector('.shell')!.className).toBe('shell split');
    expect(del().textContent).toBe('删除好友');
  });

  test('the back button brings the list to the front at once, the person still open', () => {
    openChat();
    const back = root.querySelector<HTMLButtonElement>('.head button.back')!;
    expect(back.textContent).toBe('← 返回');
    back.click();
    expect(page.ui.detail).toBe(false);
    expect(root.querySelector('.shell')!.className).toBe('shell split');
    expect(page.ui.peer).toBe(FRIEND);
  });
});

describe('helpers', () => {
  test('el puts every text in as text, flattens lists and skips missing values', () => {
    const attrs = { class: 'x', hidden: false, title: null, 'data-a': true };
    const node = el('div', attrs, '<b>x</b>&amp;', ['a', [false, null, undefined, ['b']]], 0);
    expect(node.textContent).toBe('<b>x</b>&amp;ab0');
    expect(node.querySelector('b')).toBeNull();
    expect(node.getAttributeNames().sort()).toEqual(['class', 'data-a']);
    const input = el('input', { value: 'v', disabled: true });
    expect([input.value, input.disabled, input.hasAttribute('value')]).toEqual(['v', true, false]);
  });

  test('the thinking line is a status, so its caption is announced', () => {
    const line = thinking('我的 Agent 正在读项目…');
    expect([line.getAttribute('role'), line.textContent]).toEqual(['status', '我的 Agent 正在读项目…']);
  });

  test.each([
    ['', '?'],
    [undefined, '?'],
    ['bo', 'B'],
    ['élan', 'É'],
    ['𝒜da', '𝒜'],
    ['张三', '张'],
  ])('avatar of %j shows %s', (name, initial) => {
    const node = avatar('f'.repeat(64), name, true);
    expect(node.textContent).toBe(initial);
    expect(node.className).toBe('avatar s');
    expect(node.getAttribute('aria-hidden')).toBe('true');
  });

  test.each([
    ['000000', '#5B2FA6'],
    ['000005', '#5C6B1E'],
    ['ffffff', '#1D6FA5'], // 16777215 % 6 = 3
    ['00000c', '#5B2FA6'],
  ])('avatar colour of a key starting %s is %s', (prefix, colour) => {
    const pk = prefix + '0'.repeat(58);
    expect(avatar(pk, 'x', false).style.backgroundColor).toBe(colour);
    expect(avatar(pk, 'y', true).style.backgroundColor).toBe(colour);
  });

  test('times of today show hour and minute; others month and day too', () => {
    vi.setSystemTime(new Date(2024, 2, 9, 12, 0));
    expect(formatTime(new Date(2024, 2, 9, 14, 5).getTime())).toBe('14:05');
    expect(formatTime(new Date(2024, 2, 9, 0, 7).getTime())).toBe('00:07');
    expect(formatTime(new Date(2024, 2, 7, 14, 5).getTime())).toBe('3/7 14:05');
    expect(formatTime(new Date(2023, 11, 25, 9, 30).getTime())).toBe('12/25 09:30');
  });

  test.each([1e300, -1e300, 8.64e15 + 1, NaN, Infinity, -Infinity])(
    'a time no clock can show (%d) shows as --:--',
    (ms) => {
      expect(formatTime(ms)).toBe('--:--');
    },
  );

  test('times before 1970 and at the ends of the clock still show a date', () => {
    vi.setSystemTime(new Date(2024, 2, 9, 12, 0));
    expect(formatTime(new Date(1969, 11, 31, 23, 59).getTime())).toBe('12/31 23:59');
    expect(formatTime(-1000)).toMatch(/^(12\/31|1\/1) \d\d:\d\d$/);
    for (const edge of [8.64e15, -8.64e15]) expect(formatTime(edge)).toMatch(/^\d+\/\d+ \d\d:\d\d$/);
  });

  test('a refused clipboard falls back to the copy command and leaves nothing behind', async () => {
    const writeText = vi.fn().mockRejectedValue(new Error('denied'));
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    let copied: string | undefined;
    const exec = vi.fn(() => {
      copied = document.querySelector('textarea')?.value;
      return true;
    });
    Object.defineProperty(document, 'execCommand', { value: exec, configurable: true });
    try {
      await copyText('https://x.example/app#add=npub1');
      expect(writeText).toHaveBeenCalledWith('https://x.example/app#add=npub1');
      expect(exec).toHaveBeenCalledWith('copy');
      expect(copied).toBe('https://x.example/app#add=npub1');
      expect(document.querySelector('textarea')).toBeNull();
    } finally {
      vi.unstubAllGlobals();
      delete (document as unknown as Record<string, unknown>).execCommand;
    }
  });
});
