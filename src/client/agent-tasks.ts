// The three agent tasks and the choice of the agent that runs them. The interface owns these
// tasks (they run under its task runner and fill its drafts), so every function takes the few
// things it touches as an explicit context instead of reaching into the mounted page.
import type { ClientEngine } from './engine';
import { cutUnits, parseIntro, parseReport } from './agent-parse';
import type { AgentInputs, AgentTask, OfficialStatus } from './official';
import { cardText, introPrompt, matchPrompt, projectPrompt } from './prompts';
import type {
  AgentSource,
  DeepReadonly,
  Invoke,
  PeerRecord,
  ProfileState,
  ProjectEntry,
} from './types';

// Task keys of the interface's task runner.
export const REPORT_KEY_PREFIX = 'report:';
export const PROJECT_KEY_PREFIX = 'proj:';
export const INTRO_KEY = 'intro';
export const AGENT_TEST_KEY = 'agentTest';

export function reportKey(pk: string): string {
  return REPORT_KEY_PREFIX + pk;
}
export function projectKey(path: string): string {
  return PROJECT_KEY_PREFIX + path;
}

// Field keys of the card form that a finished self-introduction draft fills.
export const CARD_INTRO_FIELD = 'card.intro';
export const CARD_SKILLS_FIELD = 'card.skills';

export const NO_INCLUDED_PROJECT = '先在「项目」里添加并纳入至少一个项目。';
export const DRAFT_READY = 'Agent 写好了草稿。看一遍、改一改，点「保存」才生效。';

const MAX_DRAFT_PROJECTS = 10;
// The service sizes its intro limit on this cut; the local agent gets the whole text.
export const OFFICIAL_SCANS_LIMIT = 12_000;
const SUMMARY_LIMIT = 1200;

/** The engine members the tasks use. */
export type AgentEngine = Pick<
  ClientEngine,
  'me' | 'official' | 'officialStatus' | 'storeReport' | 'setProjectSummary'
> & { readonly state: DeepReadonly<ProfileState> };

/**
 * The last local run failed because its command was not found: the host's explanation (the
 * failure's message), the command's name and the failure as the shell reported it.
 */
export interface AgentMissing {
  message: string;
  command: string;
  detail: string;
  /** The person opened the detail. */
  shown?: boolean;
}

/** The part of the interface's state the tasks read and write. */
export interface AgentUi {
  view: string;
  inbox: string | null;
  official?: OfficialStatus;
  drafts: Record<string, string>;
  agentMissing?: AgentMissing;
}

/** What the host's bridge object makes of a command that was not found; otherwise null. */
export function agentMissingOf(failure: unknown): AgentMissing | null {
  if (!failure || typeof failure !== 'object') return null;
  const { code, message, command, detail } = failure as Record<string, unknown>;
  if (code !== 'agent_not_found' || typeof message !== 'string') return null;
  return {
    message,
    command: typeof command === 'string' ? command : '',
    detail: typeof detail === 'string' ? detail : '',
  };
}

export interface AgentContext {
  engine: AgentEngine;
  ui: AgentUi;
  /** Whether the page runs in the desktop application (the bridge is present). */
  desktop: boolean;
  invoke: Invoke;
  /** The local agent command used while the profile has none of its own. */
  agentDefault: string;
  /** Runs an action under a task key; a start while the key is busy is dropped. Never fails. */
  runTask: (key: string, action: () => unknown) => Promise<void>;
  navigate: (view: 'card') => void;
  showToast: (text: string) => void;
  scheduleRender: () => void;
}

/** The stored choice, else the local agent on the desktop, else none. */
export function currentSource(
  ctx: Pick<AgentContext, 'desktop'> & {
    engine: { readonly state: Pick<AgentEngine['state'], 'agentSource'> };
  },
): AgentSource | null {
  const stored = ctx.engine.state.agentSource;
  if (stored === 'local' || stored === 'official') return stored;
  return ctx.desktop ? 'local' : null;
}

export function agentReady(ctx: AgentContext): boolean {
  switch (currentSource(ctx)) {
    case 'local':
      return ctx.desktop;
    case 'official':
      return ctx.ui.official?.agent === true;
    default:
      return false;
  }
}

/**
 * The host's answer to the prompt; a failure carries the host's message unchanged, and one whose
 * command was not found is kept in `ui.agentMissing` until the next run.
 */
export async function runLocalAgent(ctx: AgentContext, prompt: string): Promise<string> {
  const own = ctx.engine.state.agentCmd;
  const cmd = typeof own === 'string' && own !== '' ? own : ctx.agentDefault;
  let answer: unknown;
  try {
    answer = await ctx.invoke('agent_run', { cmd, prompt });
  } catch (failure) {
    const missing = agentMissingOf(failure);
    if (missing) ctx.ui.agentMissing = missing;
    else delete ctx.ui.agentMissing;
    throw failure;
  }
  delete ctx.ui.agentMissing;
  return typeof answer === 'string' ? answer : '';
}

function localPrompt<T extends AgentTask>(task: T, inputs: AgentInputs[T]): string {
  if (task === 'match') {
    const { mine, theirs } = inputs as AgentInputs['match'];
    return matchPrompt(mine, theirs);
  }
  if (task === 'intro') return introPrompt((inputs as AgentInputs['intro']).scans);
  return projectPrompt((inputs as AgentInputs['project']).scan);
}

/**
 * Hands a job to the source in force without asking whether it is available: the report task
 * checks that before it starts; the other tasks fail with the service's own answer.
 */
export function runAgentTask<T extends AgentTask>(
  ctx: AgentContext,
  task: T,
  inputs: AgentInputs[T],
): Promise<string> {
  if (currentSource(ctx) === 'local') return runLocalAgent(ctx, localPrompt(task, inputs));
  return ctx.engine.official(task, inputs);
}

/** Probes the service, keeps its answer, and gives the person open in the report box a report. */
export async function refreshOfficial(ctx: AgentContext): Promise<void> {
  ctx.ui.official = await ctx.engine.officialStatus();
  if (ctx.ui.view === 'inbox' && ctx.ui.inbox) void requestReport(ctx, ctx.ui.inbox);
  ctx.scheduleRender();
}

function peerCard(peer: DeepReadonly<PeerRecord>): Parameters<typeof cardText>[0] {
  return { name: peer.name ?? '', intro: peer.intro ?? '', skills: [...(peer.skills ?? [])] };
}

/**
 * Makes the match report on the person `pk` when one can be made and none is stored (or when
 * forced); otherwise does nothing and shows nothing. Resolves when the task has ended.
 */
export function requestReport(ctx: AgentContext, pk: string, force = false): Promise<void> {
  const state = ctx.engine.state;
  const peer = state.peers[pk];
  if (!agentReady(ctx) || !peer?.intro || !state.intro) return Promise.resolve();
  if (state.reports[pk] && !force) return Promise.resolve();
  return ctx.runTask(reportKey(pk), async () => {
    const mine = cardText(ctx.engine.me());
    const theirs = cardText(peerCard(peer));
    const answer = await runAgentTask(ctx, 'match', { mine, theirs });
    // Into the state the task started from: a key imported meanwhile began a new profile, and
    // the report belongs to the old one.
    const report = { ...parseReport(answer), at: Date.now(), by: currentSource(ctx) ?? 'official' };
    ctx.engine.storeReport(pk, report, state);
  });
}

/** The host's overview of one project folder. */
export async function scanProject(ctx: AgentContext, entry: DeepReadonly<ProjectEntry>): Promise<string> {
  const text = await ctx.invoke('scan_project', { path: entry.path });
  return typeof text === 'string' ? text : '';
}

/** Stores the agent's summary of the project, as it comes, in its entry. */
export function summarizeProject(ctx: AgentContext, entry: DeepReadonly<ProjectEntry>): Promise<void> {
  return ctx.runTask(projectKey(entry.path), async () => {
    const scan = await scanProject(ctx, entry);
    const answer = await runAgentTask(ctx, 'project', { scan });
    ctx.engine.setProjectSummary(entry, cutUnits(answer, SUMMARY_LIMIT));
  });
}

/** Drafts the self-introduction from the included projects into the card form; saves nothing. */
export function draftIntro(ctx: AgentContext): Promise<void> {
  return ctx.runTask(INTRO_KEY, async () => {
    const chosen = ctx.engine.state.projects.filter((p) => p.include).slice(0, MAX_DRAFT_PROJECTS);
    if (chosen.length === 0) throw new Error(NO_INCLUDED_PROJECT);
    const texts = await Promise.all(chosen.map((entry) => scanProject(ctx, entry)));
    let scans = texts.join('\n\n');
    // Everything that does not go to the local agent goes to the service, which takes the cut.
    if (currentSource(ctx) !== 'local') scans = cutUnits(scans, OFFICIAL_SCANS_LIMIT);
    const draft = parseIntro(await runAgentTask(ctx, 'intro', { scans }));
    ctx.ui.drafts[CARD_INTRO_FIELD] = draft.intro;
    if (draft.skills.length > 0) ctx.ui.drafts[CARD_SKILLS_FIELD] = draft.skills.join('、');
    ctx.navigate('card');
    ctx.showToast(DRAFT_READY);
  });
}
