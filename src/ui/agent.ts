// The agent tasks as the mounted page runs them: their context is the page's own state, task
// runner, navigation and toast, with the host bridge and the default command from the options.
import type { AgentContext, AgentEngine, AgentMissing } from '../client/agent-tasks';
import type { ViewContext } from './context';
import { el, errorLine } from './controls';

export type { AgentEngine } from '../client/agent-tasks';

export function agentContext(ctx: ViewContext<AgentEngine>): AgentContext {
  return {
    engine: ctx.engine,
    ui: ctx.ui,
    desktop: ctx.options.desktop,
    invoke: ctx.options.invoke,
    agentDefault: ctx.options.agentDefault,
    runTask: (key, action) => ctx.runTask(key, action),
    navigate: (view) => ctx.navigate(view),
    showToast: (text) => ctx.showToast(text),
    scheduleRender: () => ctx.scheduleRender(),
  };
}

/** The not-found record of the task `key`'s failure, when that is what it failed of. */
export function missingAgentOf(ctx: Pick<ViewContext<AgentEngine>, 'ui'>, key: string): AgentMissing | null {
  const missing = ctx.ui.agentMissing;
  const message = ctx.ui.err[key];
  return missing && message !== undefined && missing.message === message ? missing : null;
}

/**
 * The failure of the agent task `key`: its message, and for a command that was not found the
 * shell's own words behind "详情", open while the person keeps it open.
 */
export function agentFailure(ctx: Pick<ViewContext<AgentEngine>, 'ui'>, key: string): HTMLElement[] {
  const line = errorLine(ctx, key);
  const missing = missingAgentOf(ctx, key);
  if (!line || !missing || missing.detail === '') return line ? [line] : [];
  const details = el(
    'details',
    {
      class: 'agent-detail',
      open: missing.shown === true,
      ontoggle: (event: Event) => {
        missing.shown = (event.currentTarget as HTMLDetailsElement).open;
      },
    },
    el('summary', null, '详情'),
    el('pre', { class: 'pre' }, missing.detail),
  );
  return [line, details];
}
