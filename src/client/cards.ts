// Name cards: the own card event and its withdrawal, reading card events from the relay, and
// the filters of the plaza search and of the lookup of one person's card.
import { cardFields } from './card-fields';
import { Kind } from './kinds';
import { trimText } from './limits';
import { finalizeEvent, generateSecretKey, nowSeconds, verifyEvent } from './nostr';
import type { Card, NostrEvent, ProfileState, WebSocketCtor } from './types';

const SEARCH_LIMIT = 60;
const SEARCH_MAX_UNITS = 100;
// The relay refuses a search text of more UTF-8 bytes than this; a keyword is cut to fit, so
// that a long Chinese keyword still finds something.
export const SEARCH_MAX_BYTES = 256;

export function toCard(event: NostrEvent): Card | null {
  if (!event || typeof event !== 'object') return null;
  if (event.kind !== Kind.card || typeof event.content !== 'string' || event.content === '') {
    return null;
  }
  if (!Array.isArray(event.tags) || !Number.isSafeInteger(event.created_at)) return null;
  // Cheap checks first: the signature check is the costly one.
  if (event.tags.some((t) => Array.isArray(t) && t[0] === 'deleted')) return null;
  if (!verifyEvent(event)) return null;
  const name = event.tags.find((t) => t[0] === 'name');
  return {
    pk: event.pubkey,
    ...cardFields({
      name: name?.[1],
      intro: event.content,
      skills: event.tags.filter((t) => t[0] === 't').map((t) => t[1]),
    }),
    at: event.created_at,
  };
}

/** The own card event's parts (or its withdrawal's) at unix second `at`. */
export function cardTemplate(state: ProfileState, publish: boolean, at: number) {
  const tags = [
    ['d', 'card'],
    ['name', state.name ?? ''],
  ];
  if (publish) for (const skill of state.skills) tags.push(['t', skill]);
  else tags.push(['deleted', '1']);
  return { kind: Kind.card, content: publish ? (state.intro ?? '') : '', tags, created_at: at };
}

/**
 * The first code points of `text` that fit in `maxUnits` UTF-16 units and `maxBytes` UTF-8
 * bytes; never ends inside a surrogate pair. A lone surrogate counts as the three bytes of the
 * replacement character it is sent as.
 */
export function cutText(text: string, maxUnits: number, maxBytes: number): string {
  let units = 0;
  let bytes = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    const size = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (units + ch.length > maxUnits || bytes + size > maxBytes) break;
    units += ch.length;
    bytes += size;
  }
  return text.slice(0, units);
}

export function searchFilter(text?: string): Record<string, unknown> {
  const filter: Record<string, unknown> = { kinds: [Kind.card], limit: SEARCH_LIMIT };
  const words = cutText(trimText(text ?? ''), SEARCH_MAX_UNITS, SEARCH_MAX_BYTES);
  if (words !== '') filter.search = words;
  return filter;
}

export function cardFilter(peer: string): Record<string, unknown> {
  return { kinds: [Kind.card], authors: [peer], limit: 1 };
}

// A lookup before there is an identity to log in with waits no longer than this, and reads no
// more events than this before it gives up on the relay's answer.
const LOOKUP_MS = 8000;
const LOOKUP_EVENTS_MAX = 20;

/**
 * `peer`'s newest card, read over a connection of its own that closes at the answer's end: for
 * a page that has no identity yet (an invite link opened on a new device). The relay reads only
 * to someone logged in, so the connection logs in with a key made for it and thrown away: cards
 * are public, and nothing ties that key to the identity made later. Resolves null on any
 * failure, never rejects.
 */
export function lookUpCard(WS: WebSocketCtor, url: string, peer: string): Promise<Card | null> {
  return new Promise((resolve) => {
    let socket: WebSocket;
    try {
      socket = new WS(url);
    } catch {
      resolve(null);
      return;
    }
    let best: Card | null = null;
    let events = 0;
    const finish = () => {
      clearTimeout(timer);
      socket.onmessage = socket.onclose = socket.onerror = socket.onopen = null;
      try {
        socket.close();
      } catch {
        // closing a socket that never opened may throw; it is dropped either way
      }
      resolve(best);
    };
    const timer = setTimeout(finish, LOOKUP_MS);
    let login: string | null = null;
    const send = (message: unknown[]) => {
      try {
        socket.send(JSON.stringify(message));
      } catch {
        finish();
      }
    };
    socket.onmessage = (m: MessageEvent) => {
      let msg: unknown;
      try {
        msg = JSON.parse(typeof m.data === 'string' ? m.data : '');
      } catch {
        return;
      }
      if (!Array.isArray(msg)) return;
      if (msg[0] === 'AUTH' && login === null) {
        const tags = [
          ['relay', url],
          ['challenge', String(msg[1])],
        ];
        const auth = finalizeEvent(
          { kind: Kind.auth, content: '', tags, created_at: nowSeconds() },
          generateSecretKey(),
        );
        login = auth.id;
        send(['AUTH', auth]);
        return;
      }
      if (msg[0] === 'OK' && login !== null && msg[1] === login) {
        if (msg[2] === true) send(['REQ', 'card', cardFilter(peer)]);
        else finish();
        return;
      }
      if (msg[1] !== 'card') return;
      if (msg[0] === 'EVENT') {
        if (++events > LOOKUP_EVENTS_MAX) return finish();
        const card = toCard(msg[2] as NostrEvent);
        if (card && card.pk === peer && (!best || card.at > best.at)) best = card;
      } else if (msg[0] === 'EOSE' || msg[0] === 'CLOSED') {
        finish();
      }
    };
    socket.onclose = finish;
    socket.onerror = finish;
  });
}
