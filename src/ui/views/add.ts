// Adding someone met in person: the own QR code and invite link, the field for theirs, and a short
// animation of what happens next.
import type { ClientEngine } from '../../client/engine';
import { currentSource } from '../../client/agent-tasks';
import { parsePeerId } from '../../client/nostr';
import type { DeepReadonly, ProfileState } from '../../client/types';
import type { View, ViewContext, ViewLayout } from '../context';
import { button, copyText, draft, el, errorLine, inputField, labelled } from '../controls';
import { qrSvg } from '../qr';

/** The part of the engine this view uses. */
export type AddEngine = Pick<
  ClientEngine,
  'pk' | 'npub' | 'list' | 'rel' | 'fetchCard' | 'note' | 'hello'
> & { readonly state: DeepReadonly<Pick<ProfileState, 'name' | 'agentSource'>> };

type Ctx = ViewContext<AddEngine>;

const NOT_RECOGNISED = '没认出这个 ID。请粘贴对方的名片链接，或以 npub1 开头的 ID。';

/** The address that opens the add view of the page at `site` with `npub` filled in. */
export function inviteLink(site: string, npub: string): string {
  return `${site}#add=${npub}`;
}

/** Sends a friend request to the person the `add` draft names, or opens what already exists. */
export function addFriend(ctx: Ctx): void {
  const { ui, engine } = ctx;
  void ctx.runTask('add', async () => {
    const pk = parsePeerId(draft(ctx, 'add'));
    if (pk === null) throw new Error(NOT_RECOGNISED);
    if (pk === engine.pk) throw new Error('这是你自己的 ID。');
    const relation = engine.rel(pk);
    if (relation === 'friend') return ctx.navigate('messages', { peer: pk, detail: true });
    if (relation === 'incoming' || relation === 'ignored') {
      return ctx.navigate('inbox', { inbox: pk, detail: true });
    }
    // Without a card the request still goes out; the card only lets the report start early.
    const card = await engine.fetchCard(pk).catch(() => null);
    if (card) engine.note(pk, card);
    await engine.hello(pk);
    ui.drafts.add = '';
    // The report box opens on the person at once: the toast names where that is.
    ctx.showToast('申请已发出，对方同意后你们就是好友。匹配报告在「报告箱」里。');
    ctx.navigate('inbox', { inbox: pk, detail: true });
  });
}

/** The looping demo of what happens after adding someone; the landing page shows it too. */
export function demoStage(extraClass?: string): HTMLElement {
  return el(
    'div',
    { class: extraClass ? `stage ${extraClass}` : 'stage', 'aria-hidden': 'true' },
    el('div', { class: 'lab l' }, '我的 Agent'),
    el('div', { class: 'lab r' }, '对方的 Agent'),
    el('div', { class: 'say me s1' }, '我这边在做 API 网关，想找前端搭档。'),
    el('div', { class: 'say s2' }, '对方做桌面应用和界面，在找后端方向的人。'),
    el('div', { class: 'say me s3' }, '方向互补。建议两位认识一下。'),
    el('div', { class: 'ring' }),
    el('div', { class: 'phone pa' }, el('i', null, '我'), el('span', null, '我')),
    el('div', { class: 'phone pb' }, el('i', null, 'TA'), el('span', null, '对方')),
    el(
      'div',
      { class: 'result' },
      el('b', null, '匹配 86'),
      el('div', null, '你做后端和计费，对方做界面和跨端'),
      el('div', null, '都在做 AI 应用，都是独立开发者'),
    ),
    el('div', { class: 'cap c1' }, '两个人见面'),
    el('div', { class: 'cap c2' }, '扫码，或互发名片链接'),
    el('div', { class: 'cap c3' }, '双方的 Agent 先读对方的名片'),
    el('div', { class: 'cap c4' }, '两个人各自看到匹配报告'),
  );
}

function sidePane(ctx: Ctx): HTMLElement {
  const incoming = ctx.engine.list('incoming').length;
  return el(
    'aside',
    { class: 'side dark' },
    el('h1', null, '加好友'),
    el('button', { type: 'button', 'aria-pressed': 'true' }, '名片码 / 输入对方 ID'),
    el(
      'button',
      { type: 'button', 'aria-pressed': 'false', onclick: () => ctx.navigate('plaza') },
      '去广场找人',
    ),
    el(
      'button',
      { type: 'button', 'aria-pressed': 'false', onclick: () => ctx.navigate('inbox') },
      '收到的申请 ',
      incoming !== 0 ? el('span', { class: 'badge' }, incoming) : null,
    ),
    el(
      'p',
      { class: 'side-note' },
      '对方用手机相机扫你的码，会打开网页版并带上你的 ID。碰一碰要等 Android 版。',
    ),
  );
}

function mine(ctx: Ctx): HTMLElement {
  const link = inviteLink(ctx.options.site, ctx.engine.npub);
  const busy = Boolean(ctx.ui.busy.add);
  const copy = async () => {
    await copyText(link);
    ctx.showToast('链接已复制。');
  };
  const add = () => addFriend(ctx);
  const field = inputField(ctx, 'add', {
    tech: true,
    placeholder: '粘贴链接，或 npub1…',
    onenter: add,
  });
  return el(
    'section',
    { class: 'mine' },
    el('div', { class: 'qr', role: 'img', 'aria-label': '我的名片二维码' }, qrSvg(link)),
    el('p', null, el('b', null, `${ctx.engine.state.name || '我'} 的名片码`)),
    el('p', { class: 'muted' }, '对方扫这个码，或者你把链接发给对方，效果一样。'),
    button('复制名片链接', () => void copy()),
    labelled('对方的名片链接或 ID', field),
    button(busy ? '发送中…' : '发好友申请', add, 'primary', { disabled: busy }),
    el('p', { class: 'muted small' }, '发申请时，你的名片会一起发给对方。'),
    errorLine(ctx, 'add'),
  );
}

// Who reads the two cards depends on the report's source in force; a privacy statement has to be
// true for each.
const WHO_READS = {
  local: '每个人的 Agent 只在自己的电脑上读这两份名片，各自给出判断。',
  official:
    '你选了官方模型：你这边的报告由它来写，两份名片会经我们的服务器发给模型供应商，服务器只记次数、不保存内容。对方的报告由对方自己选的 Agent 来写。',
  none: '网页版不会自动写报告：你可以在报告箱里选官方模型来写（两份名片会经我们的服务器发给模型供应商），也可以只看对方的名片原文。',
};

function how(ctx: Ctx): HTMLElement {
  const source = currentSource({ engine: ctx.engine, desktop: ctx.options.desktop });
  return el(
    'section',
    { class: 'how' },
    el('h3', null, '加好友之后会发生什么'),
    demoStage(),
    el(
      'ul',
      { class: 'muted' },
      el('li', null, '你发申请时，你的名片发给对方；对方同意后，你才收到对方的名片。'),
      el('li', null, WHO_READS[source ?? 'none']),
      el('li', null, '只有双方本人都同意，才成为好友。'),
    ),
  );
}

/** The add view. */
export function renderAdd(ctx: Ctx): ViewLayout {
  return {
    layout: 'stack',
    side: sidePane(ctx),
    main: [
      el(
        'header',
        { class: 'head' },
        el('h2', null, '加好友'),
        el('p', { class: 'muted' }, '见面时最快的方式：你们的 Agent 先替你们对一遍'),
      ),
      el('div', { class: 'body' }, el('div', { class: 'add' }, mine(ctx), how(ctx))),
    ],
  };
}

export const addView: View<AddEngine> = { render: renderAdd };
