// Relationships derived from the hello and accept flags, the operations on people, and the
// chat threads, unread counts and read marks that the interface shows.
import type { ClientEngine } from './engine';
import { clampChars, Limits, normalizeSkills } from './limits';
import { npubEncode } from './nostr';
import type { CardFields, ChatMessage, Relationship } from './types';

export const groupNames = ['普通好友', '同事', '开源伙伴'];

export const SELF = '这是你自己的 ID';
export const NOT_FRIEND = '还不是好友';

const has = (map: Record<string, unknown>, key: string) => Object.hasOwn(map, key);

export function rel(e: ClientEngine, peer: string): Relationship {
  const { peers, blocked, ignored } = e.state;
  if (!has(peers, peer) || has(blocked, peer)) return 'none';
  const p = peers[peer]!;
  if (p.outHello) return p.inHello || p.inAccept ? 'friend' : 'outgoing';
  if (p.inHello) {
    if (p.outAccept) return 'friend';
    return has(ignored, peer) ? 'ignored' : 'incoming';
  }
  return 'none';
}

export function list(e: ClientEngine, relationship: Relationship): string[] {
  return Object.keys(e.state.peers).filter((peer) => rel(e, peer) === relationship);
}

export function nameOf(e: ClientEngine, peer: string): string {
  const name = has(e.state.peers, peer) ? e.state.peers[peer]!.name : '';
  return name !== '' ? name : `${npubEncode(peer).slice(0, 12)}…`;
}

export function note(e: ClientEngine, peer: string, card: CardFields): void {
  let p = has(e.state.peers, peer) ? e.state.peers[peer] : undefined;
  if (!p) {
    p = { name: '', intro: '', skills: [] };
    e.state.peers[peer] = p;
  }
  // What the person sent in a hello or accept wins over a card read from the relay.
  if (p.at !== undefined) return;
  p.name = clampChars(card.name, Limits.name);
  p.intro = clampChars(card.intro, Limits.intro);
  p.skills = normalizeSkills(card.skills);
}

export async function hello(e: ClientEngine, peer: string): Promise<void> {
  if (peer === e.pk) throw new Error(SELF);
  delete e.state.blocked[peer];
  delete e.state.ignored[peer];
  await e.dm(peer, { t: 'hello', ...e.me() });
}

export async function accept(e: ClientEngine, peer: string, group = groupNames[0]!): Promise<void> {
  e.state.groups[peer] = group;
  // A blocked mark stays: accepting a blocked person leaves them hidden.
  delete e.state.ignored[peer];
  await e.dm(peer, { t: 'accept', ...e.me() });
}

export function ignore(e: ClientEngine, peer: string): void {
  e.state.ignored[peer] = true;
  e.save();
}

export function block(e: ClientEngine, peer: string): void {
  e.state.blocked[peer] = true;
  e.save();
}

export async function chat(e: ClientEngine, peer: string, text: string): Promise<void> {
  if (rel(e, peer) !== 'friend') throw new Error(NOT_FRIEND);
  await e.dm(peer, { t: 'chat', text: clampChars(text, Limits.chat), ms: Date.now() });
}

const none: ChatMessage[] = [];

export function thread(e: ClientEngine, peer: string): ChatMessage[] {
  if (rel(e, peer) !== 'friend') return none;
  return e.msgs.get(peer) ?? none;
}

export function unread(e: ClientEngine, peer: string): number {
  const mark = e.state.read[peer] ?? 0;
  let n = 0;
  for (const m of thread(e, peer)) if (!m.mine && m.ms > mark) n++;
  return n;
}

export function markRead(e: ClientEngine, peer: string): void {
  const t = thread(e, peer);
  const last = t.length > 0 ? t[t.length - 1]!.ms : 0;
  if (last <= (e.state.read[peer] ?? 0)) return;
  e.state.read[peer] = last;
  // A read mark is no change the interface must render.
  e.store.set(e.state);
}
