// Finding messages by their text in one conversation. The search reads the decrypted thread the
// page already holds; nothing of it goes to the relay. Latin letters match whatever their case,
// every other script (Chinese among them) by plain substring.
import type { ChatMessage } from '../../client/types';
import { clampChars } from '../../client/limits';
import type { ViewContext } from '../context';
import { button, el, formatTime, inputField } from '../controls';

/** Longest query, in code points: longer ones are cut. */
export const MAX_QUERY = 100;
/** Hits listed at most; the rest are only counted. */
export const MAX_HITS = 50;
/** How long a chosen message stays highlighted. */
export const HIGHLIGHT_MS = 2000;

export interface SearchResult {
  /** The newest matching messages first, at most MAX_HITS of them. */
  hits: ChatMessage[];
  /** Every matching message, the listed ones included. */
  total: number;
}

// A half of a surrogate pair on its own (an input method midway through an emoji) would match
// the same half inside every emoji that shares it.
const LONE_HALF = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/** The query as it is matched: trimmed, cut to MAX_QUERY, without lone halves, in lower case. */
export function searchKey(query: string): string {
  return clampChars(query, MAX_QUERY).replace(LONE_HALF, '').toLowerCase();
}

/** The messages of `thread` whose text holds `query`; an empty query finds nothing. */
export function searchThread(thread: readonly ChatMessage[], query: string): SearchResult {
  const key = searchKey(query);
  const hits: ChatMessage[] = [];
  let total = 0;
  if (key === '') return { hits, total };
  for (let i = thread.length - 1; i >= 0; i--) {
    const message = thread[i]!;
    if (!message.text.toLowerCase().includes(key)) continue;
    total++;
    if (hits.length < MAX_HITS) hits.push(message);
  }
  return { hits, total };
}

const SNIPPET_BEFORE = 12;
const SNIPPET_LENGTH = 60;

/**
 * The part of `text` around its first match of `key`, the match marked. Lower case may change a
 * text's length (İ): such a text shows its start, unmarked.
 */
function snippet(text: string, key: string): (string | HTMLElement)[] {
  const lower = text.toLowerCase();
  const at = lower.length === text.length ? lower.indexOf(key) : -1;
  if (at < 0) return [clampChars(text, SNIPPET_LENGTH)];
  const from = Math.max(0, at - SNIPPET_BEFORE);
  const end = Math.min(text.length, Math.max(at + key.length, from + SNIPPET_LENGTH));
  // Whole code points only: a cut inside a pair would show a broken character.
  const start = from > 0 && /[\uDC00-\uDFFF]/.test(text[from]!) ? from - 1 : from;
  const stop = end < text.length && /[\uD800-\uDBFF]/.test(text[end - 1]!) ? end + 1 : end;
  return [
    start > 0 ? '…' : '',
    text.slice(start, at),
    el('mark', null, text.slice(at, at + key.length)),
    text.slice(at + key.length, stop),
    stop < text.length ? '…' : '',
  ];
}

type Ctx = ViewContext<unknown>;

const FIELD = 'search';

function isOpen(ctx: Ctx, peer: string): boolean {
  return ctx.ui.search?.peer === peer;
}

function close(ctx: Ctx): void {
  ctx.ui.search = undefined;
  delete ctx.ui.drafts[FIELD];
  // The field is about to go: the keyboard goes back to the button that opened it.
  document.querySelector<HTMLElement>('[data-f="search-toggle"]')?.focus({ preventScroll: true });
  ctx.render();
}

/** The header's button that opens and closes the search of the conversation with `peer`. */
export function searchToggle(ctx: Ctx, peer: string): HTMLButtonElement {
  const open = isOpen(ctx, peer);
  return button(
    open ? '关闭搜索' : '搜索',
    () => {
      if (open) return close(ctx);
      ctx.ui.search = { peer };
      delete ctx.ui.drafts[FIELD];
      ctx.render();
      document.querySelector<HTMLElement>(`[data-k="${FIELD}"]`)?.focus();
    },
    'small',
    { 'data-f': 'search-toggle', 'aria-expanded': open ? 'true' : 'false' },
  );
}

function choose(ctx: Ctx, peer: string, id: string): void {
  const hit = { id, at: Date.now() };
  ctx.ui.search = { peer, hit };
  ctx.render();
  setTimeout(() => {
    if (ctx.ui.search?.hit !== hit) return;
    ctx.ui.search = { peer };
    ctx.scheduleRender();
  }, HIGHLIGHT_MS);
}

/** The hits of `query` over `thread`, newest first, each a button that jumps to its message. */
function searchResults(
  ctx: Ctx,
  peer: string,
  name: string,
  query: string,
  { hits, total }: SearchResult,
): HTMLElement {
  const key = searchKey(query);
  return el(
    'div',
    { class: 'search-results' },
    hits.length > 0
      ? el(
          'ol',
          { class: 'search-hits', 'aria-label': '搜索结果', 'data-pane': 'search-hits' },
          hits.map((message) =>
            el(
              'li',
              null,
              el(
                'button',
                {
                  type: 'button',
                  class: 'search-hit',
                  'data-f': `hit:${message.id}`,
                  onclick: () => choose(ctx, peer, message.id),
                },
                el('span', { class: 'when' }, `${message.mine ? '我' : name} · ${formatTime(message.ms)}`),
                el('span', { class: 'text' }, snippet(message.text, key)),
              ),
            ),
          ),
        )
      : null,
    total > hits.length
      ? el('div', { class: 'search-more' }, `还有 ${total - hits.length} 条，换个更具体的词试试`)
      : null,
  );
}

function summary(query: string, { total }: SearchResult): string {
  if (searchKey(query) === '') return '';
  return total === 0 ? '没有找到' : `找到 ${total} 条`;
}

/** The search field and its hits over `thread`, while the search of `peer` is open. */
export function searchPanel(
  ctx: Ctx,
  peer: string,
  name: string,
  thread: readonly ChatMessage[],
): HTMLElement | null {
  if (!isOpen(ctx, peer)) return null;
  const field = inputField(ctx, FIELD, {
    type: 'search',
    placeholder: '搜索这段对话',
    'aria-label': '搜索这段对话',
    maxlength: MAX_QUERY,
    autocomplete: 'off',
  }) as HTMLInputElement;
  const found = searchThread(thread, field.value);
  const status = el('div', { class: 'search-count', role: 'status' }, summary(field.value, found));
  let results = searchResults(ctx, peer, name, field.value, found);
  // Typing replaces only the hits: a whole render would rebuild every bubble of the conversation
  // at each key, hundreds of milliseconds in a long one. The status line stays the same node, so
  // a screen reader announces its new text. An input method's letters wait for its end.
  const update = (event: Event) => {
    if ((event as InputEvent).isComposing) return;
    const query = field.value;
    const now = searchThread(thread, query);
    const next = searchResults(ctx, peer, name, query, now);
    results.replaceWith(next);
    results = next;
    status.replaceChildren(summary(query, now));
  };
  field.addEventListener('input', update);
  field.addEventListener('compositionend', update);
  return el(
    'div',
    {
      class: 'search-panel',
      role: 'search',
      onkeydown: (event: KeyboardEvent) => {
        if (event.key !== 'Escape') return;
        event.preventDefault();
        close(ctx);
      },
    },
    field,
    status,
    results,
  );
}

/** A bubble's marks while the search has just jumped to it: brought into view and highlighted. */
export function markFound(ctx: Ctx, peer: string, message: ChatMessage, node: HTMLElement): HTMLElement {
  const hit = ctx.ui.search?.peer === peer ? ctx.ui.search.hit : undefined;
  if (hit?.id !== message.id) return node;
  node.classList.add('found');
  node.setAttribute('data-reveal', `found:${hit.id}:${hit.at}`);
  return node;
}
