import { describe, expect, it } from 'vitest';
import { makeEngine } from '../../tests/client/fake-socket';
import {
  agentReady,
  currentSource,
  draftIntro,
  DRAFT_READY,
  NO_INCLUDED_PROJECT,
  refreshOfficial,
  requestReport,
  runAgentTask,
  runLocalAgent,
  summarizeProject,
  type AgentContext,
} from './agent-tasks';
import type { AgentInputs, AgentTask, OfficialStatus } from './official';
import { cardText, introPrompt, matchPrompt, projectPrompt } from './prompts';
import type { MatchReport, ProjectEntry } from './types';

const DEFAULT_CMD = 'claude -p --tools ""';
const PEER = 'b'.repeat(64);
const REPORT_JSON = '{"score": 72, "label": "可以聊"}';

interface Options {
  desktop?: boolean;
  source?: string;
  official?: OfficialStatus;
  /** Answers of the bridge commands, by command name. */
  bridge?: Record<string, (args: Record<string, unknown>) => Promise<unknown>>;
  /** The service's answer to an agent call. */
  service?: (task: AgentTask, inputs: unknown) => Promise<string>;
  status?: OfficialStatus;
}

/** An engine with both cards filled, a task runner with the interface's rules, and logs. */
function harness(o: Options = {}) {
  const t = makeEngine();
  const e = t.e;
  e.state.name = '阿青';
  e.state.intro = '做分布式存储';
  e.state.skills = ['Go'];
  e.state.peers[PEER] = { name: '小林', intro: '写前端\n也做设计', skills: ['React', 'Figma'] };
  if (o.source !== undefined) (e.state as { agentSource?: unknown }).agentSource = o.source;

  const log = {
    invoked: [] as { cmd: string; args: Record<string, unknown> }[],
    official: [] as { task: AgentTask; inputs: unknown }[],
    navigated: [] as string[],
    toasts: [] as string[],
    renders: 0,
    starts: 0,
  };
  const busy: Record<string, true> = {};
  const err: Record<string, string> = {};
  const bridge = {
    agent_run: async () => REPORT_JSON,
    scan_project: async (args: Record<string, unknown>) => `扫描：${String(args.path)}`,
    ...o.bridge,
  };
  e.official = async <T extends AgentTask>(task: T, inputs: AgentInputs[T]) => {
    log.official.push({ task, inputs });
    return o.service ? o.service(task, inputs) : REPORT_JSON;
  };
  e.officialStatus = async () => o.status ?? { agent: false };

  const ctx: AgentContext = {
    engine: e,
    ui: { view: 'messages', inbox: null, drafts: {}, ...(o.official ? { official: o.official } : {}) },
    desktop: o.desktop ?? false,
    invoke: (cmd, args = {}) => {
      log.invoked.push({ cmd, args });
      if (!o.desktop) return Promise.reject(new Error('这一步只有桌面版能做'));
      const run = (bridge as Record<string, (a: Record<string, unknown>) => Promise<unknown>>)[cmd];
      return run ? run(args) : Promise.reject(new Error(`unknown ${cmd}`));
    },
    agentDefault: DEFAULT_CMD,
    runTask: async (key, action) => {
      log.starts++;
      if (busy[key]) return;
      busy[key] = true;
      delete err[key];
      try {
        await action();
      } catch (failure) {
        err[key] = (failure as Error).message;
      }
      delete busy[key];
    },
    navigate: (view) => log.navigated.push(view),
    showToast: (text) => log.toasts.push(text),
    scheduleRender: () => log.renders++,
  };
  return { ctx, e, t, log, busy, err };
}

describe('source in force and availability', () => {
  const offered = { agent: true };
  const withheld = { agent: false };
  it.each([
    // name, desktop, stored source, last status, source in force, ready
    ['browser, nothing chosen', false, undefined, offered, null, false],
    ['desktop, nothing chosen', true, undefined, undefined, 'local', true],
    ['desktop, official before any probe', true, 'official', undefined, 'official', false],
    ['desktop, official without agent', true, 'official', withheld, 'official', false],
    ['browser, official with agent', false, 'official', offered, 'official', true],
    ['browser, local chosen', false, 'local', offered, 'local', false],
    ['a stored value of no meaning', true, 'cloud', undefined, 'local', true],
  ] as const)('%s', (_name, desktop, source, official, wantSource, wantReady) => {
    const { ctx } = harness({ desktop, source, ...(official ? { official } : {}) });
    expect([currentSource(ctx), agentReady(ctx)]).toEqual([wantSource, wantReady]);
  });
});

describe('runLocalAgent and runAgentTask', () => {
  it('runs the own command, else the default, and passes the host’s failure on unchanged', async () => {
    const h = harness({ desktop: true });
    await expect(runLocalAgent(h.ctx, 'P')).resolves.toBe(REPORT_JSON);
    h.e.state.agentCmd = 'my-agent --fast';
    await runLocalAgent(h.ctx, 'Q');
    h.e.state.agentCmd = '';
    await runLocalAgent(h.ctx, 'R');
    expect(h.log.invoked).toEqual([
      { cmd: 'agent_run', args: { cmd: DEFAULT_CMD, prompt: 'P' } },
      { cmd: 'agent_run', args: { cmd: 'my-agent --fast', prompt: 'Q' } },
      { cmd: 'agent_run', args: { cmd: DEFAULT_CMD, prompt: 'R' } },
    ]);
    const failing = harness({
      desktop: true,
      bridge: { agent_run: () => Promise.reject(new Error('Agent 运行超时（180 秒）。')) },
    });
    await expect(runLocalAgent(failing.ctx, 'P')).rejects.toThrow('Agent 运行超时（180 秒）。');
  });

  it('builds the task’s prompt for the local agent', async () => {
    const h = harness({ desktop: true });
    await runAgentTask(h.ctx, 'match', { mine: 'M', theirs: 'T' });
    await runAgentTask(h.ctx, 'intro', { scans: 'S1\n\nS2' });
    await runAgentTask(h.ctx, 'project', { scan: 'S' });
    expect(h.log.invoked.map((c) => c.args.prompt)).toEqual([
      matchPrompt('M', 'T'),
      introPrompt('S1\n\nS2'),
      projectPrompt('S'),
    ]);
    expect(h.log.official).toEqual([]);
  });

  it('sends the inputs to the service with the official source and with none', async () => {
    for (const source of ['official', undefined]) {
      const h = harness({ desktop: false, source });
      await expect(runAgentTask(h.ctx, 'match', { mine: 'M', theirs: 'T' })).resolves.toBe(REPORT_JSON);
      expect(h.log.official, String(source)).toEqual([{ task: 'match', inputs: { mine: 'M', theirs: 'T' } }]);
      expect(h.log.invoked).toEqual([]);
    }
  });
});

describe('requestReport', () => {
  it('makes no task and no error unless a report can and should be made', async () => {
    const cases: [string, Options, (h: ReturnType<typeof harness>) => void][] = [
      ['browser without source, agent offered', { official: { agent: true } }, () => {}],
      ['official source, service without agent', { source: 'official', official: { agent: false } }, () => {}],
      ['no record of the person', { desktop: true }, (h) => delete h.e.state.peers[PEER]],
      ['the person’s intro is empty', { desktop: true }, (h) => (h.e.state.peers[PEER]!.intro = '')],
      ['the own intro is empty', { desktop: true }, (h) => (h.e.state.intro = '')],
      ['the own intro is missing', { desktop: true }, (h) => delete h.e.state.intro],
      [
        'a report is stored',
        { desktop: true },
        (h) => (h.e.state.reports[PEER] = { text: 'old', at: 1, by: 'local' }),
      ],
    ];
    for (const [name, options, prepare] of cases) {
      const h = harness(options);
      prepare(h);
      await requestReport(h.ctx, PEER);
      expect([h.log.starts, h.log.invoked.length, h.log.official.length], name).toEqual([0, 0, 0]);
      expect(h.err, name).toEqual({});
    }
  });

  it('asks the local agent with both cards and stores the parsed report', async () => {
    const h = harness({ desktop: true });
    const before = Date.now();
    await requestReport(h.ctx, PEER);
    const mine = cardText({ name: '阿青', intro: '做分布式存储', skills: ['Go'] });
    const theirs = cardText({ name: '小林', intro: '写前端\n也做设计', skills: ['React', 'Figma'] });
    expect(h.log.invoked).toEqual([{ cmd: 'agent_run', args: { cmd: DEFAULT_CMD, prompt: matchPrompt(mine, theirs) } }]);
    const report = h.e.state.reports[PEER]!;
    expect(report).toMatchObject({ score: 72, label: '可以聊', common: [], by: 'local' });
    expect(report.at).toBeGreaterThanOrEqual(before);
    expect((h.t.stored.value as { reports: Record<string, MatchReport> }).reports[PEER]).toEqual(report);
  });

  it('goes to the service with the official source and marks the report so', async () => {
    const h = harness({ source: 'official', official: { agent: true }, service: async () => '只是一段话' });
    await requestReport(h.ctx, PEER);
    expect(h.log.official).toHaveLength(1);
    expect(h.e.state.reports[PEER]).toMatchObject({ text: '只是一段话', by: 'official' });
  });

  it('replaces a report only when forced; a failed regeneration keeps the old one', async () => {
    const old: MatchReport = { text: '旧报告', at: 1, by: 'local' };
    let fail = false;
    const h = harness({
      desktop: true,
      bridge: { agent_run: async () => (fail ? Promise.reject(new Error('Agent 没有输出。')) : REPORT_JSON) },
    });
    h.e.state.reports[PEER] = old;
    await requestReport(h.ctx, PEER);
    expect(h.e.state.reports[PEER]).toBe(old);
    await requestReport(h.ctx, PEER, true);
    expect(h.e.state.reports[PEER]).toMatchObject({ score: 72 });
    const regenerated = h.e.state.reports[PEER];
    fail = true;
    await requestReport(h.ctx, PEER, true);
    expect(h.e.state.reports[PEER]).toBe(regenerated);
    expect(h.err[`report:${PEER}`]).toBe('Agent 没有输出。');
  });

  it('starts once while the same person’s report runs; stores it under the source of the end', async () => {
    let finish!: (answer: string) => void;
    const h = harness({ desktop: true, bridge: { agent_run: () => new Promise((done) => (finish = done)) } });
    const first = requestReport(h.ctx, PEER);
    await requestReport(h.ctx, PEER);
    expect(h.busy[`report:${PEER}`]).toBe(true);
    h.e.state.agentSource = 'official';
    finish(REPORT_JSON);
    await first;
    expect(h.log.invoked).toHaveLength(1);
    expect(h.e.state.reports[PEER]).toMatchObject({ score: 72, by: 'official' });
  });

  it('drops an answer that arrives after another key was imported', async () => {
    let finish!: (answer: string) => void;
    const h = harness({ desktop: true, bridge: { agent_run: () => new Promise((done) => (finish = done)) } });
    const running = requestReport(h.ctx, PEER);
    h.e.importKey(h.e.nsec);
    finish(REPORT_JSON);
    await running;
    expect(h.e.state.reports).toEqual({});
  });
});

describe('refreshOfficial', () => {
  it('keeps the answer and makes the report of the person open in the report box', async () => {
    const h = harness({ source: 'official', status: { agent: true, perUser: 20 } });
    h.ctx.ui.view = 'inbox';
    h.ctx.ui.inbox = PEER;
    await refreshOfficial(h.ctx);
    expect(h.ctx.ui.official).toEqual({ agent: true, perUser: 20 });
    expect(h.log.renders).toBeGreaterThan(0);
    await expect.poll(() => h.e.state.reports[PEER]).toMatchObject({ score: 72, by: 'official' });
  });

  it('makes no report elsewhere, nor in a browser without source when the service has no agent', async () => {
    const elsewhere = harness({ source: 'official', status: { agent: true } });
    elsewhere.ctx.ui.inbox = PEER;
    elsewhere.ctx.ui.view = 'card';
    await refreshOfficial(elsewhere.ctx);
    const plain = harness({ status: { agent: false } });
    plain.ctx.ui.view = 'inbox';
    plain.ctx.ui.inbox = PEER;
    await refreshOfficial(plain.ctx);
    await requestReport(plain.ctx, PEER);
    for (const h of [elsewhere, plain]) {
      expect(h.log.starts + h.log.official.length + h.log.invoked.length).toBe(0);
      expect(h.e.state.reports).toEqual({});
    }
  });
});

describe('summarizeProject', () => {
  const entry = (): ProjectEntry => ({ path: '/home/me/demo', name: 'demo', include: true });

  it('stores the first 1200 units of the answer as they come, blanks included', async () => {
    const answer = `  \n${'总'.repeat(1298)}`;
    const h = harness({ desktop: true, bridge: { agent_run: async () => answer } });
    const project = entry();
    h.e.state.projects.push(project);
    await summarizeProject(h.ctx, project);
    expect(h.log.invoked[0]).toEqual({ cmd: 'scan_project', args: { path: '/home/me/demo' } });
    expect(h.log.invoked[1]!.args.prompt).toBe(projectPrompt('扫描：/home/me/demo'));
    expect(project.summary).toBe(answer.slice(0, 1200));
    expect(project.at).toBeGreaterThan(0);
    expect((h.t.stored.value as { projects: ProjectEntry[] }).projects[0]!.summary).toBe(project.summary);
  });

  it('sends the whole scan to the service and fails with its answer, leaving the entry', async () => {
    const scan = 's'.repeat(15_000);
    const h = harness({
      desktop: true,
      source: 'official',
      bridge: { scan_project: async () => scan },
      service: () => Promise.reject(new Error('官方模型还没有开通。')),
    });
    const project = { ...entry(), summary: '旧', at: 5 };
    await summarizeProject(h.ctx, project);
    expect(h.log.official).toEqual([{ task: 'project', inputs: { scan } }]);
    expect(project).toMatchObject({ summary: '旧', at: 5 });
    expect(h.err['proj:/home/me/demo']).toBe('官方模型还没有开通。');
  });

  it('fails with the scan’s message', async () => {
    const h = harness({ desktop: true, bridge: { scan_project: () => Promise.reject(new Error('读不了这个文件夹')) } });
    const project = entry();
    await summarizeProject(h.ctx, project);
    expect(h.err['proj:/home/me/demo']).toBe('读不了这个文件夹');
    expect(project.summary).toBeUndefined();
    expect(h.log.invoked.map((c) => c.cmd)).toEqual(['scan_project']);
  });
});

describe('draftIntro', () => {
  function projects(count: number): ProjectEntry[] {
    return Array.from({ length: count }, (_, i) => ({ path: `/p/${i}`, name: `p${i}`, include: true }));
  }

  it('scans the first ten included projects and joins them in list order', async () => {
    // Later projects finish first.
    const scan_project = (args: Record<string, unknown>) => {
      const n = Number(String(args.path).slice(3));
      return new Promise((done) => setTimeout(() => done(`扫描 ${n}`), 30 - n * 2));
    };
    const h = harness({
      desktop: true,
      bridge: { scan_project, agent_run: async () => '{"intro": "我做存储。", "skills": ["Go", "存储"]}' },
    });
    const list = projects(13);
    list[1]!.include = false;
    h.e.state.projects = list;
    h.ctx.ui.drafts['card.skills'] = '旧标签';
    await draftIntro(h.ctx);
    const scanned = [0, 2, 3, 4, 5, 6, 7, 8, 9, 10];
    expect(h.log.invoked.filter((c) => c.cmd === 'scan_project').map((c) => c.args.path)).toEqual(
      scanned.map((n) => `/p/${n}`),
    );
    const prompt = h.log.invoked.find((c) => c.cmd === 'agent_run')!.args.prompt;
    expect(prompt).toBe(introPrompt(scanned.map((n) => `扫描 ${n}`).join('\n\n')));
    expect(h.ctx.ui.drafts).toEqual({ 'card.intro': '我做存储。', 'card.skills': 'Go、存储' });
    expect(h.log.navigated).toEqual(['card']);
    expect(h.log.toasts).toEqual([DRAFT_READY]);
    expect(h.err).toEqual({});
  });

  it('cuts the joined text to 12000 units for the service only', async () => {
    const big = async () => 'x'.repeat(7499);
    const official = harness({ desktop: true, source: 'official', bridge: { scan_project: big }, service: async () => '散文' });
    official.e.state.projects = projects(2);
    await draftIntro(official.ctx);
    expect((official.log.official[0]!.inputs as { scans: string }).scans).toBe('x'.repeat(7499) + '\n\n' + 'x'.repeat(4499));
    // Plain prose becomes the intro; without skills the skills draft stays as it was.
    expect(official.ctx.ui.drafts).toEqual({ 'card.intro': '散文' });

    const local = harness({ desktop: true, bridge: { scan_project: big } });
    local.e.state.projects = projects(2);
    await draftIntro(local.ctx);
    const joined = 'x'.repeat(7499) + '\n\n' + 'x'.repeat(7499);
    expect(local.log.invoked.find((c) => c.cmd === 'agent_run')!.args.prompt).toBe(introPrompt(joined));
  });

  it('fails without an included project, or with the first scan failure, and changes nothing', async () => {
    const none = harness({ desktop: true });
    none.e.state.projects = projects(2).map((p) => ({ ...p, include: false }));
    await draftIntro(none.ctx);
    expect(none.err.intro).toBe(NO_INCLUDED_PROJECT);
    expect(none.log.invoked).toEqual([]);

    const failing = harness({
      desktop: true,
      bridge: {
        scan_project: (args) =>
          args.path === '/p/1'
            ? new Promise((_, fail) => setTimeout(() => fail(new Error('第二个慢慢失败')), 20))
            : args.path === '/p/2'
              ? Promise.reject(new Error('第三个先失败'))
              : Promise.resolve('ok'),
      },
    });
    failing.e.state.projects = projects(3);
    failing.ctx.ui.drafts['card.intro'] = '我自己写的';
    await draftIntro(failing.ctx);
    expect(failing.err.intro).toBe('第三个先失败');
    expect(failing.ctx.ui.drafts).toEqual({ 'card.intro': '我自己写的' });
    expect([failing.log.navigated, failing.log.toasts]).toEqual([[], []]);
    expect(failing.log.invoked.some((c) => c.cmd === 'agent_run')).toBe(false);
  });
});
