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
import { lookUpInviter, type InviterEngine } from './views/invite';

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
  CardEngine &
  InviterEngine;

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
  const memory: Memory = {
    scrolled: new Set(),
    revealed: new Set(),
    navigated: false,
    first: true,
    shown: shownBy(ui),
  };
  const onScroll = (event: Event) => {
    if (event.target instanceof Element) memory.scrolled.add(event.target);
  };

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
    const kept = keep(root, memory);
    // The step before the build may change state (a read mark); the build itself only reads.
    if (engine.ready) VIEWS[ui.view].prepare?.(page);
    const tree = engine.ready ? renderShell(page) : renderWelcome(page);
    const toast = ui.toast ? toastBox(ui, scheduleRender) : null;
    root.replaceChildren(...(toast ? [tree, toast] : [tree]));
    restore(root, ui, kept, memory);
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
    memory.navigated = true;
    scheduleRender();
  }

  const loop: Page = { ui, scheduleRender, render, runTask, showToast, navigate };
  const page: ViewContext<PageEngine> = { ...loop, engine, options };
  // Coming back to the page marks the open conversation read, in the step before a render.
  const onVisibility = () => scheduleRender();
  // Crossing the phone width moves the main landmark between panes.
  const phone = typeof matchMedia === 'function' ? matchMedia(PHONE_MEDIA) : null;
  let stopNotifier = () => {};
  const unmount = () => {
    live = false;
    stopNotifier();
    clearTimeout(renderTimer);
    clearTimeout(toastTimer);
    clearTimeout(pressTimer);
    renderTimer = toastTimer = pressTimer = undefined;
    document.removeEventListener('visibilitychange', onVisibility);
    phone?.removeEventListener('change', onVisibility);
    root.removeEventListener('pointerdown', press, true);
    root.removeEventListener('scroll', onScroll, true);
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
  phone?.addEventListener('change', onVisibility);
  // The release is heard anywhere: the pointer may have left the page's root meanwhile.
  root.addEventListener('pointerdown', press, true);
  // Scroll events do not bubble; caught on the way down, they name every pane that moved.
  root.addEventListener('scroll', onScroll, true);
  document.addEventListener('pointerup', onRelease, true);
  document.addEventListener('pointercancel', onRelease, true);
  window.addEventListener('blur', release);
  stopNotifier = startNotifier(page, browserPlatform);
  render();
  // An invite opened by someone new names who sent it.
  if (!engine.ready && options.add) void lookUpInviter(page);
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

// Every render replaces the whole tree, so what the person was doing is noted before and put back
// after: the focused control, each scrolled pane's offset, and which revealed results were already
// on screen. Elements are matched across trees by keys that describe them, never by identity.

interface Kept {
  focus: FocusKey | null;
  /** Whether the focus was inside the page at all (a lost target falls back to the heading). */
  focusInside: boolean;
  selection: [number, number] | null;
  atEnd: boolean;
  scroll: Map<string, { steps: string[]; at: [number, number] }>;
}

/** A control by its `data-k` (fields) or `data-f` (other controls), else by its tag and text. */
type FocusKey =
  | { attr: 'data-k' | 'data-f'; value: string }
  | { tag: string; text: string; nth: number };

const controlText = (node: Element) => (node.textContent ?? '').trim();

function focusKeyOf(root: HTMLElement, node: Element | null): FocusKey | null {
  if (!(node instanceof HTMLElement) || node === root || !root.contains(node)) return null;
  for (const attr of ['data-k', 'data-f'] as const) {
    const value = node.getAttribute(attr);
    if (value !== null) return { attr, value };
  }
  // An unnamed control is told apart from the others alike by its place among them.
  const tag = node.tagName.toLowerCase();
  const text = controlText(node);
  const alike = [...root.querySelectorAll(tag)].filter((other) => controlText(other) === text);
  return { tag, text, nth: alike.indexOf(node) };
}

function findFocus(root: HTMLElement, key: FocusKey): HTMLElement | undefined {
  if ('attr' in key) {
    return [...root.querySelectorAll<HTMLElement>(`[${key.attr}]`)].find(
      (node) => node.getAttribute(key.attr) === key.value,
    );
  }
  const alike = [...root.querySelectorAll<HTMLElement>(key.tag)].filter(
    (node) => controlText(node) === key.text,
  );
  return alike[key.nth];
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

/**
 * A scrolling pane's place in the tree, stable across rebuilds: its `data-pane` name, or the steps
 * from the root, each a tag with its first class and its count among the siblings alike (an
 * offline banner or an error line appearing beside it leaves the steps as they were).
 */
function paneSteps(root: HTMLElement, node: Element): string[] {
  const steps: string[] = [];
  for (let at: Element | null = node; at && at !== root; at = at.parentElement) {
    const named = at.getAttribute('data-pane');
    if (named !== null) {
      steps.unshift(`@${named}`);
      break;
    }
    const sig = signature(at);
    let before = 0;
    for (let sib = at.previousElementSibling; sib; sib = sib.previousElementSibling) {
      if (signature(sib) === sig) before++;
    }
    steps.unshift(`${sig}:${before}`);
  }
  return steps;
}

function signature(node: Element): string {
  const first = node.classList[0];
  return first ? `${node.tagName}.${first}` : node.tagName;
}

function findPane(root: HTMLElement, steps: string[]): Element | null {
  let at: Element | null = root;
  for (const step of steps) {
    if (step.startsWith('@')) {
      const name = step.slice(1);
      const named = [...root.querySelectorAll('[data-pane]')];
      at = named.find((n) => n.getAttribute('data-pane') === name) ?? null;
    } else {
      const cut = step.lastIndexOf(':');
      const sig = step.slice(0, cut);
      const nth = Number(step.slice(cut + 1));
      at = [...at.children].filter((child) => signature(child) === sig)[nth] ?? null;
    }
    if (!at) return null;
  }
  return at;
}

/** What the tree shows: the view, and the person open in its main pane. */
function shownBy(ui: UiState): [string, string] {
  const subject = ui.view === 'messages' ? ui.peer : ui.view === 'inbox' ? ui.inbox : null;
  return [ui.view, subject ?? ''];
}

/**
 * The key a pane's offset is kept under: its steps and the view; inside the main pane also the
 * person open there, so the next conversation or report starts at its top.
 */
function paneKey([view, subject]: [string, string], steps: string[], node: Element): string {
  const inMain = node.closest('main') !== null;
  return `${view}${inMain ? `/${subject}` : ''}|${steps.join('>')}`;
}

/** The panes that scroll by the style sheet; any other element is noted by its scroll events. */
const KNOWN_PANES = '.body, .side-list, .thread, .rail, [data-pane]';

/** The bookkeeping of one mounted page between its renders. */
interface Memory {
  /** Elements seen scrolling (a capturing listener on the root fills it). */
  scrolled: Set<Element>;
  /** The reveal keys of the last tree: a key not among them is new and is brought into view. */
  revealed: Set<string>;
  /** A navigation happened since the last render: focus goes to the view's heading. */
  navigated: boolean;
  /** Nothing rendered yet: what the first tree shows is not "newly revealed". */
  first: boolean;
  /** What the tree now in the root shows (the state may have moved on since it was built). */
  shown: [string, string];
}

function keep(root: HTMLElement, memory: Memory): Kept {
  const focused = document.activeElement;
  const thread = root.querySelector('.thread');
  const scroll: Kept['scroll'] = new Map();
  // The scroll event comes a frame after the offset changed: the known panes are read directly,
  // so a render within that frame does not lose a first scroll.
  for (const node of root.querySelectorAll(KNOWN_PANES)) memory.scrolled.add(node);
  for (const node of memory.scrolled) {
    if (!root.contains(node) || (node.scrollTop === 0 && node.scrollLeft === 0)) continue;
    const steps = paneSteps(root, node);
    const at: [number, number] = [node.scrollTop, node.scrollLeft];
    scroll.set(paneKey(memory.shown, steps, node), { steps, at });
  }
  memory.scrolled.clear();
  return {
    focus: focusKeyOf(root, focused),
    focusInside: focused instanceof HTMLElement && focused !== root && root.contains(focused),
    selection: noteSelection(focused),
    atEnd:
      !thread ||
      thread.scrollHeight - thread.scrollTop - thread.clientHeight < THREAD_END_SLACK_PX,
    scroll,
  };
}

/** The heading a navigation leads to: the view's one level-one heading. */
function viewHeading(root: HTMLElement): HTMLElement | null {
  return root.querySelector<HTMLElement>('h1');
}

function restore(root: HTMLElement, ui: UiState, kept: Kept, memory: Memory): void {
  // Headings take focus only when asked to (navigation), never from a Tab.
  for (const heading of root.querySelectorAll<HTMLElement>('h1')) heading.tabIndex = -1;
  const navigated = memory.navigated || memory.first;
  if (memory.navigated) {
    viewHeading(root)?.focus({ preventScroll: true });
  } else if (kept.focus !== null) {
    const target = findFocus(root, kept.focus);
    target?.focus({ preventScroll: true });
    if (target && document.activeElement === target) {
      if (kept.selection) {
        try {
          (target as HTMLInputElement).setSelectionRange(...kept.selection);
        } catch {
          // a field type without a selection keeps just the focus
        }
      }
    } else if (kept.focusInside) {
      // The control is gone, disabled or hidden (a button that turned into "sending…", a pane a
      // phone no longer shows): the heading keeps the keyboard in the view rather than back at
      // the start of the document.
      viewHeading(root)?.focus({ preventScroll: true });
    }
  }
  memory.navigated = false;

  // The view or the person open may have changed since: a pane is given back its offset only
  // where its key, taken again in the new tree, is the same.
  memory.shown = shownBy(ui);
  for (const [key, { steps, at }] of kept.scroll) {
    const node = findPane(root, steps);
    if (!node || paneKey(memory.shown, steps, node) !== key) continue;
    [node.scrollTop, node.scrollLeft] = at;
    memory.scrolled.add(node);
  }
  const thread = root.querySelector('.thread');
  if (thread && (kept.atEnd || ui.jump)) {
    thread.scrollTop = thread.scrollHeight;
    memory.scrolled.add(thread);
  }
  ui.jump = false;

  // A result that has just appeared (a revealed key, an agent's answer, an error) is brought into
  // view once; after that the person's own scrolling decides.
  const revealed = new Set<string>();
  for (const node of root.querySelectorAll<HTMLElement>('[data-reveal]')) {
    const key = node.getAttribute('data-reveal')!;
    revealed.add(key);
    if (!navigated && !memory.revealed.has(key)) node.scrollIntoView?.({ block: 'nearest' });
  }
  memory.revealed = revealed;
  memory.first = false;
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
        'data-f': `rail:${view}`,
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

/** The width below which a split view shows one pane at a time (as the style sheet says). */
export const PHONE_MEDIA = '(max-width: 760px)';

const onPhone = () => typeof matchMedia === 'function' && matchMedia(PHONE_MEDIA).matches;

function renderShell(ctx: Ctx): HTMLElement {
  const { ui } = ctx;
  const { layout, side, main } = VIEWS[ui.view].render(ctx);
  const classes = `shell ${layout}${ui.detail ? ' detail' : ''}`;
  // A phone shows a split view's list alone until a person is opened: the main landmark goes
  // with the pane shown (a wrapper that adds no box), so there is always one to reach.
  const listInFront = layout === 'split' && !ui.detail && side !== undefined && onPhone();
  return el(
    'div',
    { class: classes },
    rail(ctx, ui.view === 'add' ? 'messages' : ui.view),
    listInFront ? el('main', { class: 'front' }, side) : side,
    el(listInFront ? 'div' : 'main', { class: 'main' }, offlineBanner(ctx.engine), main),
  );
}
