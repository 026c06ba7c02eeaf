// The client side of the operator's agent service: its address beside the relay, the status
// probe, and one agent call authorised by a signed event in the request body.
import { Kind } from './kinds';
import { nowSeconds } from './nostr';
import type { NostrEvent } from './types';

// The service gives its model provider a total time-out of at most two minutes and answers
// after it. The client waits longer, so it never cuts off an answer the service still
// delivers, yet a connection that never answers cannot leave the task busy for good.
export const OFFICIAL_LIMIT_MS = 150_000;
const STATUS_LIMIT_MS = 10_000;

// The longest answer any task keeps is a few thousand units; anything far beyond is no answer.
const ANSWER_MAX_BYTES = 1 << 20;
const STATUS_MAX_BYTES = 64 << 10;

export const UNREACHABLE = '连不上服务器，稍后再试。';

/** What the client reads of the service's status answer. */
export type OfficialStatus = { agent: boolean; perUser?: number };

/** The inputs of each task, which the service receives in this order after `task`. */
export interface AgentInputs {
  match: { mine: string; theirs: string };
  intro: { scans: string };
  project: { scan: string };
}
export type AgentTask = keyof AgentInputs;

const TASK_FIELDS: { [T in AgentTask]: readonly (keyof AgentInputs[T])[] } = {
  match: ['mine', 'theirs'],
  intro: ['scans'],
  project: ['scan'],
};

/** The engine members an agent call needs. */
export interface OfficialClient {
  relayUrl: string;
  sign(kind: number, content: string, tags: string[][], createdAt?: number): NostrEvent;
  /** The agent requests this client sent lately: event id → its created_at. */
  readonly agentRequestsSent: Map<string, number>;
}

/** The service's base address: ws → http (wss → https), without a trailing /relay or /relay/. */
export function apiBase(relayUrl: string): string {
  return relayUrl.replace(/^ws/, 'http').replace(/\/relay\/?$/, '');
}

/** The body as text, or null when it grows past `maxBytes`. */
async function readCapped(res: Response, maxBytes: number): Promise<string | null> {
  if (!res.body) return '';
  const reader = res.body.getReader();
  const parts: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > maxBytes) {
      void reader.cancel().catch(() => {});
      return null;
    }
    parts.push(value);
  }
  const whole = new Uint8Array(size);
  let at = 0;
  for (const part of parts) {
    whole.set(part, at);
    at += part.byteLength;
  }
  return new TextDecoder().decode(whole);
}

/** The body's JSON object; any other body counts as an empty object. */
function objectOf(text: string | null): Record<string, unknown> {
  if (text === null) return {};
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : {};
  } catch {
    return {};
  }
}

/** Runs `request` with an abort signal that fires after `limitMs`, body reading included. */
async function withLimit<R>(limitMs: number, request: (signal: AbortSignal) => Promise<R>): Promise<R> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), limitMs);
  try {
    return await request(abort.signal);
  } finally {
    clearTimeout(timer);
  }
}

/** The service's status; any failure (no answer, no JSON object, time-out) reads as no agent. */
export async function officialStatus(
  e: Pick<OfficialClient, 'relayUrl'>,
  limitMs = STATUS_LIMIT_MS,
): Promise<OfficialStatus> {
  try {
    const body = await withLimit(limitMs, async (signal) => {
      const res = await fetch(`${apiBase(e.relayUrl)}/api/status`, { signal });
      return objectOf(await readCapped(res, STATUS_MAX_BYTES));
    });
    const status: OfficialStatus = { agent: body.agent === true };
    if (typeof body.perUser === 'number' && Number.isFinite(body.perUser)) status.perUser = body.perUser;
    return status;
  } catch {
    return { agent: false };
  }
}

// The service refuses an event id it has seen, for as long as the id could pass its 60 s time
// check. A retry of the same task within the same second would sign the very same event, so the
// ids sent lately are kept and a repeat moves its time on by a second.
const REPLAY_WINDOW_S = 120;

function freshEvent(e: OfficialClient, content: string, tags: string[][]): NostrEvent {
  const sentIds = e.agentRequestsSent;
  let at = nowSeconds();
  for (const [id, sentAt] of sentIds) if (sentAt < at - REPLAY_WINDOW_S) sentIds.delete(id);
  let event = e.sign(Kind.agentRequest, content, tags, at);
  while (sentIds.has(event.id)) {
    at += 1;
    event = e.sign(Kind.agentRequest, content, tags, at);
  }
  sentIds.set(event.id, at);
  return event;
}

/** One agent call; the answer text, or a failure whose message is the user's text. */
export async function official<T extends AgentTask>(
  e: OfficialClient,
  task: T,
  inputs: AgentInputs[T],
  limitMs = OFFICIAL_LIMIT_MS,
): Promise<string> {
  const address = `${apiBase(e.relayUrl)}/api/agent`;
  const content: Record<string, unknown> = { task };
  for (const field of TASK_FIELDS[task]) content[field as string] = inputs[field];
  const event = freshEvent(e, JSON.stringify(content), [['u', address]]);

  let status: number;
  let body: Record<string, unknown>;
  try {
    // A response whose body breaks off or outlasts the limit was never fully received.
    [status, body] = await withLimit(limitMs, async (signal) => {
      const res = await fetch(address, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(event),
        signal,
      });
      return [res.status, objectOf(await readCapped(res, ANSWER_MAX_BYTES))] as const;
    });
  } catch {
    throw new Error(UNREACHABLE);
  }
  if (status >= 200 && status <= 299 && typeof body.text === 'string') return body.text;
  const error = body.error;
  throw new Error(typeof error === 'string' && error !== '' ? error : `官方模型出错（${status}）`);
}
