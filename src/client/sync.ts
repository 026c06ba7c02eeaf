// Reconciling the stored history with the relay over NEG-OPEN / NEG-MSG: one reconciliation per
// login filter, run side by side, each over the stored events that filter matches. The result is
// the ids to fetch and the stored ids the relay lacks; a refusal, a malformed answer or silence
// ends it all as failed, and the caller replays instead.
import { NegentropyError, NegentropyInitiator, type NegItem } from './negentropy';
import { fromHex, toHex } from './nostr';

/** One filter and the stored items it matches. */
export interface SyncTarget {
  filter: Record<string, unknown> & { limit: number };
  items: readonly NegItem[];
}

export interface SyncResult {
  /** Ids the relay has and the profile lacks, over all filters, each once. */
  need: string[];
  /** Per target: stored ids that the relay surely lacks (see `surelyLacking`). */
  lacking: string[][];
}

export interface SyncDeps {
  send(message: unknown[]): void;
  done(result: SyncResult): void;
  /** Ends the reconciliation; the reason is for tests and is never shown. */
  failed(why: string): void;
}

// Past this the relay is taken not to speak the protocol.
export const ANSWER_TIMEOUT_MS = 8_000;
// Well under the relay's cap on one message, which counts its hex text twice.
export const FRAME_LIMIT = 30_000;
// An honest relay settles a few thousand items in a handful of rounds.
const MAX_ROUNDS = 40;
// A hex message longer than this is not parsed.
const MAX_MESSAGE_HEX = 1 << 20;

/**
 * The stored ids the relay lacks for sure. The relay reconciles the newest `limit` events of a
 * filter, so when its window is full a stored event older than the window's oldest looks lacking
 * while the relay still has it. The window holds every event both sides have, so an event newer
 * than the oldest of those is inside it.
 */
export function surelyLacking(
  items: readonly NegItem[],
  have: ReadonlySet<string>,
  needCount: number,
  limit: number,
): string[] {
  const lacking = items.filter((it) => have.has(toHex(it.id)));
  const commonCount = items.length - lacking.length;
  if (commonCount + needCount < limit) return lacking.map((it) => toHex(it.id));
  let oldestCommon = Infinity;
  for (const it of items) if (!have.has(toHex(it.id))) oldestCommon = Math.min(oldestCommon, it.at);
  return lacking.filter((it) => it.at > oldestCommon).map((it) => toHex(it.id));
}

interface Running {
  subId: string;
  target: SyncTarget;
  initiator: NegentropyInitiator;
  have: Set<string>;
  need: Set<string>;
  rounds: number;
  finished: boolean;
}

/**
 * The reconciliations' opening work, done ahead: sorting the stored items and the first round's
 * fingerprints. Made while the login is still under way, it is not on the way of the relay's
 * answer. Used by one reconciliation.
 */
export class SyncPlan {
  readonly initiators: NegentropyInitiator[];
  readonly openings: string[];

  constructor(readonly targets: readonly SyncTarget[]) {
    this.initiators = targets.map((t) => new NegentropyInitiator(t.items, FRAME_LIMIT));
    this.openings = this.initiators.map((i) => toHex(i.initiate()));
  }
}

/** Drives the reconciliations; feed it the relay's messages through `onMessage`. */
export class HistorySync {
  private running: Running[];
  private openings: string[];
  private timer: ReturnType<typeof setTimeout> | undefined = undefined;
  private over = false;

  constructor(
    targets: readonly SyncTarget[] | SyncPlan,
    private deps: SyncDeps,
    prefix = 'neg',
  ) {
    const plan = targets instanceof SyncPlan ? targets : new SyncPlan(targets);
    this.openings = plan.openings;
    this.running = plan.targets.map((target, i) => ({
      subId: `${prefix}${i}`,
      target,
      initiator: plan.initiators[i]!,
      have: new Set(),
      need: new Set(),
      rounds: 0,
      finished: false,
    }));
  }

  start(): void {
    this.running.forEach((r, i) => {
      this.deps.send(['NEG-OPEN', r.subId, r.target.filter, this.openings[i]]);
    });
    this.arm();
    if (this.running.length === 0) this.finish();
  }

  /** Takes a message of the relay; true when it was this reconciliation's. */
  onMessage(type: unknown, a: unknown, b: unknown): boolean {
    if (this.over) return false;
    // A relay that does not know the messages says so in a notice, if at all.
    if (type === 'NOTICE') {
      if (this.running.every((r) => r.rounds === 0)) this.fail('notice: ' + String(a));
      return false;
    }
    if (type !== 'NEG-MSG' && type !== 'NEG-ERR') return false;
    const r = this.running.find((x) => x.subId === a && !x.finished);
    if (!r) return false;
    if (type === 'NEG-ERR') {
      r.finished = true;
      this.fail('refused: ' + String(b));
      return true;
    }
    if (typeof b !== 'string' || b.length > MAX_MESSAGE_HEX || !/^(?:[0-9a-f]{2})+$/.test(b)) {
      this.fail('malformed message');
      return true;
    }
    let round;
    try {
      round = r.initiator.reconcile(fromHex(b));
    } catch (err) {
      this.fail(err instanceof NegentropyError ? err.message : 'malformed message');
      return true;
    }
    for (const id of round.have) r.have.add(toHex(id));
    for (const id of round.need) r.need.add(toHex(id));
    r.rounds++;
    // An honest relay's window holds at most `limit` events.
    if (r.need.size > r.target.filter.limit) {
      this.fail('more than the filter allows');
      return true;
    }
    if (round.next === null) {
      r.finished = true;
      this.deps.send(['NEG-CLOSE', r.subId]);
    } else if (r.rounds >= MAX_ROUNDS) {
      this.fail('too many rounds');
      return true;
    } else {
      this.deps.send(['NEG-MSG', r.subId, toHex(round.next)]);
    }
    this.arm();
    if (this.running.every((x) => x.finished)) this.finish();
    return true;
  }

  /** Ends it without a result: the connection went, or another login started. */
  cancel(): void {
    if (this.over) return;
    this.over = true;
    clearTimeout(this.timer);
  }

  private arm(): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.fail('no answer'), ANSWER_TIMEOUT_MS);
  }

  private fail(why: string): void {
    if (this.over) return;
    this.cancel();
    for (const r of this.running) if (!r.finished) this.deps.send(['NEG-CLOSE', r.subId]);
    this.deps.failed(why);
  }

  private finish(): void {
    this.cancel();
    const need = new Set<string>();
    for (const r of this.running) for (const id of r.need) need.add(id);
    const lacking = this.running.map((r) =>
      surelyLacking(r.target.items, r.have, r.need.size, r.target.filter.limit),
    );
    this.deps.done({ need: [...need], lacking });
  }
}
