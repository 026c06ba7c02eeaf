// The projects flow in the desktop window: two project folders added through the host's real
// folder chooser (answered with the keyboard as a person would), one analysed by the agent
// command (a stand-in on PATH), the self-introduction drafted from both, reviewed in the card
// view and saved, then published and read back from the relay.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { generateSecretKey } from 'nostr-tools/pure';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { rawPeer } from '../client/raw-peer';
import { startRelay, type RelayHandle } from '../support/relay';
import { AGENT_COMMAND, agentStandin, type AgentStandin } from './agent-standin';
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
import { startIdentity, useAgentCommand, WindowDriver } from './window-driver';

const PROFILE = 'projects';
const SUMMARY = '  一个把 <b>灯塔</b> 日志汇总成报表的命令行工具。\n用 TypeScript 写成，刚修好构建。';
const DRAFT = {
  intro: '我在做日志汇总工具和潮汐数据的可视化，擅长 TypeScript 和命令行工具，想找做数据可视化的伙伴。',
  skills: ['TypeScript', '命令行', '<i>可视化</i>'],
};

/** Two project folders: one a git repository with a README, one with a README only. */
function makeProjects(): { root: string; lighthouse: string; tidepool: string } {
  const root = mkdtempSync(join(tmpdir(), 'pairloom-projects-'));
  const lighthouse = join(root, 'lighthouse');
  const tidepool = join(root, 'tidepool');
  mkdirSync(join(lighthouse, 'src'), { recursive: true });
  writeFileSync(join(lighthouse, 'README.md'), 'Lighthouse sums up logs.\n');
  writeFileSync(join(lighthouse, 'package.json'), '{}\n');
  const git = (...args: string[]) =>
    execFileSync('git', ['-C', lighthouse, '-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args]);
  git('init', '-q');
  git('commit', '-q', '--allow-empty', '-m', 'Initial commit');
  git('commit', '-q', '--allow-empty', '-m', 'Fix build');
  mkdirSync(tidepool);
  writeFileSync(join(tidepool, 'readme.txt'), '潮汐数据画图。');
  return { root, lighthouse, tidepool };
}

const LIGHTHOUSE_SCAN =
  '## lighthouse\n顶层文件：README.md、package.json、src\n\nREADME 节选：\nLighthouse sums up logs.\n\n\n' +
  '最近提交：\nFix build\nInitial commit\n';
const TIDEPOOL_SCAN = '## tidepool\n顶层文件：readme.txt\n\nREADME 节选：\n潮汐数据画图。\n\n最近提交：\n';

describe('projects in the desktop window', () => {
  let display: Display;
  let data: ReturnType<typeof freshDataHome>;
  let relay: RelayHandle;
  let agent: AgentStandin;
  let host: HostSession;
  let w: WindowDriver;
  let main: string;
  let folders: ReturnType<typeof makeProjects>;

  beforeAll(async () => {
    display = await startDisplay();
    data = freshDataHome();
    relay = await startRelay();
    folders = makeProjects();
    agent = agentStandin({ match: '{}', intro: JSON.stringify(DRAFT), project: SUMMARY });
    host = await openHost(display.name, data.path, ['--profile', PROFILE, '--relay', relay.wsUrl], {
      PATH: `${agent.bin}:${process.env.PATH}`,
    });
    main = await waitForWindow(display.name, `Pairloom · ${PROFILE}`);
    w = new WindowDriver(host, display.name, main);
    await w.watchProblems();
    await startIdentity(w, '潮生');
    await w.waitFor('nav.rail .net .dot.online');
    await useAgentCommand(w, AGENT_COMMAND);
  }, 120_000);

  afterAll(async () => {
    await host?.close();
    data?.remove();
    agent?.remove();
    if (folders) rmSync(folders.root, { recursive: true, force: true });
    await relay?.stop();
    await display?.stop();
  });

  /**
   * Opens the folder chooser with 添加项目 and answers it with one folder. The chooser opens on
   * its recent files, where a typed location is not taken, so it first goes to the home folder
   * (Alt+Home); then Ctrl+L opens the location field, and Enter on a typed folder chooses it.
   * The path is typed with a trailing slash: a partly typed last name would open the field's
   * completion list, which takes the Enter for itself.
   */
  async function addProject(path: string): Promise<void> {
    const before = new Set(await visibleWindows(display.name, '.*'));
    await w.button('添加项目', '.head');
    const opened = await until('the folder chooser', async () => {
      const ids = (await visibleWindows(display.name, '.*')).filter((id) => !before.has(id));
      return ids.length > 0 ? ids : undefined;
    });
    await xdotool(display.name, 'windowfocus', '--sync', opened[0]!);
    await xdotool(display.name, 'key', '--clearmodifiers', 'alt+Home');
    await xdotool(display.name, 'key', '--clearmodifiers', 'ctrl+l');
    await xdotool(display.name, 'type', '--delay', '15', `${path}/`);
    await xdotool(display.name, 'key', '--clearmodifiers', 'Return');
    await until('the chooser to close', async () => {
      const ids = await visibleWindows(display.name, '.*');
      return opened.some((id) => ids.includes(id)) ? undefined : true;
    });
    await w.waitFor('.tr', { text: path });
  }

  test('folders picked in the chooser, one analysed, the intro drafted and saved', async () => {
    await w.rail('项目');
    await w.waitFor('.empty h3', { text: '还没有项目' });

    await addProject(folders.lighthouse);
    await addProject(folders.tidepool);
    expect(await w.texts('.tr b')).toEqual(['lighthouse', 'tidepool']);
    expect(await w.texts('.tr .path')).toEqual([folders.lighthouse, folders.tidepool]);
    await w.waitFor('.head p', { text: '共 2 个项目 · 2 个用来写自我介绍', exact: true });

    // 分析: the host scans the folder and the agent summarises the scan.
    const lighthouseRow = { css: '.tr', text: folders.lighthouse };
    await w.click('button', { text: '分析', exact: true, within: lighthouseRow });
    await w.waitFor('.sum.pre', { within: lighthouseRow, timeoutMs: 30_000 });
    // The host hands back the agent's answer trimmed.
    expect(await w.texts('.tr .sum.pre')).toEqual([SUMMARY.trim()]);
    await w.waitFor('button', { text: '重新分析', exact: true, within: lighthouseRow });
    await w.waitFor('span', { text: '已分析 · ', within: lighthouseRow });
    await w.waitFor('span', { text: '未分析', exact: true, within: { css: '.tr', text: folders.tidepool } });
    const projectPrompts = agent.prompts().filter((p) => p.includes('用三到五句话总结'));
    expect(projectPrompts).toHaveLength(1);
    expect(projectPrompts[0]).toContain(`<项目摘要>\n${LIGHTHOUSE_SCAN}\n</项目摘要>`);
    await w.screenshot('projects');

    // 让 Agent 写: both included projects are scanned and the draft lands in the card form.
    await w.button('让 Agent 写');
    await w.toast('Agent 写好了草稿。看一遍、改一改，点「保存」才生效。');
    await w.waitFor('nav.rail button[aria-current="page"]', { text: '名片' });
    const fields = () =>
      host.script<{ intro: string; skills: string }>(`done({
        intro: document.querySelector('[data-k="card.intro"]').value,
        skills: document.querySelector('[data-k="card.skills"]').value,
      })`);
    expect(await fields()).toEqual({ intro: DRAFT.intro, skills: DRAFT.skills.join('、') });
    const introPrompts = agent.prompts().filter((p) => p.includes('请替他写一份'));
    expect(introPrompts).toHaveLength(1);
    expect(introPrompts[0]).toContain(`<项目摘要>\n${LIGHTHOUSE_SCAN}\n\n${TIDEPOOL_SCAN}\n</项目摘要>`);
    await w.screenshot('card-draft');

    // Nothing is stored until the person saves the draft.
    const stored = () =>
      host.script<{ name: string; intro?: string; skills: string[]; projects: { path: string; summary?: string }[] }>(
        `done(JSON.parse(localStorage.getItem(arguments[0])))`,
        `plm:${PROFILE}`,
      );
    expect((await stored()).intro ?? '').toBe('');
    await w.button('保存');
    await w.toast('已保存。');
    const saved = await stored();
    expect(saved).toMatchObject({ name: '潮生', intro: DRAFT.intro, skills: DRAFT.skills });
    expect(saved.projects.map((p) => [p.path, p.summary])).toEqual([
      [folders.lighthouse, SUMMARY.trim()],
      [folders.tidepool, undefined],
    ]);

    // Published, the saved card is what the relay hands to anyone who asks.
    await w.button('保存并发布到广场');
    await w.waitFor('.head .muted', { text: '已发布到广场，所有人都能搜到' });
    const reader = await rawPeer(relay.wsUrl, generateSecretKey());
    try {
      reader.subscribe('card', { kinds: [31000], limit: 5 });
      await until('the published card', async () => (reader.events.length > 0 ? true : undefined));
      const card = reader.events[0]!;
      expect(card.content).toBe(DRAFT.intro);
      expect(card.tags).toEqual([['d', 'card'], ['name', '潮生'], ...DRAFT.skills.map((s) => ['t', s])]);
    } finally {
      reader.close();
    }
    expect(await w.problems()).toEqual([]);
  }, 120_000);
});
