// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { fakeEngine, uiOptions, type FakeEngine } from '../fake-engine';
import { mountUi, type MountedUi } from '../shell';
import { projectName } from './projects';

let engine: FakeEngine;
let page: MountedUi;

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  (page as MountedUi | undefined)?.unmount();
  vi.useRealTimers();
});

describe('projects', () => {
  test.each([
    ['/home/lin/code/gateway', 'gateway'],
    ['/home/lin/code/gateway/', 'gateway'],
    ['/home/lin//x//', 'x'],
    ['/', '/'],
    ['relative', 'relative'],
  ])('%s is named %s', (path, name) => {
    expect(projectName(path)).toBe(name);
  });

  test('picking adds only new paths, once each, in the order given, and saves either way', async () => {
    engine = fakeEngine();
    engine.state.projects.push({ path: '/a', name: 'a', include: false, summary: 's', at: 1 });
    const invoke = vi.fn(async () => ['/b/', '/a', '/b/', '/c']);
    const root = document.createElement('div');
    document.body.replaceChildren(root);
    page = mountUi(root, engine, uiOptions({ desktop: true, invoke }));
    page.navigate('projects');
    await vi.advanceTimersByTimeAsync(16);
    root.querySelector<HTMLElement>('.head .btn.primary')!.click();
    await vi.advanceTimersByTimeAsync(16);
    expect(invoke).toHaveBeenCalledWith('pick_folders');
    expect(engine.state.projects).toEqual([
      { path: '/a', name: 'a', include: false, summary: 's', at: 1 },
      { path: '/b/', name: 'b', include: true },
      { path: '/c', name: 'c', include: true },
    ]);
    expect(root.querySelector('.head .muted')!.textContent).toBe('共 3 个项目 · 2 个用来写自我介绍');
    invoke.mockResolvedValueOnce(['/c']);
    engine.save.mockClear();
    root.querySelector<HTMLElement>('.head .btn.primary')!.click();
    await vi.advanceTimersByTimeAsync(16);
    expect(engine.state.projects).toHaveLength(3);
    expect(engine.save).toHaveBeenCalledTimes(1);
  });
});
