// Finding people by the cards they published, and asking for contact straight from a card.
import { requestReport } from '../../client/agent-tasks';
import type { ClientEngine } from '../../client/engine';
import { npubEncode } from '../../client/nostr';
import type { Card, ProfileState, Relationship } from '../../client/types';
import { agentContext, type AgentEngine } from '../agent';
import type { View, ViewContext, ViewLayout } from '../context';
import { avatar, button, confirmButton, draft, el, errorLine, inputField, labelled } from '../controls';

/** The part of the engine this view uses. */
export type PlazaEngine = Pick<
  ClientEngine,
  'pk' | 'status' | 'search' | 'rel' | 'note' | 'hello'
> &
  AgentEngine & { readonly state: Pick<ProfileState, 'published'> };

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
    ctx.showToast('申请已发出，对方同意后你们就是好友。');
    void requestReport(agentContext(ctx), pk);
  });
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
      el('h2', null, '找人'),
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

function results(ctx: Ctx): HTMLElement {
  const { cards } = ctx.ui;
  if (cards !== null) {
    if (cards.length > 0) return el('div', { class: 'grid' }, cards.map((card) => tile(ctx, card)));
    const line = draft(ctx, 'q') !== ''
      ? '换个关键词试试。'
      : '广场上还没有别人的名片。把你的名片链接发给朋友吧。';
    return emptyState('没有找到', line);
  }
  if (ctx.ui.busy[SEARCH_KEY]) return emptyState(null, '正在搜索…');
  if (ctx.engine.status === 'online') return emptyState(null, null);
  return emptyState(null, '连上中继后才能找人。');
}

/** The plaza view. */
export function renderPlaza(ctx: Ctx): ViewLayout {
  const { cards } = ctx.ui;
  return {
    layout: 'stack',
    side: sidePane(ctx),
    main: [
      el(
        'header',
        { class: 'head' },
        el('h2', null, cards !== null ? `${cards.length} 人` : '广场'),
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
