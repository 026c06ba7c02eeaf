// Relationships derived from the hello and accept flags, the marks on people, and the chat
// threads, unread counts and read marks that the interface shows: functions of the profile's
// state (and its threads), with no knowledge of sending.
import { cardFields } from './card-fields';
import { npubEncode } from './nostr';
import type { CardFields, ChatMessage, ProfileState, Relationship } from './types';

export const groupNames = ['普通好友', '同事', '开源伙伴'];

export const SELF = '这是你自己的 ID';
export const NOT_FRIEND = '还不是好友';

const has = (map: Record<string, unknown>, key: string) => Object.hasOwn(map, key);

export function rel(state: ProfileState, peer: string): Relationship {
  const { peers, blocked, ignored } = state;
  if (!has(peers, peer) || has(blocked, peer)) return 'none';
  const p = peers[peer]!;
  if (p.outHello) return p.inHello || p.inAccept ? 'friend' : 'outgoing';
  if (p.inHello) {
    if (p.outAccept) return 'friend';
    return has(ignored, peer) ? 'ignored' : 'incoming';
  }
  return 'none';
}

export function list(state: ProfileState, relationship: Relationship): string[] {
  return Object.keys(state.peers).filter((peer) => rel(state, peer) === relationship);
}

/**
 * The people this profile wrote to (a request or an acceptance sent) and has not blocked, those
 * whose exchange began last first.
 */
export function correspondents(state: ProfileState): string[] {
  const wrote = Object.keys(state.peers).filter((peer) => {
    const p = state.peers[peer]!;
    return (p.outHello === true || p.outAccept === true) && !has(state.blocked, peer);
  });
  const since = (peer: string) => state.peers[peer]!.since ?? 0;
  return wrote.sort((a, b) => since(b) - since(a));
}

export function nameOf(state: ProfileState, peer: string): string {
  const name = has(state.peers, peer) ? state.peers[peer]!.name : '';
  return name !== '' ? name : `${npubEncode(peer).slice(0, 12)}…`;
}

/** Remembers a card seen before any message from that person; what they sent wins. */
export function note(state: ProfileState, peer: string, card: CardFields): void {
  let p = has(state.peers, peer) ? state.peers[peer] : undefined;
  if (!p) {
    p = { name: '', intro: '', skills: [] };
    state.peers[peer] = p;
  }
  if (p.at !== undefined) return;
  Object.assign(p, cardFields(card));
}

/** The marks a hello clears; the hello itself is sent by the caller. */
export function beforeHello(state: ProfileState, me: string, peer: string): void {
  if (peer === me) throw new Error(SELF);
  delete state.blocked[peer];
  delete state.ignored[peer];
}

/** The group an accept records; a blocked mark stays, so a blocked person stays hidden. */
export function beforeAccept(state: ProfileState, peer: string, group = groupNames[0]!): void {
  state.groups[peer] = group;
  delete state.ignored[peer];
}

/** Throws unless the person is a friend: only friends are written to. */
export function beforeChat(state: ProfileState, peer: string): void {
  if (rel(state, peer) !== 'friend') throw new Error(NOT_FRIEND);
}

const none: ChatMessage[] = [];

export function thread(
  state: ProfileState,
  threads: Map<string, ChatMessage[]>,
  peer: string,
): ChatMessage[] {
  if (rel(state, peer) !== 'friend') return none;
  return threads.get(peer) ?? none;
}

export function unread(
  state: ProfileState,
  threads: Map<string, ChatMessage[]>,
  peer: string,
): number {
  const mark = state.read[peer] ?? 0;
  let n = 0;
  for (const m of thread(state, threads, peer)) if (!m.mine && m.ms > mark) n++;
  return n;
}

/** Moves the read mark to the newest message; false when it stays where it was. */
export function markRead(
  state: ProfileState,
  threads: Map<string, ChatMessage[]>,
  peer: string,
): boolean {
  const t = thread(state, threads, peer);
  const last = t.length > 0 ? t[t.length - 1]!.ms : 0;
  if (last <= (state.read[peer] ?? 0)) return false;
  state.read[peer] = last;
  return true;
}
