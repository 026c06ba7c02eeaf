// The report box: everyone the user has a relation with, by relation, and for the chosen person
// the user's own agent's match report, their card as received, and the decision on a request.
import { agentReady, refreshOfficial, reportKey, requestReport } from '../../client/agent-tasks';
import type { ClientEngine } from '../../client/engine';
import { npubEncode } from '../../client/nostr';
import type { MatchReport, DeepReadonly, ProfileState, Relationship, StructuredReport } from '../../client/types';
import { agentContext, agentFailure, missingAgentOf, type AgentEngine } from '../agent';
import type { View, ViewContext, ViewLayout } from '../context';
import {
  avatar,
  backButton,
  button,
  confirmButton,
  draft,
  el,
  errorLine,
  groupNames,
  inputField,
  labelled,
  personEntry,
  thinking,
} from '../controls';

/** The part of the engine this view uses. */
export type InboxEngine = Pick<
  ClientEngine,
  'status' | 'rel' | 'list' | 'nameOf' | 'accept' | 'ignore' | 'block' | 'setAgentSource'
> &
  AgentEngine & { readonly state: DeepReadonly<Pick<ProfileState, 'peers' | 'reports' | 'groups' | 'intro'>> };

type Ctx = ViewContext<InboxEngine>;

type Shown = Exclude<Relationship, 'none'>;

/** The side list's groups in order: title, relation, and the tag in the chosen person's header. */
export const GROUPS: readonly { title: string; rel: Shown; tag: string }[] = [
  { title: '待你决定', rel: 'incoming', tag: '申请加你' },
  { title: '等对方同意', rel: 'outgoing', tag: '等对方同意' },
  { title: '已建联', rel: 'friend', tag: '好友' },
  { title: '已略过', rel: 'ignored', tag: '已略过' },
];

const DEFAULT_SUMMARY = '这是你的 Agent 的判断，对方看到的是他那边的 Agent 给的另一份。';

const decideKey = (pk: string) => `decide:${pk}`;
const groupKey = (pk: string) => `group:${pk}`;

function structured(
  report: DeepReadonly<MatchReport> | undefined,
): DeepReadonly<StructuredReport & MatchReport> | null {
  return report && 'score' in report ? (report as DeepReadonly<StructuredReport & MatchReport>) : null;
}

/** The person shown: the one asked for, while they stand in one of the groups. */
function chosen(ctx: Ctx): string | null {
  const pk = ctx.ui.inbox;
  if (pk === null) return null;
  return GROUPS.some((group) => group.rel === ctx.engine.rel(pk)) ? pk : null;
}

/** The line under a person's name in the side list. */
export function subline(ctx: Ctx, pk: string): string {
  const report = structured(ctx.engine.state.reports[pk]);
  if (report) return `匹配 ${report.score} · ${report.label}`;
  if (ctx.ui.busy[reportKey(pk)]) return 'Agent 正在看…';
  return '还没有报告';
}

/** Accepts the person's request into the chosen group and says so once it is published. */
export function acceptRequest(ctx: Ctx, pk: string): Promise<void> {
  return ctx.runTask(decideKey(pk), async () => {
    const group = draft(ctx, groupKey(pk)) || groupNames[0]!;
    await ctx.engine.accept(pk, group);
    ctx.showToast(`已和 ${ctx.engine.nameOf(pk)} 成为好友。`);
  });
}

function sidePane(ctx: Ctx, open: string | null): HTMLElement {
  const groups = GROUPS.map((group) => ({ ...group, people: ctx.engine.list(group.rel) })).filter(
    (group) => group.people.length > 0,
  );
  const entry = (pk: string) =>
    personEntry(pk, ctx.engine.nameOf(pk), {
      focus: `report:${pk}`,
      current: pk === open,
      sub: subline(ctx, pk),
      onclick: () => ctx.navigate('inbox', { inbox: pk, detail: true }),
    });
  return el(
    'aside',
    { class: 'side' },
    el(
      'div',
      { class: 'side-head' },
      el(ctx.ui.detail ? 'h2' : 'h1', null, '报告箱'),
      el('p', { class: 'muted small' }, '你的 Agent 对每个人的判断，只存在这台设备上。'),
    ),
    el(
      'div',
      { class: 'side-list' },
      groups.length === 0
        ? el('div', { class: 'side-foot' }, '还没有申请。去广场找人，或把名片链接发给朋友。')
        : groups.map((group) => [
            el('div', { class: 'group-label' }, `${group.title} · ${group.people.length}`),
            group.people.map(entry),
          ]),
    ),
  );
}

function nobody(ctx: Ctx): HTMLElement {
  const anyone = GROUPS.some((group) => ctx.engine.list(group.rel).length > 0);
  return el(
    'div',
    { class: 'body' },
    el(
      'div',
      { class: 'empty' },
      el(ctx.ui.detail ? 'h1' : 'h2', null, anyone ? '选一份报告' : '报告箱是空的'),
      el('p', null, '有人申请加你，或你申请加别人时，匹配报告会出现在这里。'),
    ),
  );
}

/** The official model offered in place of the local agent: what it means, and the button. */
function officialOffer(ctx: Ctx, pk: string): HTMLElement[] {
  const { engine, ui } = ctx;
  const useOfficial = () => {
    engine.setAgentSource('official');
    void requestReport(agentContext(ctx), pk);
  };
  return [
    el(
      'p',
      { class: 'muted small' },
      `可以用官方模型生成报告：你和对方的名片会经我们的服务器发给模型供应商，服务器只记次数、不保存内容。每人每天 ${ui.official?.perUser ?? 0} 次。`,
    ),
    el('div', null, button('用官方模型生成报告', useOfficial, 'small primary')),
  ];
}

/** Why there is no report, or what can be done to get one. */
function statusLine(ctx: Ctx, pk: string, relation: Shown): HTMLElement | HTMLElement[] | null {
  const { engine, ui } = ctx;
  const agent = agentContext(ctx);
  const key = reportKey(pk);
  const ask = (force = false) => void requestReport(agentContext(ctx), pk, force);
  if (ui.busy[key]) return thinking('我的 Agent 正在读对方的名片…');
  if (ui.err[key]) {
    // A missing command is explained by the failure itself; the official model may stand in.
    const help =
      missingAgentOf(ctx, key) === null
        ? [el('p', { class: 'muted small' }, 'Agent 没跑通。可以在「名片 → 设置」里检查由谁来写报告。')]
        : ui.official?.agent === true
          ? officialOffer(ctx, pk)
          : [];
    return [...agentFailure(ctx, key), ...help, el('div', null, button('重试', () => ask(true), 'small'))];
  }
  if (engine.state.reports[pk]) return null;
  const theirs = engine.state.peers[pk]?.intro ?? '';
  if (theirs !== '' && (engine.state.intro ?? '') !== '') {
    if (agentReady(agent)) {
      return el('div', null, button('让我的 Agent 看看', () => ask(), 'small primary'));
    }
    if (ui.official?.agent === true) return officialOffer(ctx, pk);
    return el(
      'p',
      { class: 'muted small' },
      ctx.options.desktop
        ? '官方模型还没有开通。可以在「名片 → 设置」里改回本机 Agent。'
        : '网页版没有本地 Agent，官方模型也还没有开通。下面是对方的名片原文。',
    );
  }
  if (theirs !== '') {
    return [
      el('p', { class: 'muted small' }, '先在「名片」里写好你的介绍，Agent 才能比较。'),
      el('div', null, button('去写名片', () => ctx.navigate('card'), 'small')),
    ];
  }
  return el(
    'p',
    { class: 'muted small' },
    relation === 'outgoing'
      ? '对方同意后，你才会收到对方的名片，那时 Agent 再给出报告。'
      : '对方没有写自我介绍，Agent 没有东西可以比较。',
  );
}

function section(title: string, items: readonly string[]): HTMLElement[] | null {
  if (items.length === 0) return null;
  return [el('h3', null, title), el('ul', null, items.map((item) => el('li', null, item)))];
}

function reportPanel(ctx: Ctx, pk: string, relation: Shown): HTMLElement {
  const report = ctx.engine.state.reports[pk];
  const full = structured(report);
  const plain = report && !full ? (report as { text: string }).text : '';
  const canRedo = agentReady(agentContext(ctx)) && !ctx.ui.busy[reportKey(pk)];
  return el(
    'section',
    { class: 'panel report' },
    el(
      'div',
      { class: 'row' },
      full ? el('div', { class: 'score' }, el('b', null, full.score), el('span', null, '综合匹配')) : null,
      el(
        'div',
        { class: 'grow' },
        el('h2', null, full?.label || ctx.engine.nameOf(pk)),
        el('p', { class: 'muted' }, full?.summary || DEFAULT_SUMMARY),
      ),
    ),
    statusLine(ctx, pk, relation),
    plain !== '' ? el('div', { class: 'pre' }, plain) : null,
    full
      ? [
          section('共同点', full.common),
          section('你能提供的', full.mine),
          section('对方能提供的', full.theirs),
          section('可能的分歧', full.risks),
          full.icebreaker ? [el('h3', null, '破冰话题'), el('p', null, full.icebreaker)] : null,
        ]
      : null,
    report
      ? el(
          'div',
          { class: 'row muted small' },
          el('span', null, report.by === 'official' ? '由官方模型生成' : '由本机 Agent 生成'),
          canRedo
            ? button('重新生成', () => void requestReport(agentContext(ctx), pk, true), 'small')
            : null,
        )
      : null,
  );
}

function cardPanel(ctx: Ctx, pk: string): HTMLElement {
  const peer = ctx.engine.state.peers[pk];
  const skills = peer?.skills ?? [];
  return el(
    'section',
    { class: 'panel' },
    el('h2', null, '对方的名片'),
    el('p', { class: 'muted small' }, '以下内容来自对方的自述，未经核实。'),
    el('div', { class: 'pre' }, peer?.intro || '（还没有收到）'),
    skills.length > 0
      ? el('div', { class: 'chips' }, skills.map((skill) => el('span', { class: 'chip' }, skill)))
      : null,
    el('code', null, npubEncode(pk)),
  );
}

function groupSelect(ctx: Ctx, pk: string): HTMLElement {
  const options = groupNames.map((name) => el('option', { value: name }, name));
  const select = inputField(ctx, groupKey(pk), { tag: 'select', init: groupNames[0] }, options);
  return labelled('同意后放进分组', select);
}

function foot(ctx: Ctx, pk: string, relation: Shown): HTMLElement {
  const { engine, ui } = ctx;
  if (relation === 'friend') {
    return el(
      'footer',
      { class: 'foot' },
      el('p', { class: 'grow muted' }, `已是好友 · ${engine.state.groups[pk] ?? groupNames[0]}`),
      button('发消息', () => ctx.navigate('messages', { peer: pk, detail: true }), 'primary'),
    );
  }
  if (relation === 'outgoing') {
    return el(
      'footer',
      { class: 'foot' },
      el('p', { class: 'grow muted' }, '申请已发出。对方同意后才成为好友。'),
    );
  }
  const busy = Boolean(ui.busy[decideKey(pk)]);
  const block = () => {
    engine.block(pk);
    ui.inbox = null;
    ui.detail = false;
  };
  const ignore = () => {
    engine.ignore(pk);
    ui.detail = false;
    ctx.scheduleRender();
  };
  return el(
    'footer',
    { class: 'foot' },
    el(
      'div',
      { class: 'grow' },
      groupSelect(ctx, pk),
      el('p', { class: 'muted small' }, '同意后，你的名片会发给对方，你们成为好友。'),
      errorLine(ctx, decideKey(pk)),
    ),
    confirmButton(ctx, `block:${pk}`, '拉黑', '确认拉黑', block, 'danger'),
    relation === 'incoming' ? button('略过', ignore) : null,
    button(busy ? '发送中…' : '同意建联', () => void acceptRequest(ctx, pk), 'primary', {
      disabled: busy || engine.status !== 'online',
    }),
  );
}

function person(ctx: Ctx, pk: string): HTMLElement[] {
  const relation = ctx.engine.rel(pk) as Shown;
  const name = ctx.engine.nameOf(pk);
  const tag = GROUPS.find((group) => group.rel === relation)!.tag;
  return [
    el(
      'header',
      { class: 'head' },
      backButton(ctx),
      avatar(pk, name, true),
      el(ctx.ui.detail ? 'h1' : 'h2', null, name),
      el('span', { class: 'tag' }, tag),
    ),
    el('div', { class: 'body' }, reportPanel(ctx, pk, relation), cardPanel(ctx, pk)),
    foot(ctx, pk, relation),
  ];
}

/** The report box. */
export function renderInbox(ctx: Ctx): ViewLayout {
  const open = chosen(ctx);
  return {
    layout: 'split',
    side: sidePane(ctx, open),
    main: open !== null ? person(ctx, open) : nobody(ctx),
  };
}

export const inboxView: View<InboxEngine> = {
  enter: (ctx) => {
    const agent = agentContext(ctx);
    if (ctx.ui.inbox !== null) void requestReport(agent, ctx.ui.inbox);
    void refreshOfficial(agent);
  },
  render: renderInbox,
};
