// The three native commands through the real window and bridge: the local agent, the project
// scan and the folder chooser, and the window staying responsive while an agent runs.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import {
  freshDataHome,
  openHost,
  startDisplay,
  until,
  visibleWindows,
  waitForWindow,
  xdotool,
  type Display,
  type HostSession,
} from './desktop';

describe('desktop host commands', () => {
  let display: Display;
  let data: ReturnType<typeof freshDataHome>;
  let host: HostSession;
  beforeAll(async () => {
    display = await startDisplay();
    data = freshDataHome();
    host = await openHost(display.name, data.path, ['--profile', 'tools']);
  });
  afterAll(async () => {
    await host?.close();
    data?.remove();
    await display?.stop();
  });

  test('agent_run hands the prompt to the agent and answers its output', async () => {
    expect(await host.invoke('agent_run', { cmd: 'cat', prompt: '  你好, agent\n\n' })).toEqual({
      ok: true,
      value: '你好, agent',
    });
    expect(await host.invoke('agent_run', { cmd: 5, prompt: 'x' })).toEqual({
      ok: false,
      error: 'argument cmd must be a string',
    });
  });

  test('the window keeps answering while an agent runs', async () => {
    const order = await host.script<string[]>(`
      const order = [];
      const agent = window.pairloom.invoke('agent_run', { cmd: 'sleep 3; echo done', prompt: '' })
        .then((answer) => order.push('agent ' + answer));
      window.pairloom.invoke('launch_args').then((args) => order.push('launch_args ' + args.profile));
      agent.then(() => done(order));`);
    expect(order).toEqual(['launch_args tools', 'agent done']);
  });

  test('scan_project answers the folder overview', async () => {
    const root = mkdtempSync(join(tmpdir(), 'pairloom-scan-'));
    try {
      const demo = join(root, 'demo');
      mkdirSync(join(demo, 'src'), { recursive: true });
      writeFileSync(join(demo, 'README.md'), 'A tiny demo.\n');
      writeFileSync(join(demo, 'package.json'), '{}\n');
      const git = (...args: string[]) =>
        execFileSync('git', ['-C', demo, '-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args]);
      git('init', '-q');
      git('commit', '-q', '--allow-empty', '-m', 'Initial commit');
      git('commit', '-q', '--allow-empty', '-m', 'Fix build');

      expect(await host.invoke('scan_project', { path: demo + '/' })).toEqual({
        ok: true,
        value:
          '## demo\n顶层文件：README.md、package.json、src\n\nREADME 节选：\nA tiny demo.\n\n\n' +
          '最近提交：\nFix build\nInitial commit\n',
      });
      const missing = join(root, 'gone');
      expect(await host.invoke('scan_project', { path: missing })).toEqual({
        ok: false,
        error: `找不到这个文件夹：${missing}`,
      });
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });

  test('pick_folders opens the chooser and answers an empty list when cancelled', async () => {
    const main = await waitForWindow(display.name, 'Pairloom · tools');
    const picked = host.invoke('pick_folders');
    const chooser = await until('the folder chooser', async () =>
      (await visibleWindows(display.name, '.*')).find((id) => id !== main),
    );
    await xdotool(display.name, 'windowfocus', '--sync', chooser);
    await xdotool(display.name, 'key', '--clearmodifiers', 'Escape');
    expect(await picked).toEqual({ ok: true, value: [] });
  });
});
