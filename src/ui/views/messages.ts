// The home view once an identity exists: friends by latest message, and the open conversation.
import { groupNames } from '../../client/relations';
import type { ChatMessage } from '../../client/types';
import {
  avatar,
  backButton,
  button,
  confirmButton,
  el,
  engine,
  errorLine,
  formatTime,
  inputField,
  labelled,
  navigate,
  runTask,
  ui,
  type ViewLayout,
} from '../shell';

function lastOf(pk: string): ChatMessage | undefined {
  return engine.thread(pk).at(-1);
}

/** Friends with the newest message first; without messages they keep record order at the end. */
function friendOrder(): string[] {
  const stamped = engine.list('friend').map((pk) => ({ pk, ms: lastOf(pk)?.ms ?? 0 }));
  return stamped.sort((a, b) => b.ms - a.ms).map(({ pk }) => pk);
}

function groupOf(pk: string): string {
  return engine.state.groups[pk] ?? groupNames[0]!;
}

function unreadBadge(count: number): HTMLElement | null {
  return count !== 0 ? el('span', { class: 'badge on' }, count) : null;
}

function requestsEntry(): HTMLElement | null {
  const count = engine.list('incoming').length;
  if (count === 0) return null;
  return el(
    'button',
    { type: 'button', class: 'item', onclick: () => navigate('inbox') },
    el('span', { class: 'badge on' }, count),
    el(
      'div',
      { class: 'who' },
      el('div', { class: 'name' }, '收到好友申请'),
      el('div', { class: 'sub' }, '去报告箱看你的 Agent 怎么说'),
    ),
  );
}

function friendEntry(pk: string, open: string | null): HTMLElement {
  const name = engine.nameOf(pk);
  const last = lastOf(pk);
  const sub = last ? `${last.mine ? '我：' : ''}${last.text}` : groupOf(pk);
  return el(
    'button',
    {
      type: 'button',
      class: 'item',
      'aria-current': pk === open ? 'true' : null,
      onclick: () => navigate('messages', { peer: pk, detail: true }),
    },
    avatar(pk, name, true),
    el(
      'div',
      { class: 'who' },
      el('div', { class: 'name' }, name),
      el('div', { class: 'sub' }, sub),
    ),
    unreadBadge(engine.unread(pk)),
  );
}

function sidePane(friends: string[], open: string | null): HTMLElement {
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
        el('h2', null, '消息'),
        button('加好友', () => navigate('add'), 'small primary'),
      ),
    ),
    el(
      'div',
      { class: 'side-list' },
      requestsEntry(),
      friends.length > 0 ? el('div', { class: 'group-label' }, `好友 · ${friends.length}`) : null,
      friends.map((pk) => friendEntry(pk, open)),
    ),
    el('div', { class: 'side-foot' }, me),
  );
}

function noConversation(hasFriends: boolean): HTMLElement {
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
      el('h2', null, heading),
      line !== null ? el('p', null, line) : null,
      el(
        'div',
        { class: 'row' },
        button('加好友', () => navigate('add'), 'primary'),
        button('去广场找人', () => navigate('plaza')),
      ),
    ),
  );
}

function head(pk: string, name: string): HTMLElement {
  const remove = () => {
    engine.block(pk);
    ui.peer = null;
    ui.detail = false;
  };
  return el(
    'header',
    { class: 'head' },
    backButton(),
    avatar(pk, name, true),
    el('h2', null, name),
    el('span', { class: 'tag' }, groupOf(pk)),
    el(
      'div',
      { class: 'end' },
      button('匹配报告', () => navigate('inbox', { inbox: pk, detail: true }), 'small'),
      confirmButton(`del:${pk}`, '删除好友', '确认删除并拉黑', remove, 'small danger'),
    ),
  );
}

function bubble(message: ChatMessage, name: string): HTMLElement {
  const who = message.mine ? '我' : name;
  return el(
    'div',
    { class: message.mine ? 'bubble me' : 'bubble' },
    message.text,
    el('div', { class: 'meta' }, `${who} · ${formatTime(message.ms)}`),
  );
}

function foot(name: string): HTMLElement {
  const busy = Boolean(ui.busy.chat);
  const field = inputField('chat', {
    placeholder: `写给 ${name}`,
    maxlength: 2000,
    onenter: sendChat,
  });
  return el(
    'footer',
    { class: 'foot' },
    el('div', { class: 'grow' }, labelled('消息', field), errorLine('chat')),
    button(busy ? '发送中…' : '发送', sendChat, 'dark', {
      disabled: engine.status !== 'online' || busy,
    }),
  );
}

function conversation(pk: string): HTMLElement[] {
  // Read marks move only while the reader can see the conversation.
  if (document.visibilityState !== 'hidden') engine.markRead(pk);
  const name = engine.nameOf(pk);
  const thread = el(
    'section',
    { class: 'body thread', 'aria-label': '对话' },
    el('div', { class: 'sys' }, '你们已经是好友。聊天内容端到端加密，中继只保存密文。'),
    engine.thread(pk).map((message) => bubble(message, name)),
  );
  return [head(pk, name), thread, foot(name)];
}

/** Sends the `chat` draft to the open friend; a blank draft or a running send does nothing. */
export function sendChat(): void {
  const peer = ui.peer;
  const text = (ui.drafts.chat ?? '').trim();
  if (peer === null || text === '' || ui.busy.chat) return;
  void runTask('chat', async () => {
    await engine.chat(peer, text);
    ui.drafts.chat = '';
    ui.jump = true;
  });
}

/** The messages view. */
export function renderMessages(): ViewLayout {
  const friends = friendOrder();
  const open = ui.peer !== null && friends.includes(ui.peer) ? ui.peer : null;
  // The open conversation is built first: it moves the read mark, so the list and the rail, built
  // after it, no longer count what the reader is looking at.
  const main = open !== null ? conversation(open) : noConversation(friends.length > 0);
  return { layout: 'split', side: sidePane(friends, open), main };
}
