// @vitest-environment happy-dom
// What navigating does beyond switching the view: two-step buttons disarm, and entering a view
// starts what it needs (the official service probe, the report on the person opened).
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { ViewName } from '../state';
import { fakeEngine, uiOptions, type FakeEngine } from '../fake-engine';
import { mountUi, type MountedUi } from '../shell';

const BO = 'b'.repeat(64);
const REPORT = JSON.stringify({
  score: 81,
  label: '互补',
  summary: '',
  common: ['都写 Go'],
  mine: [],
  theirs: [],
  risks: [],
  icebreaker: '',
});

let root: HTMLElement;
let engine: FakeEngine;
let page: MountedUi;

function mount(desktop: boolean) {
  engine = fakeEngine({ [BO]: { rel: 'incoming', name: 'Bo', intro: '做前端' } });
  engine.state.intro = '做后端';
  engine.state.projects.push({ path: '/src/a', name: 'a', include: true });
  engine.search.mockResolvedValue([{ pk: 'c'.repeat(64), at: 1, name: 'Cy', intro: '', skills: [] }]);
  root = document.createElement('div');
  document.body.replaceChildren(root);
  page = mountUi(root, engine, uiOptions({ desktop }));
}

async function go(view: ViewName, fields = {}) {
  page.navigate(view, fields);
  await vi.advanceTimersByTimeAsync(16);
}

const buttonNamed = (caption: string) =>
  [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === caption);

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  page.unmount();
  vi.useRealTimers();
});

describe('two-step buttons disarm on navigation', () => {
  test.each([
    ['plaza', {}, '申请加好友', '确认（会附上你的名片）'],
    ['inbox', { inbox: BO }, '拉黑', '确认拉黑'],
    ['projects', {}, '移除', '确认移除'],
    ['card', {}, '导入密钥', '确认替换当前身份（请先备份）'],
  ] as const)('%s: %s', async (view, fields, caption, armed) => {
    mount(true);
    await go(view, fields);
    buttonNamed(caption)!.click();
    expect(buttonNamed(armed)).toBeDefined();
    await go('messages');
    await go(view, fields);
    expect(buttonNamed(armed)).toBeUndefined();
    expect(buttonNamed(caption)).toBeDefined();
    expect([engine.hello, engine.block, engine.importKey, engine.save].map((f) => f.mock.calls.length))
      .toEqual([0, 0, 0, 0]);
  });
});

describe('entering a view', () => {
  test('the mount and the report box, card and projects probe the official service', async () => {
    mount(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.officialStatus).toHaveBeenCalledTimes(1);
    for (const view of ['plaza', 'messages', 'add'] as const) await go(view);
    expect(engine.officialStatus).toHaveBeenCalledTimes(1);
    for (const view of ['inbox', 'card', 'projects'] as const) await go(view);
    expect(engine.officialStatus).toHaveBeenCalledTimes(4);
  });

  test('opening a person makes the report once; the probe answering later makes none either', async () => {
    mount(false);
    engine.state.agentSource = 'official';
    engine.officialStatus.mockResolvedValue({ agent: true, perUser: 20 });
    engine.official.mockResolvedValue(REPORT);
    await go('inbox', { inbox: BO, detail: true });
    // The first probe's answer finds the person open and asks for the report.
    expect(engine.official).toHaveBeenCalledExactlyOnceWith('match', {
      mine: expect.stringContaining('做后端'),
      theirs: expect.stringContaining('做前端'),
    });
    expect(engine.state.reports[BO]).toMatchObject({ score: 81, by: 'official' });
    expect(root.querySelector('.side-list .sub')!.textContent).toBe('匹配 81 · 互补');
    await go('messages');
    await go('inbox', { inbox: BO, detail: true });
    expect(engine.official).toHaveBeenCalledTimes(1);
    // Only "重新生成" replaces it; a failed regeneration keeps the old report shown.
    engine.official.mockRejectedValueOnce(new Error('官方模型出错（500）'));
    buttonNamed('重新生成')!.click();
    await vi.advanceTimersByTimeAsync(16);
    expect(engine.official).toHaveBeenCalledTimes(2);
    expect(root.querySelector('.panel.report .err')!.textContent).toBe('官方模型出错（500）');
    expect(root.querySelector('.score')!.textContent).toBe('81综合匹配');
  });

  test('in a browser with no source, the offer of the official model sets the source and asks', async () => {
    mount(false);
    engine.officialStatus.mockResolvedValue({ agent: true, perUser: 20 });
    engine.official.mockResolvedValue(REPORT);
    await go('inbox', { inbox: BO, detail: true });
    expect(engine.official).not.toHaveBeenCalled();
    expect(root.querySelector('.panel.report')!.textContent).toContain('每人每天 20 次。');
    buttonNamed('用官方模型生成报告')!.click();
    await vi.advanceTimersByTimeAsync(16);
    expect(engine.state.agentSource).toBe('official');
    expect(engine.official).toHaveBeenCalledTimes(1);
    expect(engine.state.reports[BO]).toMatchObject({ score: 81 });
  });
});
