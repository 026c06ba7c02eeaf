// The home view once an identity exists: friends by latest message, and the open conversation.
import type { ClientEngine } from '../../client/engine';
import type { ChatMessage, Delivery, DeepReadonly, ProfileState } from '../../client/types';
import type { View, ViewContext, ViewLayout } from '../context';
import {
  avatar,
  backButton,
  button,
  confirmButton,
  draft,
  el,
  errorLine,
  formatTime,
  groupNames,
  inputField,
  labelled,
  personEntry,
} from '../controls';
import { linkedText } from '../links';
import { markFound, searchPanel, searchToggle } from './conversation-search';

/** The part of the engine this view uses. */
export type MessagesEngine = Pick<
  ClientEngine,
  | 'npub'
  | 'status'
  | 'list'
  | 'nameOf'
  | 'thread'
  | 'unread'
  | 'markRead'
  | 'block'
  | 'chat'
  | 'resend'
  | 'discard'
> & { readonly state: DeepReadonly<Pick<ProfileState, 'name' | 'groups'>> };

type Ctx = ViewContext<MessagesEngine>;

function lastOf(ctx: Ctx, pk: string): ChatMessage | undefined {
  return ctx.engine.thread(pk).at(-1);
}

/** Friends with the newest message first; without messages they keep record order at the end. */
function friendOrder(ctx: Ctx): string[] {
  const stamped = ctx.engine.list('friend').map((pk) => ({ pk, ms: lastOf(ctx, pk)?.ms ?? 0 }));
  return stamped.sort((a, b) => b.ms - a.ms).map(({ pk }) => pk);
}

/** The friend whose conversation is shown: the one asked for, while still a friend. */
function openPeer(ctx: Ctx, friends: string[]): string | null {
  const { peer } = ctx.ui;
  return peer !== null && friends.includes(peer) ? peer : null;
}

function groupOf(ctx: Ctx, pk: string): string {
  return ctx.engine.state.groups[pk] ?? groupNames[0]!;
}

function unreadBadge(count: number): HTMLElement | null {
  return count !== 0 ? el('span', { class: 'badge on' }, count) : null;
}

function requestsEntry(ctx: Ctx): HTMLElement | null {
  const count = ctx.engine.list('incoming').length;
  if (count === 0) return null;
  return el(
    'button',
    { type: 'button', class: 'item', 'data-f': 'requests', onclick: () => ctx.navigate('inbox') },
    el('span', { class: 'badge on' }, count),
    el(
      'div',
      { class: 'who' },
      el('div', { class: 'name' }, '收到好友申请'),
      el('div', { class: 'sub' }, '去报告箱看你的 Agent 怎么说'),
    ),
  );
}

function friendEntry(ctx: Ctx, pk: string, open: string | null): HTMLElement {
  const name = ctx.engine.nameOf(pk);
  const last = lastOf(ctx, pk);
  const sub = last ? `${last.mine ? '我：' : ''}${last.text}` : groupOf(ctx, pk);
  return personEntry(
    pk,
    name,
    {
      focus: `friend:${pk}`,
      current: pk === open,
      sub,
      onclick: () => ctx.navigate('messages', { peer: pk, detail: true }),
    },
    unreadBadge(ctx.engine.unread(pk)),
  );
}

function sidePane(ctx: Ctx, friends: string[], open: string | null): HTMLElement {
  const { engine } = ctx;
  const me = `我：${engine.state.name || '未命名'} · ${engine.npub.slice(0, 12)}…`;
  return el(
    'aside',
    { class: 'side' },
    el(
      'div',
      { class: 'side-head' },
      el(
        'div',
        { class: 'row' },
        el(ctx.ui.detail ? 'h2' : 'h1', null, '消息'),
        button('加好友', () => ctx.navigate('add'), 'small primary'),
      ),
    ),
    el(
      'div',
      { class: 'side-list' },
      requestsEntry(ctx),
      friends.length > 0 ? el('div', { class: 'group-label' }, `好友 · ${friends.length}`) : null,
      friends.map((pk) => friendEntry(ctx, pk, open)),
    ),
    el('div', { class: 'side-foot' }, me),
  );
}

function noConversation(ctx: Ctx, hasFriends: boolean): HTMLElement {
  const heading = hasFriends ? '选一个好友开始聊天' : '还没有好友';
  const line = hasFriends
    ? null
    : '把你的名片链接发给朋友，或者去广场找人。你们的 Agent 会先替你们看一遍对方的名片。';
  return el(
    'div',
    { class: 'body' },
    el(
      'div',
      { class: 'empty' },
      el(ctx.ui.detail ? 'h1' : 'h2', null, heading),
      line !== null ? el('p', null, line) : null,
      el(
        'div',
        { class: 'row' },
        button('加好友', () => ctx.navigate('add'), 'primary'),
        button('去广场找人', () => ctx.navigate('plaza')),
      ),
    ),
  );
}

function head(ctx: Ctx, pk: string, name: string): HTMLElement {
  const remove = () => {
    ctx.engine.block(pk);
    ctx.ui.peer = null;
    ctx.ui.detail = false;
  };
  return el(
    'header',
    { class: 'head' },
    backButton(ctx),
    avatar(pk, name, true),
    el(ctx.ui.detail ? 'h1' : 'h2', null, name),
    el('span', { class: 'tag' }, groupOf(ctx, pk)),
    el(
      'div',
      { class: 'end' },
      button('匹配报告', () => ctx.navigate('inbox', { inbox: pk, detail: true }), 'small'),
      searchToggle(ctx, pk),
      confirmButton(ctx, `del:${pk}`, '删除好友', '确认删除并拉黑', remove, 'small danger'),
    ),
  );
}

/** How an own message's place on its way reads in its meta line. */
const deliveryText: Record<Delivery, string> = {
  sending: '发送中…',
  sent: '已发送',
  refused: '没有发出',
  read: '已读',
};

// The machine-readable prefix of a relay's answer ("rate-limited: …") says nothing to a person.
const REASON_PREFIX = /^[a-z-]+:\s*/;

/** The relay's own words after "没有发出", as text. */
function refusalText(reason: string | undefined): string | null {
  const words = (reason ?? '').replace(REASON_PREFIX, '');
  return words !== '' ? `：${words}` : null;
}

function bubble(ctx: Ctx, message: ChatMessage, name: string): HTMLElement {
  const who = message.mine ? '我' : name;
  const delivery = message.mine ? (message.delivery ?? 'sent') : null;
  const meta = `${who} · ${formatTime(message.ms)}`;
  const refused = delivery === 'refused';
  return el(
    'div',
    { class: message.mine ? `bubble me${refused ? ' refused' : ''}` : 'bubble' },
    linkedText(message.text),
    el(
      'div',
      { class: 'meta' },
      delivery === null ? meta : `${meta} · ${deliveryText[delivery]}`,
      refused ? refusalText(message.reason) : null,
    ),
    refused
      ? el(
          'div',
          { class: 'row' },
          button('重试', () => ctx.engine.resend(message.id), 'small', {
            'data-f': `resend:${message.id}`,
          }),
          button('删除', () => ctx.engine.discard(message.id), 'small danger', {
            'data-f': `discard:${message.id}`,
          }),
        )
      : null,
  );
}

function foot(ctx: Ctx, name: string): HTMLElement {
  const busy = Boolean(ctx.ui.busy.chat);
  const send = () => sendChat(ctx);
  const field = inputField(ctx, 'chat', {
    placeholder: `写给 ${name}`,
    maxlength: 2000,
    onenter: send,
  });
  return el(
    'footer',
    { class: 'foot' },
    el('div', { class: 'grow' }, labelled('消息', field), errorLine(ctx, 'chat')),
    // Offline too: the message waits in the outbox for the relay.
    button(busy ? '发送中…' : '发送', send, 'dark', { disabled: busy }),
  );
}

function conversation(ctx: Ctx, pk: string): HTMLElement[] {
  const name = ctx.engine.nameOf(pk);
  const messages = ctx.engine.thread(pk);
  const thread = el(
    'section',
    // Focusable, so a keyboard can scroll a conversation that has no link or button in it.
    { class: 'body thread', 'aria-label': '对话', tabindex: 0, 'data-f': 'thread' },
    el('div', { class: 'sys' }, '你们已经是好友。聊天内容端到端加密，中继只保存密文。'),
    messages.map((message) => markFound(ctx, pk, message, bubble(ctx, message, name))),
  );
  const search = searchPanel(ctx, pk, name, messages);
  return [head(ctx, pk, name), ...(search ? [search] : []), thread, foot(ctx, name)];
}

/** Sends the `chat` draft to the open friend; a blank draft or a running send does nothing. */
export function sendChat(ctx: Ctx): void {
  const { ui } = ctx;
  // The friend is read before the send waits: the reader may open another one meanwhile.
  const peer = ui.peer;
  const text = draft(ctx, 'chat').trim();
  if (peer === null || text === '' || ui.busy.chat) return;
  void ctx.runTask('chat', async () => {
    await ctx.engine.chat(peer, text);
    ui.drafts.chat = '';
    ui.jump = true;
  });
}

/**
 * Moves the read mark of the conversation about to be shown, so that the list and the rail built
 * next no longer count what the reader is looking at. Read marks move only while the page is
 * visible; the mount renders again when it becomes visible.
 */
export function prepareMessages(ctx: Ctx): void {
  const open = openPeer(ctx, ctx.engine.list('friend'));
  if (open !== null && document.visibilityState !== 'hidden') ctx.engine.markRead(open);
}

/** The messages view. */
export function renderMessages(ctx: Ctx): ViewLayout {
  const friends = friendOrder(ctx);
  const open = openPeer(ctx, friends);
  const main = open !== null ? conversation(ctx, open) : noConversation(ctx, friends.length > 0);
  return { layout: 'split', side: sidePane(ctx, friends, open), main };
}

export const messagesView: View<MessagesEngine> = {
  prepare: prepareMessages,
  render: renderMessages,
};
