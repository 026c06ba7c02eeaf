// Finding people by the cards they published, and asking for contact straight from a card.
import { requestReport } from '../../client/agent-tasks';
import type { ClientEngine } from '../../client/engine';
import { npubEncode } from '../../client/nostr';
import type { Card, DeepReadonly, ProfileState, Relationship } from '../../client/types';
import { agentContext, type AgentEngine } from '../agent';
import type { View, ViewContext, ViewLayout } from '../context';
import { avatar, button, confirmButton, draft, el, errorLine, inputField, labelled } from '../controls';

/** The part of the engine this view uses. */
export type PlazaEngine = Pick<
  ClientEngine,
  'pk' | 'status' | 'search' | 'rel' | 'note' | 'hello'
> &
  AgentEngine & { readonly state: DeepReadonly<Pick<ProfileState, 'published'>> };

type Ctx = ViewContext<PlazaEngine>;

export const SEARCH_KEY = 'search';
export const helloKey = (pk: string) => `hello:${pk}`;

/** Searches the published cards for the `q` draft; the result stays until the next success. */
export function searchPlaza(ctx: Ctx): Promise<void> {
  return ctx.runTask(SEARCH_KEY, async () => {
    const found = await ctx.engine.search(draft(ctx, 'q'));
    const others = found.filter((card) => card.pk !== ctx.engine.pk);
    // A stable sort: cards with equal times keep the relay's order.
    ctx.ui.cards = others.sort((a, b) => b.at - a.at);
  });
}

/** Sends a request to the card's author; with the card on hand the report can start at once. */
export function requestFromCard(ctx: Ctx, pk: string, card: Card | undefined, key: string) {
  return ctx.runTask(key, async () => {
    if (card) ctx.engine.note(pk, card);
    await ctx.engine.hello(pk);
    toastRequestSent(ctx, pk);
    void requestReport(agentContext(ctx), pk);
  });
}

/** Tells that a request left, where its report is, and offers the way there. */
export function toastRequestSent(ctx: Pick<Ctx, 'showToast' | 'navigate'>, pk: string): void {
  ctx.showToast('申请已发出，对方同意后你们就是好友。匹配报告在「报告箱」里。', {
    caption: '打开报告箱',
    run: () => ctx.navigate('inbox', { inbox: pk, detail: true }),
  });
}

/**
 * The last search result without the own card: a result from before an import may hold the card
 * of the key imported since.
 */
function shownCards(ctx: Ctx): Card[] | null {
  const { cards } = ctx.ui;
  return cards === null ? null : cards.filter((card) => card.pk !== ctx.engine.pk);
}

/** Nobody else has a card on the plaza: the last search had no keyword and found none. */
function plazaEmpty(ctx: Ctx, cards: Card[] | null): boolean {
  return cards !== null && cards.length === 0 && draft(ctx, 'q').trim() === '';
}

function sidePane(ctx: Ctx): HTMLElement {
  const busy = Boolean(ctx.ui.busy[SEARCH_KEY]);
  const search = () => void searchPlaza(ctx);
  const field = inputField(ctx, 'q', {
    type: 'search',
    placeholder: '技能、方向、项目类型',
    onenter: search,
  });
  const unpublished = ctx.engine.state.published
    ? null
    : el(
        'div',
        { class: 'panel' },
        el('p', { class: 'small' }, '你的名片还没发布到广场，别人在这里搜不到你。'),
        el('div', null, button('去发布', () => ctx.navigate('card'), 'small')),
      );
  return el(
    'aside',
    { class: 'side plaza-side' },
    el(
      'div',
      { class: 'side-head' },
      el('h1', null, '找人'),
      labelled('关键词', field),
      button(busy ? '搜索中…' : '搜索', search, 'primary small', {
        disabled: ctx.engine.status !== 'online',
      }),
      el('p', { class: 'muted small' }, '只搜索对方公开名片里的内容。'),
      unpublished,
    ),
  );
}

/** What a tile offers for its author, by the relation to them. */
export function tileAction(ctx: Ctx, card: Card, relation: Relationship): HTMLElement[] {
  const { pk } = card;
  switch (relation) {
    case 'friend':
      return [
        button('发消息', () => ctx.navigate('messages', { peer: pk, detail: true }), 'small'),
      ];
    case 'outgoing':
      return [el('span', null, '已申请，等对方同意')];
    case 'incoming':
    case 'ignored':
      return [
        button(
          '对方已申请 · 去看',
          () => ctx.navigate('inbox', { inbox: pk, detail: true }),
          'small',
        ),
      ];
    default: {
      const key = helloKey(pk);
      if (ctx.ui.busy[key]) return [el('span', null, '发送中…')];
      const send = () => void requestFromCard(ctx, pk, card, key);
      const ask = confirmButton(ctx, key, '申请加好友', '确认（会附上你的名片）', send, 'small');
      const err = errorLine(ctx, key);
      return err ? [ask, err] : [ask];
    }
  }
}

function tile(ctx: Ctx, card: Card): HTMLElement {
  const npub = npubEncode(card.pk);
  return el(
    'article',
    { class: 'pcard' },
    el(
      'div',
      { class: 'row' },
      avatar(card.pk, card.name),
      el(
        'div',
        { class: 'who' },
        el('b', null, card.name || '未命名'),
        el('div', { class: 'muted small' }, `${npub.slice(0, 14)}…`),
      ),
    ),
    el('div', { class: 'intro' }, card.intro),
    card.skills.length > 0
      ? el('div', { class: 'chips' }, card.skills.map((skill) => el('span', { class: 'chip' }, skill)))
      : null,
    el('div', { class: 'act' }, tileAction(ctx, card, ctx.engine.rel(card.pk))),
  );
}

function emptyState(heading: string | null, line: string | null): HTMLElement {
  return el(
    'div',
    { class: 'empty' },
    heading !== null ? el('h3', null, heading) : null,
    line !== null ? el('p', null, line) : null,
  );
}

function nobodyYet(ctx: Ctx): HTMLElement {
  const published = ctx.engine.state.published === true;
  return el(
    'div',
    { class: 'empty' },
    el('h3', null, published ? '除了你，还没有人发布名片' : '还没有人发布名片'),
    el(
      'p',
      null,
      published
        ? '把你的名片链接发给朋友，他们发布名片后就会出现在这里。'
        : '这个中继上还是空的。先发布你的名片，再把名片链接发给朋友。',
    ),
    el(
      'div',
      { class: 'row' },
      published ? null : button('去发布', () => ctx.navigate('card'), 'primary small'),
      button('邀请朋友', () => ctx.navigate('add'), 'small'),
    ),
  );
}

function results(ctx: Ctx): HTMLElement {
  const cards = shownCards(ctx);
  if (cards !== null) {
    if (cards.length > 0) return el('div', { class: 'grid' }, cards.map((card) => tile(ctx, card)));
    if (plazaEmpty(ctx, cards)) return nobodyYet(ctx);
    return emptyState('没有找到', '换个关键词试试。');
  }
  if (ctx.ui.busy[SEARCH_KEY]) return emptyState(null, '正在搜索…');
  if (ctx.engine.status === 'online') return emptyState(null, null);
  return emptyState(null, '连上中继后才能找人。');
}

/** The plaza view. */
export function renderPlaza(ctx: Ctx): ViewLayout {
  const cards = shownCards(ctx);
  return {
    layout: 'stack',
    side: sidePane(ctx),
    main: [
      el(
        'header',
        { class: 'head' },
        el('h2', null, cards !== null && !plazaEmpty(ctx, cards) ? `${cards.length} 人` : '广场'),
        el('p', { class: 'muted' }, '按发布时间排序，搜索不消耗 tokens'),
      ),
      el('div', { class: 'body' }, errorLine(ctx, SEARCH_KEY), results(ctx)),
    ],
  };
}

export const plazaView: View<PlazaEngine> = {
  // The first visit searches at once; later visits show the last result.
  enter: (ctx) => {
    if (ctx.ui.cards === null) void searchPlaza(ctx);
  },
  render: renderPlaza,
};
