// Notifications of what arrives while the user looks elsewhere: a new friend request, an
// acceptance, a chat message. One code path everywhere, the Web Notifications API: a browser
// shows them itself, and in the desktop window the host hands them to the system's service.
import type { ClientEngine } from '../client/engine';
import { clampChars } from '../client/limits';
import type { LiveMessage } from '../client/types';
import type { Page } from './context';

export type NoticeKind = 'request' | 'accept' | 'message';

/** One notification: its texts, and the tag that makes a newer one replace it. */
export interface Notice {
  kind: NoticeKind;
  peer: string;
  tag: string;
  title: string;
  body: string;
}

// A preview is a glance, not the message: the whole text is one click away.
const PREVIEW_MAX = 120;

/**
 * What a live message means to the user, judged by the relationship it arrived in: a hello from
 * nobody in particular is a request, a hello or accept answering the own request is an
 * acceptance, and a chat counts only from a friend (a stranger's chat is kept but never shown).
 * Repeats (a second hello, an accept from someone ignored) tell nothing new.
 */
export function noticeKind({ before, payload }: LiveMessage): NoticeKind | null {
  switch (payload.t) {
    case 'hello':
      if (before === 'outgoing') return 'accept';
      return before === 'none' ? 'request' : null;
    case 'accept':
      return before === 'outgoing' ? 'accept' : null;
    case 'chat':
      return before === 'friend' && typeof payload.text === 'string' ? 'message' : null;
    default:
      return null;
  }
}

/**
 * The notification for a message of `kind` from `peer`, shown as `name`. One tag per person and
 * kind, so a burst of messages is one notification that keeps being replaced by the newest.
 */
export function noticeFor(
  kind: NoticeKind,
  peer: string,
  name: string,
  payload: Record<string, unknown>,
  preview: boolean,
): Notice {
  let body: string;
  if (kind === 'request') body = '发来好友申请';
  else if (kind === 'accept') body = '通过了你的好友申请';
  else {
    const text =
      preview && typeof payload.text === 'string' ? clampChars(payload.text, PREVIEW_MAX) : '';
    body = text || '发来一条消息';
  }
  return { kind, peer, tag: `${kind}:${peer}`, title: name, body };
}

/** The page's notification constructor with its permission, as far as the notifier uses it. */
export interface NotificationApi {
  readonly permission: NotificationPermission;
  requestPermission(): Promise<NotificationPermission>;
  new (title: string, options?: NotificationOptions): Notification;
}

/** What the notifier needs of the page's platform; tests pass their own. */
export interface NotifyPlatform {
  /** The notification constructor, missing where the page has none. */
  api(): NotificationApi | undefined;
  /** The page is visible and its window has the focus: then nothing needs a notification. */
  inFront(): boolean;
  /** Brings the page's window forward. */
  focus(): void;
}

export const browserPlatform: NotifyPlatform = {
  api: () => (globalThis as { Notification?: NotificationApi }).Notification,
  inFront: () => document.visibilityState === 'visible' && document.hasFocus(),
  focus: () => window.focus(),
};

export type NotifierEngine = Pick<ClientEngine, 'state' | 'nameOf' | 'onLive'>;

/** Whether notifications would show now: switched on and permitted. */
export function notificationsAllowed(
  engine: Pick<ClientEngine, 'state'>,
  platform: NotifyPlatform,
): boolean {
  return engine.state.notify === true && platform.api()?.permission === 'granted';
}

/**
 * Notifies of the engine's live messages while the page is not in front; a click brings the
 * window forward and opens the conversation, or the report box for a request. An acceptance is
 * also told on the page itself, with the way to the new friend's conversation. Returns what
 * stops it.
 */
export function startNotifier(
  page: Pick<Page, 'navigate' | 'showToast'> & { engine: NotifierEngine },
  platform: NotifyPlatform,
): () => void {
  const { engine } = page;
  const onLive = (message: LiveMessage) => {
    const { state } = engine;
    if (noticeKind(message) === 'accept' && !state.blocked[message.peer]) {
      const { peer } = message;
      page.showToast(`${engine.nameOf(peer)} 通过了你的好友申请`, {
        caption: '去聊天',
        run: () => page.navigate('messages', { peer, detail: true }),
      });
    }
    const Api = platform.api();
    if (!Api || !notificationsAllowed(engine, platform) || platform.inFront()) return;
    const { peer } = message;
    if (state.blocked[peer] || state.ignored[peer]) return;
    const kind = noticeKind(message);
    if (!kind) return;
    const name = engine.nameOf(peer);
    const notice = noticeFor(kind, peer, name, message.payload, state.preview === true);
    let shown: Notification;
    try {
      shown = new Api(notice.title, { body: notice.body, tag: notice.tag, lang: 'zh-CN' });
    } catch {
      return; // some platforms allow notifications only from a service worker
    }
    shown.onclick = () => {
      platform.focus();
      shown.close();
      if (kind === 'request') page.navigate('inbox', { inbox: peer, detail: true });
      else page.navigate('messages', { peer, detail: true });
    };
  };
  engine.onLive = onLive;
  return () => {
    if (engine.onLive === onLive) engine.onLive = () => {};
  };
}
