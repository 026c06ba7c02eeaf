// Name cards: the own card event and its withdrawal, reading card events from the relay, the
// plaza search and the lookup of one person's card.
import type { ClientEngine } from './engine';
import { clampChars, Limits, normalizeSkills, trimText } from './limits';
import { nowSeconds, verifyEvent } from './nostr';
import type { Card, NostrEvent } from './types';

export const CARD_KIND = 31000;
const SEARCH_LIMIT = 60;
const SEARCH_MAX_UNITS = 100;

export function toCard(event: NostrEvent): Card | null {
  if (!event || typeof event !== 'object') return null;
  if (event.kind !== CARD_KIND || typeof event.content !== 'string' || event.content === '') {
    return null;
  }
  if (!Array.isArray(event.tags) || !Number.isSafeInteger(event.created_at)) return null;
  // Cheap checks first: the signature check is the costly one.
  if (event.tags.some((t) => Array.isArray(t) && t[0] === 'deleted')) return null;
  if (!verifyEvent(event)) return null;
  const name = event.tags.find((t) => t[0] === 'name');
  return {
    pk: event.pubkey,
    name: clampChars(name?.[1], Limits.name),
    intro: clampChars(event.content, Limits.intro),
    skills: normalizeSkills(event.tags.filter((t) => t[0] === 't').map((t) => t[1])),
    at: event.created_at,
  };
}

export async function publishCard(e: ClientEngine, publish = true): Promise<void> {
  // At least a second past the last accepted card, so the relay's newest-only rule replaces
  // it even after the device's clock went back.
  const at = Math.max(nowSeconds(), (e.state.cardAt ?? 0) + 1);
  const tags = [
    ['d', 'card'],
    ['name', e.state.name ?? ''],
  ];
  if (publish) for (const skill of e.state.skills) tags.push(['t', skill]);
  else tags.push(['deleted', '1']);
  const content = publish ? (e.state.intro ?? '') : '';
  await e.publish(e.sign(CARD_KIND, content, tags, at));
  e.state.cardAt = at;
  e.state.published = publish;
  e.save();
}

export function search(e: ClientEngine, text?: string): Promise<Card[]> {
  const filter: Record<string, unknown> = { kinds: [CARD_KIND], limit: SEARCH_LIMIT };
  const words = trimText(text ?? '');
  if (words !== '') filter.search = words.slice(0, SEARCH_MAX_UNITS);
  return e.query(filter);
}

export async function fetchCard(e: ClientEngine, peer: string): Promise<Card | null> {
  const cards = await e.query({ kinds: [CARD_KIND], authors: [peer], limit: 1 });
  return cards[0] ?? null;
}
