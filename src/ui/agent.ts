// The agent tasks as the mounted page runs them: their context is the page's own state, task
// runner, navigation and toast, with the host bridge and the default command from the options.
import type { AgentContext, AgentEngine } from '../client/agent-tasks';
import type { ViewContext } from './context';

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
