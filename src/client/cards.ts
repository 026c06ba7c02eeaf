// Name cards: the own card event and its withdrawal, reading card events from the relay, and
// the filters of the plaza search and of the lookup of one person's card.
import { cardFields } from './card-fields';
import { Kind } from './kinds';
import { trimText } from './limits';
import { verifyEvent } from './nostr';
import type { Card, NostrEvent, ProfileState } from './types';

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
