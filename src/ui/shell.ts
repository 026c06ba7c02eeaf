// The mounted page: the view registry, the render loop that rebuilds the whole tree from the
// engine and `UiState` and keeps what the user is doing across rebuilds, the task runner, the
// toast, navigation, and the shell around the views (rail, connection status, offline banner).
import type { ClientEngine } from '../client/engine';
import type { UiOptions } from '../client/types';
import { refreshOfficial } from '../client/agent-tasks';
import { agentContext } from './agent';
import type { Page, View, ViewContext } from './context';
import { el, railIcon } from './controls';
import { browserPlatform, startNotifier, type NotifierEngine } from './notifier';
import { createUiState, type ToastAction, type UiState, type ViewName } from './state';
import { addView, type AddEngine } from './views/add';
import { cardView, type CardEngine } from './views/card';
import { inboxView, type InboxEngine } from './views/inbox';
import { messagesView, type MessagesEngine } from './views/messages';
import { plazaView, type PlazaEngine } from './views/plaza';
import { projectsView, type ProjectsEngine } from './views/projects';
import { renderWelcome, type WelcomeEngine } from './views/welcome';

/** What the shell itself reads of the engine; it also sets `onChange` and `onLive`. */
export type ShellEngine = Pick<
  ClientEngine,
  'ready' | 'status' | 'statusWhy' | 'relayUrl' | 'list' | 'unread' | 'newFriends' | 'onChange'
> &
  NotifierEngine;

/** The engine a mounted page needs: the shell's part and the part of every view. */
export type PageEngine = ShellEngine &
  WelcomeEngine &
  MessagesEngine &
  AddEngine &
  PlazaEngine &
  InboxEngine &
  ProjectsEngine &
  CardEngine;

// The views by name. A new view is a module in views/ that exports a `View` over the part of the
// engine it declares; add that part to `PageEngine`, and the view here.
const VIEWS: Record<ViewName, View<PageEngine>> = {
  messages: messagesView,
  add: addView,
  plaza: plazaView,
  inbox: inboxView,
  projects: projectsView,
  card: cardView,
};

/** A mounted page: its state and loop (what views get), and the way to take it down. */
export interface MountedUi extends ViewContext<PageEngine> {
  /** Stops the timers and listeners; the engine's changes no longer render. */
  unmount(): void;
}

const RENDER_DELAY_MS = 16;
// A press the page never hears released (a menu of the system took the release) holds renders
// back no longer than this.
const PRESS_HOLD_MAX_MS = 2000;
const TOAST_MS = 3500;
// A toast that offers a next step stays long enough to read it and reach its button.
const TOAST_ACTION_MS = 8000;
// A conversation this close to its end counts as "at the end" and is kept there.
const THREAD_END_SLACK_PX = 80;

// One page per root: mounting again on the same root takes the old page down first.
const mounted = new WeakMap<HTMLElement, MountedUi>();

/** Mounts the interface on `root` for one engine; start-up calls it once and then connects. */
export function mountUi(root: HTMLElement, engine: PageEngine, options: UiOptions): MountedUi {
  mounted.get(root)?.unmount();
  const ui = createUiState(options.add);
  let renderTimer: ReturnType<typeof setTimeout> | undefined;
  let toastTimer: ReturnType<typeof setTimeout> | undefined;
  // A press and its release make a click only on the element pressed: a render in between
  // replaces that element, and the browser then sends no click at all, so the press is lost. While
  // the main button is down in the page, renders wait and come after the click.
  let pressTimer: ReturnType<typeof setTimeout> | undefined;
  let pressing = false;
  // Tasks and probes may still answer after the page was taken down; they render nothing then.
  let live = true;

  const held = () => ui.composing || pressing;

  function scheduleRender(): void {
    if (!live) return;
    if (held()) {
      ui.dirty = true;
      return;
    }
    if (renderTimer !== undefined) return;
    renderTimer = setTimeout(() => {
      renderTimer = undefined;
      // A press or a composition may have begun since the request.
      if (held()) ui.dirty = true;
      else render();
    }, RENDER_DELAY_MS);
  }

  function press(event: PointerEvent): void {
    if (!event.isPrimary || event.button !== 0) return;
    pressing = true;
    clearTimeout(pressTimer);
    pressTimer = setTimeout(release, PRESS_HOLD_MAX_MS);
  }

  // The click follows the release within the same task; the render asked for here comes later.
  function release(): void {
    if (!pressing) return;
    pressing = false;
    clearTimeout(pressTimer);
    pressTimer = undefined;
    if (ui.dirty) {
      ui.dirty = false;
      scheduleRender();
    }
  }

  const onRelease = (event: PointerEvent) => {
    if (event.isPrimary) release();
  };

  function render(): void {
    const kept = keep(root);
    // The step before the build may change state (a read mark); the build itself only reads.
    if (engine.ready) VIEWS[ui.view].prepare?.(page);
    const tree = engine.ready ? renderShell(page) : renderWelcome(page);
    const toast = ui.toast ? toastBox(ui, scheduleRender) : null;
    root.replaceChildren(...(toast ? [tree, toast] : [tree]));
    restore(root, ui, kept);
  }

  async function runTask(key: string, action: () => unknown): Promise<void> {
    if (ui.busy[key]) return;
    ui.busy[key] = true;
    delete ui.err[key];
    scheduleRender();
    try {
      await action();
    } catch (failure) {
      ui.err[key] = messageOf(failure);
    }
    delete ui.busy[key];
    scheduleRender();
  }

  function showToast(text: string, action?: ToastAction): void {
    ui.toast = text;
    ui.toastAction = action;
    scheduleRender();
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      toastTimer = undefined;
      ui.toast = '';
      ui.toastAction = undefined;
      scheduleRender();
    }, action ? TOAST_ACTION_MS : TOAST_MS);
  }

  function navigate(view: ViewName, fields: Partial<UiState> = {}): void {
    ui.view = view;
    ui.detail = false;
    ui.confirm = null;
    // An error belongs to the view it was shown in; the next view starts clean.
    ui.err = {};
    Object.assign(ui, fields);
    // What entering the view starts: the plaza's first search, the report on the person opened,
    // the probe of the official agent.
    VIEWS[view].enter?.(page);
    ui.jump = true;
    scheduleRender();
  }

  const loop: Page = { ui, scheduleRender, render, runTask, showToast, navigate };
  const page: ViewContext<PageEngine> = { ...loop, engine, options };
  // Coming back to the page marks the open conversation read, in the step before a render.
  const onVisibility = () => scheduleRender();
  let stopNotifier = () => {};
  const unmount = () => {
    live = false;
    stopNotifier();
    clearTimeout(renderTimer);
    clearTimeout(toastTimer);
    clearTimeout(pressTimer);
    renderTimer = toastTimer = pressTimer = undefined;
    document.removeEventListener('visibilitychange', onVisibility);
    root.removeEventListener('pointerdown', press, true);
    document.removeEventListener('pointerup', onRelease, true);
    document.removeEventListener('pointercancel', onRelease, true);
    window.removeEventListener('blur', release);
    if (engine.onChange === scheduleRender) engine.onChange = () => {};
    mounted.delete(root);
  };
  const handle: MountedUi = { ...page, unmount };
  mounted.set(root, handle);
  engine.onChange = scheduleRender;
  document.addEventListener('visibilitychange', onVisibility);
  // The release is heard anywhere: the pointer may have left the page's root meanwhile.
  root.addEventListener('pointerdown', press, true);
  document.addEventListener('pointerup', onRelease, true);
  document.addEventListener('pointercancel', onRelease, true);
  window.addEventListener('blur', release);
  stopNotifier = startNotifier(page, browserPlatform);
  render();
  void refreshOfficial(agentContext(page));
  return handle;
}

/** The toast, with the one thing it offers to do next, if any. */
function toastBox(ui: UiState, scheduleRender: () => void): HTMLElement {
  const action = ui.toastAction;
  const go = action
    ? el(
        'button',
        {
          type: 'button',
          class: 'toast-act',
          onclick: () => {
            ui.toast = '';
            ui.toastAction = undefined;
            action.run();
            scheduleRender();
          },
        },
        action.caption,
      )
    : null;
  return el('div', { class: 'toast', role: 'status' }, el('span', null, ui.toast), go);
}

// ---- What survives a rebuild ----

interface Kept {
  key: string | null;
  selection: [number, number] | null;
  atEnd: boolean;
  sideScroll: number;
}

function fieldKey(root: HTMLElement, node: Element | null): string | null {
  return node instanceof HTMLElement && root.contains(node) ? node.getAttribute('data-k') : null;
}

function noteSelection(node: Element | null): [number, number] | null {
  if (!(node instanceof HTMLInputElement || node instanceof HTMLTextAreaElement)) return null;
  try {
    const { selectionStart, selectionEnd } = node;
    return selectionStart === null || selectionEnd === null ? null : [selectionStart, selectionEnd];
  } catch {
    return null; // input types without a selection (email, number) throw here
  }
}

function keep(root: HTMLElement): Kept {
  const focused = document.activeElement;
  const thread = root.querySelector('.thread');
  const side = root.querySelector('.side-list');
  return {
    key: fieldKey(root, focused),
    selection: noteSelection(focused),
    atEnd:
      !thread ||
      thread.scrollHeight - thread.scrollTop - thread.clientHeight < THREAD_END_SLACK_PX,
    sideScroll: side ? side.scrollTop : 0,
  };
}

function restore(root: HTMLElement, ui: UiState, kept: Kept): void {
  if (kept.key !== null) {
    const field = [...root.querySelectorAll<HTMLElement>('[data-k]')].find(
      (node) => node.getAttribute('data-k') === kept.key,
    );
    field?.focus();
    if (field && kept.selection) {
      try {
        (field as HTMLInputElement).setSelectionRange(...kept.selection);
      } catch {
        // a field type without a selection keeps just the focus
      }
    }
  }
  const thread = root.querySelector('.thread');
  if (thread && (kept.atEnd || ui.jump)) thread.scrollTop = thread.scrollHeight;
  ui.jump = false;
  const side = root.querySelector('.side-list');
  if (side && kept.sideScroll !== 0) side.scrollTop = kept.sideScroll;
}

function messageOf(failure: unknown): string {
  const message = (failure as { message?: unknown } | null)?.message;
  return typeof message === 'string' && message !== '' ? message : String(failure);
}

// ---- Shell ----

type Ctx = ViewContext<PageEngine>;

const RAIL: { view: ViewName; caption: string; badge: (engine: ShellEngine) => number }[] = [
  {
    view: 'messages',
    caption: '消息',
    badge: (engine) =>
      engine.list('friend').reduce((sum, pk) => sum + engine.unread(pk), 0) +
      engine.newFriends.filter((pk) => engine.unread(pk) === 0).length,
  },
  { view: 'plaza', caption: '广场', badge: () => 0 },
  { view: 'inbox', caption: '报告箱', badge: (engine) => engine.list('incoming').length },
  { view: 'projects', caption: '项目', badge: () => 0 },
  { view: 'card', caption: '名片', badge: () => 0 },
];

const STATUS_TEXT: Record<string, string> = {
  online: '已连接',
  connecting: '连接中',
  offline: '未连接',
};

function rail(ctx: Ctx, current: ViewName): HTMLElement {
  const { engine } = ctx;
  const items = RAIL.map(({ view, caption, badge }) => {
    const count = badge(engine);
    return el(
      'button',
      {
        type: 'button',
        'aria-current': view === current ? 'page' : null,
        onclick: () => ctx.navigate(view),
      },
      railIcon(view),
      el('span', null, caption),
      count !== 0 ? el('span', { class: 'badge' }, count) : null,
    );
  });
  const net = el(
    'div',
    { class: 'net', title: engine.relayUrl },
    el('span', { class: `dot ${engine.status}` }),
    STATUS_TEXT[engine.status],
  );
  return el(
    'nav',
    { class: 'rail', 'aria-label': '主导航' },
    el('div', { class: 'logo', 'aria-hidden': 'true' }, 'P'),
    items,
    net,
  );
}

function offlineBanner(engine: ShellEngine): HTMLElement | null {
  if (engine.status !== 'offline') return null;
  return el(
    'div',
    { class: 'banner', role: 'status' },
    el('b', null, '中继暂时连不上。'),
    '已有的内容照常可看；发消息、找人和加好友要等连接恢复，正在自动重连。',
    engine.statusWhy ? `（${engine.statusWhy}）` : null,
  );
}

function renderShell(ctx: Ctx): HTMLElement {
  const { ui } = ctx;
  const { layout, side, main } = VIEWS[ui.view].render(ctx);
  const classes = `shell ${layout}${ui.detail ? ' detail' : ''}`;
  return el(
    'div',
    { class: classes },
    rail(ctx, ui.view === 'add' ? 'messages' : ui.view),
    side,
    el('main', { class: 'main' }, offlineBanner(ctx.engine), main),
  );
}
