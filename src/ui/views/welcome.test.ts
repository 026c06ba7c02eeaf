// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { fakeEngine, uiOptions, type FakeEngine } from '../fake-engine';
import { mountUi, type MountedUi } from '../shell';
import type { UiOptions } from '../../client/types';

const INVITE = 'npub1' + 'q'.repeat(58);

let root: HTMLElement;
let engine: FakeEngine;
let page: MountedUi;

function mount(extra: Partial<UiOptions> = {}) {
  engine = fakeEngine();
  engine.ready = false;
  root = document.createElement('div');
  document.body.replaceChildren(root);
  page = mountUi(root, engine, uiOptions(extra));
}

const field = (key: string) => root.querySelector<HTMLInputElement>(`[data-k="${key}"]`)!;
const buttonNamed = (caption: string) =>
  [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === caption)!;

function type(key: string, text: string) {
  field(key).value = text;
  field(key).dispatchEvent(new Event('input'));
}

function enter(key: string) {
  field(key).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', cancelable: true }));
  vi.advanceTimersByTime(16);
}

beforeEach(() => {
  vi.useFakeTimers();
  mount();
});

afterEach(() => {
  page.unmount();
  vi.useRealTimers();
});

describe('welcome view', () => {
  test('shows the pitch and both panels, no rail', () => {
    expect(root.querySelector('.welcome > header.pitch h1')!.textContent).toBe('去中心化的开发社交网络');
    expect(root.querySelector('.pitch .slogan')!.textContent).toBe('We are one.');
    expect(root.querySelector('.rail')).toBeNull();
    expect(root.querySelector('.start .panel.hot h2')!.textContent).toBe('直接开始，不注册');
    expect(field('name').getAttribute('maxlength')).toBe('40');
    const key = field('import');
    expect([key.type, key.getAttribute('autocomplete'), key.getAttribute('spellcheck')]).toEqual([
      'password',
      'off',
      'false',
    ]);
  });

  test.each([
    [false, 'work', '当前档案：work。'],
    [false, 'default', null],
    [true, 'work', '当前档案：work。想在同一台电脑上开第二个身份，用 --profile 参数再开一个窗口。'],
  ])('profile hint on desktop=%s for profile %s', (desktop, profile, hint) => {
    mount({ desktop, profile });
    const lines = [...root.querySelectorAll('.start p')].map((p) => p.textContent ?? '');
    if (hint !== null) expect(lines).toContain(hint);
    expect(lines.filter((line) => line.startsWith('当前档案'))).toHaveLength(hint === null ? 0 : 1);
    // An address parameter is not something a person using the page should have to know.
    expect(lines.join('')).not.toContain('?p=');
  });

  test.each([
    [true, '匹配报告由你自己电脑上的 Agent 生成'],
    [false, '匹配报告要你自己选来源：选官方模型时，双方名片会经我们的服务器发给模型供应商，服务器只记次数、不保存内容'],
  ])('the pitch says where reports are written, desktop=%s', (desktop, line) => {
    mount({ desktop, profile: 'default' });
    const items = [...root.querySelectorAll('.pitch li')].map((li) => li.textContent);
    expect(items).toContain(line);
  });

  test.each(['', '   ', '\u3000\t'])('a blank name %j is refused', (name) => {
    type('name', name);
    buttonNamed('直接开始').click();
    vi.advanceTimersByTime(16);
    expect(root.querySelector('.err')!.textContent).toBe('先填一个称呼。');
    expect(engine.create).not.toHaveBeenCalled();
  });

  test('Enter in the name field starts: card view and the toast', () => {
    type('name', '  Ada  ');
    enter('name');
    expect(engine.create).toHaveBeenCalledWith('Ada');
    expect(engine.connect).toHaveBeenCalled();
    expect(page.ui.view).toBe('card');
    expect(root.querySelector('.toast')!.textContent).toBe(
      '身份已生成。先写几句自我介绍，再去加好友。',
    );
  });

  test('opened with an invite: the card view comes first, nothing is sent, and no toast', () => {
    mount({ add: INVITE });
    type('name', 'Ada');
    buttonNamed('直接开始').click();
    vi.advanceTimersByTime(16);
    expect(page.ui.view).toBe('card');
    expect(page.ui.invite).toBe(INVITE);
    expect(engine.hello).not.toHaveBeenCalled();
    expect(root.querySelector('.toast')).toBeNull();
  });

  test('Enter in the key field does nothing; the import button imports and forgets the key', () => {
    const pasted = `my key:  nsec1${'q'.repeat(58)}  keep it safe`;
    type('import', pasted);
    enter('import');
    expect(engine.importKey).not.toHaveBeenCalled();
    buttonNamed('导入').click();
    vi.advanceTimersByTime(16);
    expect(engine.importKey).toHaveBeenCalledWith(pasted);
    expect(page.ui.drafts).toEqual({});
    expect(page.ui.view).toBe('messages');
    expect(root.querySelector('.rail')).not.toBeNull();
  });

  test('a failed import shows the message and stays', async () => {
    engine.importKey.mockImplementation(() => {
      throw new Error('这不是有效的密钥（应以 nsec1 开头）');
    });
    type('import', 'npub1nope');
    buttonNamed('导入').click();
    await vi.advanceTimersByTimeAsync(16);
    expect(root.querySelector('.err[role="alert"]')!.textContent).toBe(
      '这不是有效的密钥（应以 nsec1 开头）',
    );
    expect(root.querySelector('.welcome')).not.toBeNull();
  });
});

describe('welcome view of a build whose default relay leads nowhere', () => {
  const PLACEHOLDER = 'wss://pairloom.example/relay';
  const relayLabel = () =>
    [...root.querySelectorAll('.start .panel h2')].map((h) => h.textContent).includes('先填中继地址');

  function mountPlaceholder(relayUrl = PLACEHOLDER) {
    page.unmount();
    engine = fakeEngine();
    engine.ready = false;
    engine.relayUrl = relayUrl;
    root = document.createElement('div');
    document.body.replaceChildren(root);
    page = mountUi(root, engine, uiOptions({ desktop: true, relayDefault: PLACEHOLDER }));
  }

  test.each([
    ['the placeholder in force', PLACEHOLDER, true],
    ['a relay given at launch or stored', 'wss://relay.example.org/relay', false],
  ])('%s: asks for the relay = %s', (_, relayUrl, asks) => {
    mountPlaceholder(relayUrl);
    expect(relayLabel()).toBe(asks);
    expect(Boolean(root.querySelector('[data-k="welcome.relay"]'))).toBe(asks);
  });

  test('a real default never asks', () => {
    expect(relayLabel()).toBe(false);
  });

  test.each([
    ['', '先填中继地址。'],
    ['relay.example.org', '中继地址要以 ws:// 或 wss:// 开头。'],
    ['https://relay.example.org/relay', '中继地址要以 ws:// 或 wss:// 开头。'],
    ['javascript:alert(1)', '中继地址要以 ws:// 或 wss:// 开头。'],
  ])('start with the relay %j is refused', (relay, error) => {
    mountPlaceholder();
    type('welcome.relay', relay);
    type('name', 'Ada');
    buttonNamed('直接开始').click();
    vi.advanceTimersByTime(16);
    expect(root.querySelector('.err')!.textContent).toBe(error);
    expect(engine.create).not.toHaveBeenCalled();
    expect(engine.relayUrl).toBe(PLACEHOLDER);
  });

  test('start and import go to the relay typed, and keep it', () => {
    mountPlaceholder();
    type('welcome.relay', '  wss://relay.example.org/relay ');
    type('name', 'Ada');
    buttonNamed('直接开始').click();
    vi.advanceTimersByTime(16);
    expect(engine.state.relay).toBe('wss://relay.example.org/relay');
    expect(engine.relayUrl).toBe('wss://relay.example.org/relay');
    expect(engine.close).toHaveBeenCalled();
    expect(engine.create).toHaveBeenCalledWith('Ada');
    expect(engine.connect).toHaveBeenCalled();

    mountPlaceholder();
    type('import', `nsec1${'q'.repeat(58)}`);
    buttonNamed('导入').click();
    vi.advanceTimersByTime(16);
    expect(root.querySelector('.err')!.textContent).toBe('先填中继地址。');
    expect(engine.importKey).not.toHaveBeenCalled();
    type('welcome.relay', 'ws://127.0.0.1:8080/relay');
    buttonNamed('导入').click();
    vi.advanceTimersByTime(16);
    expect(engine.relayUrl).toBe('ws://127.0.0.1:8080/relay');
    expect(engine.importKey).toHaveBeenCalled();
  });
});

