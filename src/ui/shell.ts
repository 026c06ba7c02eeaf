// The page's interface: one element tree rebuilt whole from the engine and `UiState`, the render
// loop that keeps what the user is doing across rebuilds, and the helpers every view shares.
import type { ClientEngine } from '../client/engine';
import type { UiOptions } from '../client/types';
import { el, svg, type Attrs, type Child } from './dom';
import { renderAdd } from './views/add';
import { renderMessages } from './views/messages';
import { renderPending } from './views/pending';
import { renderWelcome } from './views/welcome';

export { el, svg, type Attrs, type Child } from './dom';

export type ViewName = 'messages' | 'add' | 'plaza' | 'inbox' | 'projects' | 'card';

/** The page's transient state; never persisted. */
export interface UiState {
  view: ViewName;
  peer: string | null;
  inbox: string | null;
  detail: boolean;
  drafts: Record<string, string>;
  busy: Record<string, true>;
  err: Record<string, string>;
  cards: unknown[] | null;
  toast: string;
  confirm: string | null;
  composing: boolean;
  dirty: boolean;
  jump: boolean;
  official?: Record<string, unknown>;
  showKey?: boolean;
  agentOut?: string;
}

/** What each view's function returns. */
export interface ViewLayout {
  layout: 'split' | 'stack' | 'single';
  side?: HTMLElement;
  main: HTMLElement | HTMLElement[];
}

export const avatarColours = ['#5B2FA6', '#1F8A63', '#B4541A', '#1D6FA5', '#A23B72', '#5C6B1E'];

const RENDER_DELAY_MS = 16;
const TOAST_MS = 3500;
// A conversation this close to its end counts as "at the end" and is kept there.
const THREAD_END_SLACK_PX = 80;

// The one mounted page. Views read these through the live bindings.
export let ui: UiState;
export let engine: ClientEngine;
export let options: UiOptions;
let root: HTMLElement;
let renderTimer: ReturnType<typeof setTimeout> | undefined;
let toastTimer: ReturnType<typeof setTimeout> | undefined;
let onVisibility: (() => void) | undefined;

function initialState(add: string | undefined): UiState {
  return {
    view: add ? 'add' : 'messages',
    peer: null,
    inbox: null,
    detail: false,
    drafts: add ? { add } : {},
    busy: {},
    err: {},
    cards: null,
    toast: '',
    confirm: null,
    composing: false,
    dirty: false,
    jump: false,
  };
}

/** Mounts the interface on `root` for one engine; start-up calls it once and then connects. */
export function mountUi(
  rootElement: HTMLElement,
  clientEngine: ClientEngine,
  uiOptions: UiOptions,
): void {
  clearTimeout(renderTimer);
  clearTimeout(toastTimer);
  renderTimer = toastTimer = undefined;
  if (onVisibility) document.removeEventListener('visibilitychange', onVisibility);
  root = rootElement;
  engine = clientEngine;
  options = uiOptions;
  ui = initialState(uiOptions.add);
  engine.onChange = scheduleRender;
  // Coming back to the page marks the open conversation read, which happens during a render.
  onVisibility = () => scheduleRender();
  document.addEventListener('visibilitychange', onVisibility);
  render();
}

// ---- Render loop ----

/** Asks for a render within 16 ms; many requests give one render, none during a composition. */
export function scheduleRender(): void {
  if (ui.composing) {
    ui.dirty = true;
    return;
  }
  if (renderTimer !== undefined) return;
  renderTimer = setTimeout(() => {
    renderTimer = undefined;
    render();
  }, RENDER_DELAY_MS);
}

interface Kept {
  key: string | null;
  selection: [number, number] | null;
  atEnd: boolean;
  sideScroll: number;
}

function fieldKey(node: Element | null): string | null {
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

function keep(): Kept {
  const focused = document.activeElement;
  const thread = root.querySelector('.thread');
  const side = root.querySelector('.side-list');
  return {
    key: fieldKey(focused),
    selection: noteSelection(focused),
    atEnd:
      !thread ||
      thread.scrollHeight - thread.scrollTop - thread.clientHeight < THREAD_END_SLACK_PX,
    sideScroll: side ? side.scrollTop : 0,
  };
}

function restore(kept: Kept): void {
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

/** Rebuilds the whole tree now. */
export function render(): void {
  const kept = keep();
  const page = engine.ready ? renderShell() : renderWelcome();
  const toast = ui.toast ? el('div', { class: 'toast', role: 'status' }, ui.toast) : null;
  root.replaceChildren(...(toast ? [page, toast] : [page]));
  restore(kept);
}

// ---- Tasks, toast, navigation ----

function messageOf(failure: unknown): string {
  const message = (failure as { message?: unknown } | null)?.message;
  return typeof message === 'string' && message !== '' ? message : String(failure);
}

/** Runs `action` under the task key; a second start while it runs is dropped. Never fails. */
export async function runTask(key: string, action: () => unknown): Promise<void> {
  const state = ui;
  if (state.busy[key]) return;
  state.busy[key] = true;
  delete state.err[key];
  scheduleRender();
  try {
    await action();
  } catch (failure) {
    state.err[key] = messageOf(failure);
  }
  delete state.busy[key];
  scheduleRender();
}

/** Shows `text` for 3.5 s; a new toast replaces the old one and gets the full time. */
export function showToast(text: string): void {
  ui.toast = text;
  scheduleRender();
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = undefined;
    ui.toast = '';
    scheduleRender();
  }, TOAST_MS);
}

/** Switches the view; `fields` are copied last, so a `detail` of true among them wins. */
export function navigate(view: ViewName, fields: Partial<UiState> = {}): void {
  ui.view = view;
  ui.detail = false;
  ui.confirm = null;
  Object.assign(ui, fields);
  ui.jump = true;
  scheduleRender();
}

// ---- Fields and buttons ----

/** The field's draft text; `init` is stored only while the field has none. */
export function draft(key: string, init = ''): string {
  if (!Object.hasOwn(ui.drafts, key)) ui.drafts[key] = init;
  return ui.drafts[key]!;
}

export interface FieldOptions extends Attrs {
  tag?: 'input' | 'textarea' | 'select';
  init?: string;
  onenter?: () => void;
  tech?: boolean;
}

const TECH_ATTRS = { autocapitalize: 'off', autocorrect: 'off', spellcheck: 'false' };

/**
 * A control whose text lives in `drafts` under `key`. Typing only updates the draft; it never
 * renders. `children` are the options of a select list.
 */
export function inputField(
  key: string,
  opts: FieldOptions = {},
  ...children: Child[]
): HTMLElement {
  const { tag = 'input', init = '', onenter, tech = false, ...attrs } = opts;
  const control = el(
    tag,
    { class: tag, 'data-k': key, ...(tech ? TECH_ATTRS : {}), ...attrs },
    children,
  ) as HTMLInputElement;
  control.addEventListener('input', () => {
    ui.drafts[key] = control.value;
  });
  control.addEventListener('compositionstart', () => {
    ui.composing = true;
  });
  control.addEventListener('compositionend', () => {
    ui.composing = false;
    if (ui.dirty) {
      ui.dirty = false;
      scheduleRender();
    }
  });
  if (onenter) {
    control.addEventListener('keydown', (event) => {
      // keyCode 229 is the Enter that WebKit delivers after it has already ended a composition.
      const composing = event.isComposing || ui.composing || event.keyCode === 229;
      if (event.key !== 'Enter' || composing || event.shiftKey) return;
      event.preventDefault();
      onenter();
    });
  }
  control.value = draft(key, init);
  return control;
}

/** A `label` of class `field`: the caption, then the control. */
export function labelled(caption: string, control: HTMLElement): HTMLLabelElement {
  return el('label', { class: 'field' }, el('span', null, caption), control);
}

export function button(
  caption: Child,
  onclick: () => void,
  classes = '',
  attrs: Attrs = {},
): HTMLButtonElement {
  const cls = classes ? `btn ${classes}` : 'btn';
  return el('button', { type: 'button', class: cls, onclick: () => onclick(), ...attrs }, caption);
}

/** A two-step button: the first click arms it (one armed at a time), the second runs `action`. */
export function confirmButton(
  key: string,
  caption: string,
  armedCaption: string,
  action: () => void,
  classes = '',
): HTMLButtonElement {
  if (ui.confirm !== key) {
    return button(caption, () => {
      ui.confirm = key;
      render();
    }, classes);
  }
  return button(armedCaption, () => {
    ui.confirm = null;
    action();
    scheduleRender();
  }, classes ? `${classes} primary` : 'primary');
}

/** The task's last failure, or nothing. */
export function errorLine(key: string): HTMLElement | null {
  const message = ui.err[key];
  return message ? el('div', { class: 'err', role: 'alert' }, message) : null;
}

/** Back from the detail pane to the list on narrow screens. */
export function backButton(): HTMLButtonElement {
  return button('← 返回', () => {
    ui.detail = false;
    render();
  }, 'small back');
}

export function thinking(caption: string): HTMLElement {
  return el('div', { class: 'thinking', role: 'status' }, el('i'), el('i'), caption);
}

// ---- Icons, avatars, times, clipboard ----

type Shape = [keyof SVGElementTagNameMap, Record<string, string | number>];

const ICONS: Record<string, Shape[]> = {
  messages: [['path', { d: 'M4 5h16v11H9l-5 4z' }]],
  plaza: [
    ['circle', { cx: 11, cy: 11, r: 6.5 }],
    ['path', { d: 'M16 16l4.5 4.5' }],
  ],
  inbox: [
    ['path', { d: 'M4 13l2.5-8h11L20 13v6H4z' }],
    ['path', { d: 'M4 13h5l1 2.5h4l1-2.5h5' }],
  ],
  projects: [
    [
      'path',
      { d: 'M3.5 7.5a2 2 0 0 1 2-2h4l2 2.5h7a2 2 0 0 1 2 2v7.5a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z' },
    ],
  ],
  card: [
    ['rect', { x: 3.5, y: 5, width: 17, height: 14, rx: 2.5 }],
    ['circle', { cx: 9, cy: 11, r: 2 }],
    ['path', { d: 'M14 10h4M14 14h4M6 16c.8-1.6 5.2-1.6 6 0' }],
  ],
};

/** The rail icon of a view: strokes in the current text colour, hidden from screen readers. */
export function railIcon(view: string): SVGSVGElement {
  const frame = {
    viewBox: '0 0 24 24',
    width: 22,
    height: 22,
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': 1.8,
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    'aria-hidden': 'true',
  };
  return svg('svg', frame, ...(ICONS[view] ?? []).map(([tag, attrs]) => svg(tag, attrs)));
}

/** A round initial whose colour follows the key, so a person looks the same in every list. */
export function avatar(pk: string, name: string | undefined, small = false): HTMLSpanElement {
  const first = name ? String.fromCodePoint(name.codePointAt(0)!).toUpperCase() : '?';
  const node = el('span', { class: small ? 'avatar s' : 'avatar', 'aria-hidden': 'true' }, first);
  node.style.backgroundColor = avatarColours[parseInt(pk.slice(0, 6), 16) % avatarColours.length]!;
  return node;
}

const HOUR_MINUTE = new Intl.DateTimeFormat('zh-CN', {
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});
const MONTH_DAY = new Intl.DateTimeFormat('zh-CN', { month: 'numeric', day: 'numeric' });

/** "14:05" for today, "3/7 14:05" for any other day (local time). */
export function formatTime(ms: number): string {
  const when = new Date(ms);
  const time = HOUR_MINUTE.format(when);
  return when.toDateString() === new Date().toDateString()
    ? time
    : `${MONTH_DAY.format(when)} ${time}`;
}

/** Copies `text`; a refused clipboard falls back to the copy command. Never fails. */
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // no clipboard access here (insecure origin, permission refused): use the copy command
  }
  const area = el('textarea', { value: text, readonly: true });
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  try {
    document.execCommand('copy');
  } catch {
    // nothing more to try; the caller's toast shows either way
  }
  area.remove();
}

// ---- Shell ----

const RAIL: { view: ViewName; caption: string; badge: () => number }[] = [
  {
    view: 'messages',
    caption: '消息',
    badge: () => engine.list('friend').reduce((sum, pk) => sum + engine.unread(pk), 0),
  },
  { view: 'plaza', caption: '广场', badge: () => 0 },
  { view: 'inbox', caption: '报告箱', badge: () => engine.list('incoming').length },
  { view: 'projects', caption: '项目', badge: () => 0 },
  { view: 'card', caption: '名片', badge: () => 0 },
];

const STATUS_TEXT: Record<string, string> = {
  online: '已连接',
  connecting: '连接中',
  offline: '未连接',
};

function rail(current: ViewName): HTMLElement {
  const items = RAIL.map(({ view, caption, badge }) => {
    const count = badge();
    return el(
      'button',
      {
        type: 'button',
        'aria-current': view === current ? 'page' : null,
        onclick: () => navigate(view),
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

function offlineBanner(): HTMLElement | null {
  if (engine.status !== 'offline') return null;
  return el(
    'div',
    { class: 'banner', role: 'status' },
    el('b', null, '中继暂时连不上。'),
    '已有的内容照常可看；发消息、找人和加好友要等连接恢复，正在自动重连。',
    engine.statusWhy ? `（${engine.statusWhy}）` : null,
  );
}

function viewLayout(view: ViewName): ViewLayout {
  if (view === 'messages') return renderMessages();
  if (view === 'add') return renderAdd();
  return renderPending(view);
}

function renderShell(): HTMLElement {
  const { layout, side, main } = viewLayout(ui.view);
  const classes = `shell ${layout}${ui.detail ? ' detail' : ''}`;
  return el(
    'div',
    { class: classes },
    rail(ui.view === 'add' ? 'messages' : ui.view),
    side,
    el('main', { class: 'main' }, offlineBanner(), main),
  );
}
