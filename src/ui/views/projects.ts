// The user's local project folders, which the agent summarises and drafts the self-introduction
// from. Only the desktop application can read them; a browser gets the explanation.
import {
  currentSource,
  draftIntro,
  INTRO_KEY,
  projectKey,
  refreshOfficial,
  summarizeProject,
} from '../../client/agent-tasks';
import type { ClientEngine } from '../../client/engine';
import type { ProjectEntry } from '../../client/types';
import { agentContext, type AgentEngine } from '../agent';
import type { View, ViewContext, ViewLayout } from '../context';
import { button, confirmButton, el, errorLine, formatTime, thinking } from '../controls';

/** The part of the engine this view uses. */
export type ProjectsEngine = AgentEngine &
  Pick<ClientEngine, 'addProjects' | 'removeProject' | 'includeProject'>;

type Ctx = ViewContext<ProjectsEngine>;

const PICK_KEY = 'pick';

/** The last non-empty segment of the path; the whole path when it has none ("/"). */
export function projectName(path: string): string {
  return path.split('/').filter((part) => part !== '').at(-1) ?? path;
}

/** Asks the host for folders and appends those not in the list yet; saves either way. */
export function pickProjects(ctx: Ctx): Promise<void> {
  return ctx.runTask(PICK_KEY, async () => {
    const answer = await ctx.options.invoke('pick_folders');
    const paths = Array.isArray(answer) ? answer.filter((p): p is string => typeof p === 'string') : [];
    ctx.engine.addProjects(paths.map((path) => ({ path, name: projectName(path) })));
  });
}

function removeProject(ctx: Ctx, path: string): void {
  ctx.engine.removeProject(path);
}

function row(ctx: Ctx, entry: ProjectEntry): HTMLElement {
  const key = projectKey(entry.path);
  const busy = Boolean(ctx.ui.busy[key]);
  const state = busy ? '分析中…' : entry.at !== undefined ? `已分析 · ${formatTime(entry.at)}` : '未分析';
  const include = el('input', {
    type: 'checkbox',
    checked: entry.include,
    onchange: (event: Event) => {
      ctx.engine.includeProject(entry.path, (event.target as HTMLInputElement).checked);
    },
  });
  const failed = errorLine(ctx, key);
  return el(
    'div',
    { class: 'tr' },
    el(
      'div',
      { class: 'grow' },
      el('b', null, entry.name),
      el('div', { class: 'muted small path' }, entry.path),
    ),
    el('span', { class: 'muted small' }, state),
    el('label', { class: 'row small' }, include, '纳入'),
    button(
      entry.at !== undefined ? '重新分析' : '分析',
      () => void summarizeProject(agentContext(ctx), entry),
      'small',
      { disabled: busy },
    ),
    confirmButton(ctx, `rm:${entry.path}`, '移除', '确认移除', () => removeProject(ctx, entry.path), 'small'),
    entry.summary ? el('div', { class: 'sum pre' }, entry.summary) : null,
    failed ? el('div', { class: 'sum' }, failed) : null,
  );
}

function draftPanel(ctx: Ctx, included: number): HTMLElement {
  return el(
    'section',
    { class: 'panel hot' },
    el('h2', null, '根据纳入的项目写自我介绍'),
    el('p', { class: 'muted' }, 'Agent 会把纳入的项目总结成一段 200 字以内的介绍和几个标签，放进名片草稿。'),
    ctx.ui.busy[INTRO_KEY]
      ? thinking('我的 Agent 正在读项目…')
      : el(
          'div',
          null,
          button('让 Agent 写', () => void draftIntro(agentContext(ctx)), 'primary', {
            disabled: included === 0,
          }),
        ),
    errorLine(ctx, INTRO_KEY),
  );
}

function desktopBody(ctx: Ctx, included: number): HTMLElement {
  const list = ctx.engine.state.projects;
  const official = currentSource(agentContext(ctx)) === 'official';
  return el(
    'div',
    { class: 'body' },
    el(
      'p',
      { class: 'muted' },
      '项目里的代码和文件留在这台电脑上。Agent 只读每个项目的 README、最近 20 条提交说明和顶层文件名；',
      official
        ? '你选了官方模型，所以这些内容会经我们的服务器发给模型供应商。'
        : '这些内容会发给你自己配置的 Agent（默认是你的 Claude）。',
      '它写出的介绍，要你看过并保存后才会用。',
    ),
    errorLine(ctx, PICK_KEY),
    list.length > 0
      ? el('div', { class: 'table' }, list.map((entry) => row(ctx, entry)))
      : el(
          'div',
          { class: 'empty' },
          el('h3', null, '还没有项目'),
          el('p', null, '添加你电脑上的项目文件夹，让 Agent 根据它们替你写自我介绍。'),
          button('添加项目', () => void pickProjects(ctx), 'primary'),
        ),
    list.length > 0 ? draftPanel(ctx, included) : null,
  );
}

function browserBody(): HTMLElement {
  return el(
    'div',
    { class: 'body' },
    el(
      'section',
      { class: 'panel' },
      el('h2', null, '项目分析只在桌面版里做'),
      el(
        'p',
        { class: 'muted' },
        '网页版读不到你电脑上的文件。在 Linux 版里添加本地项目文件夹，Agent 会在本机读它们，帮你写自我介绍；写好的名片在这里同样能用。',
      ),
    ),
  );
}

/** The projects view. */
export function renderProjects(ctx: Ctx): ViewLayout {
  const list = ctx.engine.state.projects;
  const included = list.filter((entry) => entry.include).length;
  const { desktop } = ctx.options;
  return {
    layout: 'single',
    main: [
      el(
        'header',
        { class: 'head' },
        el('h1', null, '项目'),
        el('p', { class: 'muted' }, `共 ${list.length} 个项目 · ${included} 个用来写自我介绍`),
        desktop
          ? el('div', { class: 'end' }, button('添加项目', () => void pickProjects(ctx), 'small primary'))
          : null,
      ),
      desktop ? desktopBody(ctx, included) : browserBody(),
    ],
  };
}

export const projectsView: View<ProjectsEngine> = {
  enter: (ctx) => void refreshOfficial(agentContext(ctx)),
  render: renderProjects,
};
