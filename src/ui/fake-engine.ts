// A stand-in for the client engine in view tests: the part of the engine a mounted page uses, with
// people and threads given as plain data, and the operations as spies.
import { vi } from 'vitest';
import { bech32 } from '@scure/base';
import { hexToBytes } from '@noble/hashes/utils.js';
import type { AgentInputs, AgentTask, OfficialStatus } from '../client/official';
import { emptyProfile } from '../client/store';
import type {
  AgentSource,
  Card,
  CardFields,
  ChatMessage,
  ConnectionStatus,
  LiveMessage,
  MatchReport,
  ProfileState,
  Relationship,
  UiOptions,
} from '../client/types';
import type { PageEngine } from './shell';

export interface FakePeer {
  rel: Relationship;
  name?: string;
  intro?: string;
  skills?: string[];
  thread?: ChatMessage[];
  unread?: number;
}

export const ME = '1'.repeat(64);

export function npubOf(pk: string): string {
  return bech32.encode('npub', bech32.toWords(hexToBytes(pk)));
}

export function message(text: string, ms: number, mine = false): ChatMessage {
  return { id: `${ms}`, mine, text, ts: Math.floor(ms / 1000), ms };
}

export function fakeEngine(people: Record<string, FakePeer> = {}, name = 'Ada') {
  const peers = { ...people };
  const state: ProfileState = emptyProfile('2'.repeat(64), name);
  for (const [pk, p] of Object.entries(peers)) {
    state.peers[pk] = { name: p.name ?? '', intro: p.intro ?? '', skills: p.skills ?? [] };
  }
  // Saving notifies the page, as the real engine does.
  const save = vi.fn(() => fake.onChange());
  const fake = {
    ready: true as boolean,
    pk: ME,
    npub: npubOf(ME),
    nsec: 'nsec1fake',
    status: 'online' as ConnectionStatus,
    statusWhy: undefined as string | undefined,
    relayUrl: 'ws://127.0.0.1:1/relay',
    state,
    onChange: () => {},
    onLive: (_message: LiveMessage) => {},
    me: (): CardFields => ({ name: state.name ?? '', intro: state.intro ?? '', skills: state.skills }),
    officialStatus: vi.fn(async (): Promise<OfficialStatus> => ({ agent: false })),
    official: vi.fn(
      async <T extends AgentTask>(_task: T, _inputs: AgentInputs[T]): Promise<string> => '',
    ),
    search: vi.fn(async (_text?: string): Promise<Card[]> => []),
    setProfile: vi.fn((card: { name?: unknown; intro?: unknown; skills?: unknown }) => {
      state.name = String(card.name ?? '');
      state.intro = String(card.intro ?? '');
      state.skills = [...new Set(card.skills as string[])].slice(0, 8);
      save();
    }),
    publishCard: vi.fn(async (publish = true) => {
      state.published = publish;
    }),
    close: vi.fn(),
    accept: vi.fn(async (pk: string, group?: string) => {
      state.groups[pk] = group ?? '普通好友';
      if (peers[pk]) peers[pk]!.rel = 'friend';
    }),
    ignore: vi.fn((pk: string) => {
      if (peers[pk]) peers[pk]!.rel = 'ignored';
    }),
    list: (relation: Relationship) =>
      Object.keys(peers).filter((pk) => peers[pk]!.rel === relation),
    rel: (pk: string): Relationship => peers[pk]?.rel ?? 'none',
    nameOf: (pk: string) => peers[pk]?.name || `${npubOf(pk).slice(0, 12)}…`,
    thread: (pk: string) => peers[pk]?.thread ?? [],
    unread: (pk: string) => peers[pk]?.unread ?? 0,
    get newFriends(): string[] {
      return Object.keys(state.newFriends ?? {}).filter((pk) => peers[pk]?.rel === 'friend');
    },
    markRead: vi.fn((pk: string) => {
      if (peers[pk]) peers[pk]!.unread = 0;
      delete state.newFriends?.[pk];
    }),
    block: vi.fn((pk: string) => {
      if (peers[pk]) peers[pk]!.rel = 'none';
    }),
    chat: vi.fn(async (_pk: string, _text: string) => {}),
    resend: vi.fn((_id: string) => {}),
    setReceipts: vi.fn((on: boolean) => {
      if (on) state.receipts = true;
      else delete state.receipts;
      save();
    }),
    setRelay: vi.fn((address: string | undefined) => {
      if (address === undefined) delete state.relay;
      else state.relay = address;
      save();
    }),
    setAgentCommand: vi.fn((command: string) => {
      if (command === '') delete state.agentCmd;
      else state.agentCmd = command;
      save();
    }),
    setAgentSource: vi.fn((source: AgentSource | undefined) => {
      if (source === undefined) delete state.agentSource;
      else state.agentSource = source;
      save();
    }),
    setNotifications: vi.fn((kind: 'notify' | 'preview', on: boolean) => {
      if (on) state[kind] = true;
      else delete state[kind];
      save();
    }),
    addProjects: vi.fn((entries: { path: string; name: string }[]) => {
      for (const { path, name } of entries) {
        if (!state.projects.some((entry) => entry.path === path)) {
          state.projects.push({ path, name, include: true });
        }
      }
      save();
    }),
    removeProject: vi.fn((path: string) => {
      const at = state.projects.findIndex((entry) => entry.path === path);
      if (at !== -1) state.projects.splice(at, 1);
      save();
    }),
    includeProject: vi.fn((path: string, on: boolean) => {
      const entry = state.projects.find((e) => e.path === path);
      if (entry) entry.include = on;
      save();
    }),
    storeReport: vi.fn((pk: string, report: MatchReport, from: unknown) => {
      if (from === state) state.reports[pk] = report;
      save();
    }),
    setProjectSummary: vi.fn((entry: unknown, summary: string) => {
      const stored = state.projects.find((e) => e === entry);
      if (stored) {
        stored.summary = summary;
        stored.at = Date.now();
      }
      save();
    }),
    discard: vi.fn((_id: string) => {}),
    note: vi.fn((_pk: string, _card: CardFields) => {}),
    hello: vi.fn(async (_pk: string) => {}),
    fetchCard: vi.fn(async (_pk: string): Promise<Card | null> => null),
    peekCard: vi.fn(async (_pk: string): Promise<Card | null> => null),
    create: vi.fn((_name: string) => {
      fake.ready = true;
    }),
    connect: vi.fn(),
    importKey: vi.fn((_text: string) => {
      fake.ready = true;
    }),
  } satisfies PageEngine;
  // The people stay reachable, so that a test can change them between renders.
  return Object.assign(fake, { peers, save });
}

export type FakeEngine = ReturnType<typeof fakeEngine>;

export function uiOptions(extra: Partial<UiOptions> = {}): UiOptions {
  return {
    desktop: false,
    invoke: () => Promise.reject(new Error('这一步只有桌面版能做')),
    profile: 'default',
    relayDefault: 'ws://127.0.0.1:1/relay',
    site: 'https://pairloom.example/app',
    agentDefault: 'claude -p --tools ""',
    ...extra,
  };
}
