// The relay session: one WebSocket to the relay, NIP-42 authentication, reconnecting with
// back-off, the standing "dm" subscription, publishing with acknowledgement and card queries.
import type { ClientEngine } from './engine';
import { toCard } from './cards';
import { whenDrained } from './dm';
import type { Card, ConnectionStatus, NostrEvent, PendingPublish, Subscription } from './types';

export const OFFLINE = '中继连不上，稍后再试';
export const NO_ANSWER = '中继没有回应';
export const REFUSED = '中继拒收';
export const DROPPED = '和中继的连接断了';
export const AUTH_REFUSED = '中继拒绝了登录：';

const PUBLISH_TIMEOUT_MS = 10_000;
const QUERY_TIMEOUT_MS = 8_000;
const BACKOFF_FIRST_MS = 500;
const BACKOFF_MAX_MS = 30_000;
const DM_LIMIT = 2000;

// The "dm" entry of the latest successful authentication. A replay that finishes draining
// after a newer authentication must not mark the newer replay as delivered.
const currentDm = new WeakMap<ClientEngine, Subscription>();

export function connect(e: ClientEngine): void {
  if (!e.ready || e.ws) return;
  clearTimeout(e.timer);
  e.timer = undefined;
  e.stopped = false;
  e.setStatus('connecting');
  let socket: WebSocket;
  try {
    socket = new e.WS(e.relayUrl);
  } catch (err) {
    e.retry(err instanceof Error ? err.message : String(err));
    return;
  }
  e.ws = socket;
  socket.onmessage = (m: MessageEvent) => {
    e.onMsg(socket, typeof m.data === 'string' ? m.data : String(m.data));
  };
  // close and error are handled alike; whichever comes second finds the socket detached.
  const down = () => {
    if (e.ws !== socket) return;
    e.ws = null;
    const publishes = [...e.pending.values()];
    e.pending.clear();
    for (const p of publishes) p.reject(new Error(DROPPED));
    const subs = [...e.subs.values()];
    e.subs.clear();
    for (const s of subs) s.onEose?.();
    e.retry();
  };
  socket.onclose = down;
  socket.onerror = down;
}

export function close(e: ClientEngine): void {
  e.stopped = true;
  clearTimeout(e.timer);
  e.timer = undefined;
  const socket = e.ws;
  e.ws = null;
  socket?.close();
  // Both callers notify right after; open publishes and queries end by their own time-outs.
  e.status = 'offline';
}

export function retry(e: ClientEngine, why?: string): void {
  e.setStatus('offline', why);
  if (e.stopped) return;
  e.backoff = Math.min((e.backoff ?? BACKOFF_FIRST_MS) * 2, BACKOFF_MAX_MS);
  clearTimeout(e.timer);
  e.timer = setTimeout(() => {
    e.timer = undefined;
    e.connect();
  }, e.backoff);
}

export function setStatus(e: ClientEngine, status: ConnectionStatus, why?: string): void {
  if (e.status === status && e.statusWhy === why) return;
  e.status = status;
  e.statusWhy = why;
  e.onChange();
}

export function send(e: ClientEngine, message: unknown[]): void {
  try {
    e.ws?.send(JSON.stringify(message));
  } catch {
    // A socket that is still connecting refuses to send; like sending with no socket, the
    // message is dropped (a query that times out then still resolves).
  }
}

export function publish(e: ClientEngine, event: NostrEvent): Promise<void> {
  if (e.status !== 'online') return Promise.reject(new Error(OFFLINE));
  return new Promise<void>((resolve, reject) => {
    const id = event.id;
    // The same event published twice while the first waits shares the relay's one OK.
    const earlier = e.pending.get(id);
    const entry: PendingPublish = {
      resolve: () => {
        clearTimeout(timer);
        earlier?.resolve();
        resolve();
      },
      reject: (error) => {
        clearTimeout(timer);
        earlier?.reject(error);
        reject(error);
      },
    };
    const timer = setTimeout(() => {
      if (e.pending.get(id) === entry) e.pending.delete(id);
      reject(new Error(NO_ANSWER));
    }, PUBLISH_TIMEOUT_MS);
    e.pending.set(id, entry);
    e.send(['EVENT', event]);
  });
}

export function query(e: ClientEngine, filter: Record<string, unknown>): Promise<Card[]> {
  if (e.status !== 'online') return Promise.reject(new Error(OFFLINE));
  e.queryCount += 1;
  const id = `q${e.queryCount}`;
  return new Promise<Card[]>((resolve) => {
    const cards: Card[] = [];
    const finish = () => {
      clearTimeout(timer);
      // A CLOSED or a dropped connection has removed the entry already: no CLOSE then.
      if (e.subs.get(id) === entry) {
        e.subs.delete(id);
        e.send(['CLOSE', id]);
      }
      resolve(cards);
    };
    const entry: Subscription = {
      onEvent: (event) => {
        const card = toCard(event);
        if (card) cards.push(card);
      },
      onEose: finish,
    };
    const timer = setTimeout(finish, QUERY_TIMEOUT_MS);
    e.subs.set(id, entry);
    e.send(['REQ', id, filter]);
  });
}

export function onMsg(e: ClientEngine, socket: WebSocket, text: string): void {
  if (socket !== e.ws) return;
  let msg: unknown;
  try {
    msg = JSON.parse(text);
  } catch {
    return;
  }
  if (!Array.isArray(msg)) return;
  const [type, a, b, c] = msg as unknown[];
  switch (type) {
    case 'AUTH': {
      const auth = e.sign(22242, '', [
        ['relay', e.relayUrl],
        ['challenge', String(a)],
      ]);
      e.authId = auth.id;
      socket.send(JSON.stringify(['AUTH', auth]));
      return;
    }
    case 'OK': {
      if (e.authId !== null && a === e.authId) {
        e.authId = null;
        if (b === true) authenticated(e);
        // Refused: the socket stays open and nothing is scheduled until the relay closes it.
        else e.setStatus('offline', AUTH_REFUSED + (typeof c === 'string' ? c : ''));
        return;
      }
      if (typeof a !== 'string') return;
      const open = e.pending.get(a);
      if (!open) return;
      e.pending.delete(a);
      if (b === true) open.resolve();
      else open.reject(new Error(typeof c === 'string' && c !== '' ? c : REFUSED));
      return;
    }
    case 'EVENT':
      if (typeof a === 'string') e.subs.get(a)?.onEvent(b as NostrEvent);
      return;
    case 'EOSE':
      if (typeof a === 'string') e.subs.get(a)?.onEose?.();
      return;
    case 'CLOSED': {
      if (typeof a !== 'string') return;
      const sub = e.subs.get(a);
      if (!sub) return;
      e.subs.delete(a);
      sub.onEose?.();
      return;
    }
  }
}

function authenticated(e: ClientEngine): void {
  e.backoff = BACKOFF_FIRST_MS;
  e.synced = false;
  e.setStatus('online');
  const entry: Subscription = {
    onEvent: (event) => e.onDm(event),
    // The profile's own events are verified in slices after they arrive; the history counts
    // as delivered once those have been applied too.
    onEose: () =>
      whenDrained(e, () => {
        if (currentDm.get(e) !== entry) return;
        e.synced = true;
        e.changed();
      }),
  };
  currentDm.set(e, entry);
  e.subs.set('dm', entry);
  e.send([
    'REQ',
    'dm',
    { kinds: [4444], '#p': [e.pk], limit: DM_LIMIT },
    { kinds: [4444], authors: [e.pk], limit: DM_LIMIT },
  ]);
}
