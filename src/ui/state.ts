// The page's transient state: one record per mounted page, never persisted.
import type { AgentMissing } from '../client/agent-tasks';
import type { OfficialStatus } from '../client/official';
import type { Card } from '../client/types';

export type ViewName = 'messages' | 'add' | 'plaza' | 'inbox' | 'projects' | 'card';

/** A toast's button: its caption and what a click does. */
export interface ToastAction {
  caption: string;
  run: () => void;
}

export interface UiState {
  view: ViewName;
  /** The friend whose conversation is open. */
  peer: string | null;
  /** The person whose report is open. */
  inbox: string | null;
  /** On narrow screens, the main pane is shown instead of the side list. */
  detail: boolean;
  /** Field key → the field's current text. */
  drafts: Record<string, string>;
  /** Task keys now running. */
  busy: Record<string, true>;
  /** Task key → the message of its last failure. */
  err: Record<string, string>;
  /** The last plaza search result; null until a search has succeeded. */
  cards: Card[] | null;
  /** The invite a new identity started from, while its request waits for the card. */
  invite?: string;
  /** The inviter's name from their card, once read. */
  inviter?: { pk: string; name: string };
  /** The toast now shown; empty means none. */
  toast: string;
  /** What the toast offers to do next. */
  toastAction?: ToastAction;
  /** The key of the one two-step button that is armed. */
  confirm: string | null;
  /** An input-method composition is in progress in a field. */
  composing: boolean;
  /** A render was asked for during a composition or a press. */
  dirty: boolean;
  /** At the next render, scroll the conversation to its end. */
  jump: boolean;
  /** The conversation whose search is open, and the message just chosen among its hits. */
  search?: { peer: string; hit?: { id: string; at: number } };
  /** The last status answer of the official agent service; missing until the first probe. */
  official?: OfficialStatus;
  /** The card view shows the secret key. */
  showKey?: boolean;
  /** The last answer of the card view's agent command test. */
  agentOut?: string;
  /** The last local agent run failed for want of its command. */
  agentMissing?: AgentMissing;
}

/** The state of a page just mounted; a page opened with an invite starts in the add view. */
export function createUiState(add?: string): UiState {
  return {
    view: add ? 'add' : 'messages',
    peer: null,
    inbox: null,
    detail: false,
    drafts: add ? { add } : {},
    busy: {},
    err: {},
    cards: null,
    toast: '',
    confirm: null,
    composing: false,
    dirty: false,
    jump: false,
  };
}
