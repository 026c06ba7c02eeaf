// The controls every view shares. The plain ones are functions of their arguments; the ones bound
// to fields, tasks and two-step buttons take the page first and only read its state while they
// build — what they change, they change from their event handlers.
import { el, svg, type Attrs, type Child } from './dom';
import type { Page } from './context';

export { el, svg, type Attrs, type Child } from './dom';
export { groupNames } from '../client/relations';

// Each carries a white initial at a contrast of at least 4.5:1.
export const avatarColours = ['#5B2FA6', '#1B7D59', '#B4541A', '#1D6FA5', '#A23B72', '#5C6B1E'];

// ---- Fields and buttons ----

/** The field's text: its draft, or `init` while it has none. */
export function draft(page: Pick<Page, 'ui'>, key: string, init = ''): string {
  return Object.hasOwn(page.ui.drafts, key) ? page.ui.drafts[key]! : init;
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
  page: Pick<Page, 'ui' | 'scheduleRender'>,
  key: string,
  opts: FieldOptions = {},
  ...children: Child[]
): HTMLElement {
  const { ui } = page;
  const { tag = 'input', init = '', onenter, tech = false, ...attrs } = opts;
  const control = el(
    tag,
    { class: tag, 'data-k': key, ...(tech ? TECH_ATTRS : {}), ...attrs },
    children,
  ) as HTMLInputElement;
  control.addEventListener('input', () => {
    ui.drafts[key] = control.value;
    // An error about the field's text is out of date once the text changes.
    if (ui.err[key] !== undefined && !ui.busy[key]) {
      delete ui.err[key];
      page.scheduleRender();
    }
  });
  control.addEventListener('compositionstart', () => {
    ui.composing = true;
  });
  control.addEventListener('compositionend', () => {
    ui.composing = false;
    if (ui.dirty) {
      ui.dirty = false;
      page.scheduleRender();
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
  control.value = draft(page, key, init);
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
  page: Pick<Page, 'ui' | 'render' | 'scheduleRender'>,
  key: string,
  caption: string,
  armedCaption: string,
  action: () => void,
  classes = '',
): HTMLButtonElement {
  const { ui } = page;
  // Both steps are one control to the focus: arming keeps the keyboard on it.
  const focusKey = { 'data-f': key };
  if (ui.confirm !== key) {
    return button(caption, () => {
      ui.confirm = key;
      page.render();
    }, classes, focusKey);
  }
  return button(armedCaption, () => {
    ui.confirm = null;
    action();
    page.scheduleRender();
  }, classes ? `${classes} primary` : 'primary', focusKey);
}

/** The task's last failure, or nothing. */
export function errorLine(page: Pick<Page, 'ui'>, key: string): HTMLElement | null {
  const message = page.ui.err[key];
  return message
    ? el('div', { class: 'err', role: 'alert', 'data-reveal': `err:${key}:${message}` }, message)
    : null;
}

/** Back from the detail pane to the list on narrow screens. */
export function backButton(page: Pick<Page, 'ui' | 'render'>): HTMLButtonElement {
  return button('← 返回', () => {
    page.ui.detail = false;
    page.render();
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

/** One person in a side list: avatar, name and a line under it; `current` marks the open one. */
export function personEntry(
  pk: string,
  name: string,
  entry: { focus: string; current: boolean; sub: Child; onclick: () => void },
  ...extra: Child[]
): HTMLButtonElement {
  return el(
    'button',
    {
      type: 'button',
      class: 'item',
      'data-f': entry.focus,
      'aria-current': entry.current ? 'true' : null,
      onclick: entry.onclick,
    },
    avatar(pk, name, true),
    el(
      'div',
      { class: 'who' },
      el('div', { class: 'name' }, name),
      el('div', { class: 'sub' }, entry.sub),
    ),
    ...extra,
  );
}

// What a time no clock can show stands as: a sender's clock may say anything.
const NO_TIME = '--:--';
const twoDigits = (n: number) => String(n).padStart(2, '0');

/** "14:05" for today, "3/7 14:05" for any other day (local time); "--:--" for no real instant. */
export function formatTime(ms: number): string {
  // Formatted by hand: the first date formatter a new page builds loads its locale's data, a
  // pause of tens of milliseconds on the page's first task.
  const when = new Date(ms);
  if (Number.isNaN(when.getTime())) return NO_TIME;
  const time = `${twoDigits(when.getHours())}:${twoDigits(when.getMinutes())}`;
  return when.toDateString() === new Date().toDateString()
    ? time
    : `${when.getMonth() + 1}/${when.getDate()} ${time}`;
}

/** Copies `text`; a refused clipboard falls back to the copy command. Never fails. */
export async function copyText(text: string): Promise<void> {
  // The copy command needs a selected field of its own; the focus goes back where it was.
  const focused = document.activeElement;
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
  if (focused instanceof HTMLElement && focused.isConnected) focused.focus({ preventScroll: true });
}
