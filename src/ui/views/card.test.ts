// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { fakeEngine, uiOptions, type FakeEngine } from '../fake-engine';
import { mountUi, type MountedUi } from '../shell';
import { splitSkills } from './card';

let root: HTMLElement;
let engine: FakeEngine;
let page: MountedUi;

function mount(desktop = false) {
  engine = fakeEngine({}, 'Ada');
  engine.state.intro = '写后端';
  engine.state.skills = ['Go', 'SQL'];
  root = document.createElement('div');
  document.body.replaceChildren(root);
  page = mountUi(root, engine, uiOptions({ desktop }));
  go('card');
}

function go(view: Parameters<MountedUi['navigate']>[0]) {
  page.navigate(view);
  vi.advanceTimersByTime(16);
}

const field = (key: string) => root.querySelector<HTMLInputElement>(`[data-k="${key}"]`)!;
const buttonNamed = (caption: string) =>
  [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === caption);

function type(key: string, text: string) {
  field(key).value = text;
  field(key).dispatchEvent(new Event('input'));
}

async function click(caption: string) {
  buttonNamed(caption)!.click();
  await vi.advanceTimersByTimeAsync(16);
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  (page as MountedUi | undefined)?.unmount();
  vi.useRealTimers();
});

describe('splitSkills', () => {
  test.each([
    ['every separator, blanks around pieces', 'Rust, Go，SQL、 P2P\nC++', ['Rust', 'Go', 'SQL', 'P2P', 'C++']],
    ['empty pieces dropped', '、,，\n  ,Go,,', ['Go']],
    ['duplicates and the count are left to the profile', 'a,a,b,c,d,e,f,g,h,i', ['a', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i']],
    ['other separators stay inside a tag', 'C# ; F#/.NET', ['C# ; F#/.NET']],
    ['nothing', '', []],
  ])('%s', (_name, text, tags) => {
    expect(splitSkills(text)).toEqual(tags);
  });
});

describe('card form', () => {
  test('fields start from the stored card; typed text survives other views and saving', async () => {
    mount();
    expect([field('card.name').value, field('card.intro').value, field('card.skills').value]).toEqual([
      'Ada',
      '写后端',
      'Go、SQL',
    ]);
    type('card.intro', '写后端，也写前端');
    type('card.skills', 'Go, Go，TS、 Rust');
    go('plaza');
    go('messages');
    go('card');
    expect(field('card.intro').value).toBe('写后端，也写前端');
    await click('保存');
    expect(engine.setProfile).toHaveBeenCalledExactlyOnceWith({
      name: 'Ada',
      intro: '写后端，也写前端',
      skills: ['Go', 'Go', 'TS', 'Rust'],
    });
    expect(engine.state.skills).toEqual(['Go', 'TS', 'Rust']);
    // The tag field keeps the separators as typed, not the stored list.
    expect(field('card.skills').value).toBe('Go, Go，TS、 Rust');
    expect(engine.publishCard).not.toHaveBeenCalled();
    expect(root.querySelector('.toast')!.textContent).toBe('已保存。');
  });

  test.each([
    ['an empty name', '  ', '写后端', '保存并发布到广场', '称呼不能为空。', false],
    ['publishing without an intro', 'Ada', '', '保存并发布到广场', '先写几句自我介绍，再发布到广场。', true],
  ])('%s fails with its message', async (_name, name, intro, caption, message, saved) => {
    mount();
    type('card.name', name);
    type('card.intro', intro);
    await click(caption);
    expect(root.querySelector('.panel.hot .err')!.textContent).toBe(message);
    expect(engine.setProfile).toHaveBeenCalledTimes(saved ? 1 : 0);
    expect(engine.publishCard).not.toHaveBeenCalled();
  });

  test('a published card republishes on save, and withdrawing sends the withdrawal', async () => {
    mount();
    await click('保存并发布到广场');
    expect(engine.publishCard).toHaveBeenLastCalledWith(true);
    expect(root.querySelector('.head .muted')!.textContent).toBe('已发布到广场，所有人都能搜到');
    await click('保存');
    expect(engine.publishCard).toHaveBeenCalledTimes(2);
    expect(root.querySelector('.toast')!.textContent).toBe('已保存，并更新了广场上的名片。');
    await click('从广场撤下');
    expect(engine.publishCard).toHaveBeenLastCalledWith(false);
    expect(buttonNamed('保存并发布到广场')).toBeDefined();
    expect(root.querySelector('.toast')!.textContent).toBe('名片已从广场撤下。');
  });

  test('a self-introduction draft fills the form; an import empties every draft', async () => {
    mount(true);
    type('card.name', 'Ada L');
    page.ui.drafts['card.intro'] = 'Agent 写的介绍';
    page.render();
    expect(field('card.intro').value).toBe('Agent 写的介绍');
    expect(field('card.skills').value).toBe('Go、SQL');
    engine.importKey.mockImplementation(() => {
      engine.state.intro = '';
      engine.state.skills = [];
    });
    type('import', 'nsec1abc');
    await click('导入密钥');
    await click('确认替换当前身份（请先备份）');
    expect(engine.importKey).toHaveBeenCalledExactlyOnceWith('nsec1abc');
    expect([field('card.name').value, field('card.intro').value, field('card.skills').value]).toEqual([
      'Ada',
      '',
      '',
    ]);
    expect(field('import').value).toBe('');
  });
});

describe('settings', () => {
  test('the relay address: capitals refused, empty means the default, a valid one reconnects', () => {
    mount();
    type('relay', 'WSS://relay.example/relay');
    buttonNamed('保存并重连')!.click();
    expect(engine.close).not.toHaveBeenCalled();
    expect(page.ui.toast).toBe('中继地址要以 ws:// 或 wss:// 开头。');
    type('relay', 'wss://relay.example/relay');
    buttonNamed('保存并重连')!.click();
    expect([engine.state.relay, engine.relayUrl]).toEqual(['wss://relay.example/relay', 'wss://relay.example/relay']);
    expect(engine.close).toHaveBeenCalledBefore(engine.connect);
    type('relay', ' ');
    buttonNamed('保存并重连')!.click();
    expect(engine.state.relay).toBeUndefined();
    expect(engine.relayUrl).toBe(uiOptions().relayDefault);
  });

  test('the command test stores the command, shows the reply, and hides it after a failure', async () => {
    mount(true);
    const invoke = vi.fn(async () => '收到');
    page.unmount();
    page = mountUi(root, engine, uiOptions({ desktop: true, invoke }));
    go('card');
    engine.state.agentCmd = 'old';
    type('agentCmd', '  ');
    await click('测试');
    expect(engine.state.agentCmd).toBeUndefined();
    expect(invoke).toHaveBeenCalledWith('agent_run', { cmd: 'claude -p --tools ""', prompt: '只回复两个字：收到' });
    expect(root.textContent).toContain('Agent 回复：收到');
    invoke.mockRejectedValueOnce(new Error('找不到命令'));
    await click('测试');
    expect(root.textContent).not.toContain('Agent 回复');
    expect(root.textContent).toContain('找不到命令');
  });

  test('a browser has no command row and no agent of its own to choose', () => {
    mount(false);
    expect(field('agentCmd')).toBeNull();
    expect(buttonNamed('让 Agent 根据项目写')).toBeUndefined();
    const options = [...field('agentSource').querySelectorAll('option')].map((o) => [o.value, o.textContent]);
    expect(options).toEqual([['', '不用（只看对方名片原文）'], ['official', '官方模型（还没有开通）']]);
  });
});

describe('notification switches', () => {
  function stubNotifications(permission: NotificationPermission, answer: NotificationPermission) {
    const api = { permission, requestPermission: vi.fn(async () => answer) };
    vi.stubGlobal('Notification', api);
    return api;
  }

  afterEach(() => {
    vi.unstubAllGlobals();
  });

  const switchOf = (key: string) => field(key) as HTMLInputElement;

  async function toggle(key: string) {
    switchOf(key).click();
    await vi.advanceTimersByTimeAsync(16);
  }

  test('the permission is asked for only when the user turns notifications on', async () => {
    const api = stubNotifications('default', 'granted');
    mount();
    expect(api.requestPermission).not.toHaveBeenCalled();
    expect(switchOf('notify').checked).toBe(false);
    expect(switchOf('preview').disabled).toBe(true);

    await toggle('notify');
    expect(api.requestPermission).toHaveBeenCalledTimes(1);
    expect(engine.state.notify).toBe(true);
    expect(switchOf('notify').checked).toBe(true);
    await toggle('preview');
    expect(engine.state.preview).toBe(true);

    await toggle('notify');
    expect(engine.state.notify).toBeUndefined();
    expect(switchOf('notify').checked).toBe(false);
  });

  test('a refused permission leaves them off and the panel says why', async () => {
    const api = stubNotifications('default', 'denied');
    mount();
    await toggle('notify');
    expect(engine.state.notify).toBeUndefined();
    api.permission = 'denied';
    go('card');
    expect(switchOf('notify').checked).toBe(false);
    expect(root.querySelector('.panel .err')?.textContent).toContain('通知权限被拒绝了');
  });

  test('a browser without notifications shows the switch disabled, with the reason', () => {
    mount();
    expect(switchOf('notify').disabled).toBe(true);
    expect(root.textContent).toContain('这个浏览器不支持通知。');
  });
});
