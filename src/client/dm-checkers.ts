// Where received direct messages are checked: in the desktop host's native code when the page
// runs there, in dedicated workers when the page can start them, else on the page itself in
// short slices between its other tasks.
import { type CheckJob, openDm, openDms } from './dm-check';
import { EventVerifier } from './key-check';
import { decrypt } from './nip44';
import { conversationKey, eventId, type EventTemplate, finalizeEvent, publicKeyOf } from './nostr';
import type { NostrEvent } from './types';

/** Called once per submitted batch with one text (or null) per job, in the batch's order. */
export type CheckDone = (texts: (string | null)[]) => void;

export interface DmChecker {
  readonly mode: 'native' | 'workers' | 'page';
  submit(jobs: CheckJob[], done: CheckDone): void;
  /**
   * Signs away from the page, where a worker is free to do it at once; null where none is
   * (the caller signs itself then). Rejects when the worker fails to answer.
   */
  sign?(sk: Uint8Array, template: EventTemplate): Promise<NostrEvent> | null;
  /** The public key of `sk` derived away from the page, as `sign`. */
  publicKey?(sk: Uint8Array): Promise<string> | null;
  /**
   * Takes the profile's secret key (null: none), from which the checker then derives the
   * conversation keys itself; true when it does, so jobs may carry the peer alone.
   */
  secret?(sk: Uint8Array | null): boolean;
  /** Starts now what the checker would start at its first large batch (see DeferredChecker). */
  begin?(): void;
}

/** Conversation keys of one secret key, derived once per peer; a bounded cache. */
export function keyDeriver(sk: Uint8Array): (peer: string) => Uint8Array {
  const keys = new Map<string, Uint8Array>();
  return (peer) => {
    let key = keys.get(peer);
    if (!key) {
      key = conversationKey(sk, peer);
      if (keys.size >= DERIVED_KEYS_MAX) keys.clear();
      keys.set(peer, key);
    }
    return key;
  };
}
// Peers whose keys a deriver keeps: a replay names at most a few hundred.
const DERIVED_KEYS_MAX = 4096;

/** The job with its key, derived by `keyOf` when it carries only its peer; unchanged otherwise. */
function withKey(job: CheckJob, keyOf: ((peer: string) => Uint8Array) | undefined): CheckJob {
  if (job.key || job.peer === undefined || !keyOf) return job;
  try {
    return { ...job, key: keyOf(job.peer) };
  } catch {
    return job;
  }
}

// A slice of checks on the page: long enough to be worth a task, short enough to keep the
// page responsive (a check costs 0.2 to 0.7 ms).
const SLICE_MS = 8;

/** A message-channel post runs as its own task without the 4 ms clamp of nested timers. */
export function nextTask(run: () => void): void {
  if (typeof MessageChannel === 'function') {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      run();
    };
    channel.port2.postMessage(null);
  } else {
    setTimeout(run, 0);
  }
}

/**
 * Runs one slice of work in a task of its own, at most one waiting however often it is asked
 * for; each run is given the moment its slice should end.
 */
class Slices {
  private scheduled = false;

  constructor(private readonly run: (end: number) => void) {}

  schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    nextTask(() => {
      this.scheduled = false;
      this.run(performance.now() + SLICE_MS);
    });
  }
}

interface PageBatch {
  jobs: CheckJob[];
  texts: (string | null)[];
  done: CheckDone;
}

/** Checks on the page's own thread, in slices of a few milliseconds each. */
export class PageChecker implements DmChecker {
  readonly mode = 'page';
  private verifier = new EventVerifier();
  private queue: PageBatch[] = [];
  private readonly slices = new Slices((end) => this.slice(end));
  /** Derives the keys of jobs that carry only their peer; such jobs fail without it. */
  keyOf: ((peer: string) => Uint8Array) | undefined = undefined;

  submit(jobs: CheckJob[], done: CheckDone): void {
    this.queue.push({ jobs, texts: [], done });
    this.slices.schedule();
  }

  private slice(end: number): void {
    while (this.queue.length > 0 && performance.now() < end) {
      const batch = this.queue[0]!;
      batch.texts.push(openDm(this.verifier, withKey(batch.jobs[batch.texts.length]!, this.keyOf)));
      if (batch.texts.length === batch.jobs.length) {
        this.queue.shift();
        batch.done(batch.texts);
      }
    }
    if (this.queue.length > 0) this.slices.schedule();
  }
}

/**
 * What the page sends a worker, and what comes back. A job carries the event's text when the
 * page has it (a string crosses to the worker far cheaper than an object), and the index of its
 * conversation key in `keys`, where each key of the batch appears once.
 */
export interface WireJob {
  raw?: string;
  event?: NostrEvent;
  /** The index of the job's key in `keys`, or of its peer in `peers`. */
  k?: number;
  p?: number;
}
export interface WorkerRequest {
  n: number;
  jobs: WireJob[];
  keys: Uint8Array[];
  peers?: string[];
}

/** The request for a batch. */
export function wireRequest(n: number, jobs: CheckJob[]): WorkerRequest {
  const keys: Uint8Array[] = [];
  const peers: string[] = [];
  const keyIndex = new Map<Uint8Array, number>();
  const peerIndex = new Map<string, number>();
  const wire = jobs.map((job): WireJob => {
    const body = job.raw !== undefined ? { raw: job.raw } : { event: job.event };
    if (!job.key) {
      let p = peerIndex.get(job.peer ?? '');
      if (p === undefined) {
        p = peers.push(job.peer ?? '') - 1;
        peerIndex.set(job.peer ?? '', p);
      }
      return { ...body, p };
    }
    let k = keyIndex.get(job.key);
    if (k === undefined) {
      k = keys.push(job.key) - 1;
      keyIndex.set(job.key, k);
    }
    return { ...body, k };
  });
  return peers.length > 0 ? { n, jobs: wire, keys, peers } : { n, jobs: wire, keys };
}

/** A worker's answer to what the page sent it; null for a request that is not well-formed. */
export function answerRequest(
  verifier: EventVerifier,
  data: unknown,
  keyOf?: (peer: string) => Uint8Array,
): WorkerAnswer | null {
  const { n, jobs, keys, peers } = (data ?? {}) as Partial<WorkerRequest>;
  if (typeof n !== 'number' || !Array.isArray(jobs)) return null;
  // Jobs without their keys are answered, each with null: an answer keeps the worker in use.
  const opened = jobs.map((wire) =>
    unwireJob(wire, Array.isArray(keys) ? keys : [], Array.isArray(peers) ? peers : [], keyOf),
  );
  const good = opened.filter((job): job is CheckJob => job !== null);
  const texts = good.length > 0 ? openDms(verifier, good) : [];
  let next = 0;
  return { n, texts: opened.map((job) => (job ? (texts[next++] ?? null) : null)) };
}

/**
 * A received job back in the form `openDm` takes, its key derived by `keyOf` when it names its
 * peer; null for one that is not well-formed or whose key cannot be had.
 */
export function unwireJob(
  job: unknown,
  keys: unknown[],
  peers: unknown[] = [],
  keyOf?: (peer: string) => Uint8Array,
): CheckJob | null {
  if (!job || typeof job !== 'object') return null;
  const { raw, event, k, p } = job as Partial<WireJob>;
  let key: unknown;
  if (typeof k === 'number') key = keys[k];
  else if (typeof p === 'number' && typeof peers[p] === 'string' && keyOf) {
    try {
      key = keyOf(peers[p]);
    } catch {
      return null;
    }
  }
  if (!(key instanceof Uint8Array)) return null;
  if (typeof raw === 'string') {
    try {
      return { event: JSON.parse(raw) as NostrEvent, key };
    } catch {
      return null;
    }
  }
  return event && typeof event === 'object' ? { event, key } : null;
}
export interface WorkerAnswer {
  n: number;
  texts: (string | null)[];
}

/**
 * Work with the profile's secret key asked of a worker: its public key, and with a template, the
 * signed event. The answer carries null for what the worker could not do.
 */
export interface KeyRequest {
  key: { n: number; sk: Uint8Array; template?: EventTemplate };
}
export interface KeyAnswer {
  keyed: number;
  pk: string | null;
  event?: NostrEvent | null;
}

/** A worker's answer to a key request; null for anything that is not one. */
export function answerKey(data: unknown): KeyAnswer | null {
  const req = (data as Partial<KeyRequest> | null)?.key;
  if (!req || typeof req !== 'object' || typeof req.n !== 'number') return null;
  let pk: string | null = null;
  try {
    pk = publicKeyOf(req.sk);
  } catch {
    return { keyed: req.n, pk: null, event: null };
  }
  if (!req.template) return { keyed: req.n, pk };
  try {
    const { kind, content, tags, created_at } = req.template;
    return { keyed: req.n, pk, event: finalizeEvent({ kind, content, tags, created_at }, req.sk) };
  } catch {
    return { keyed: req.n, pk, event: null };
  }
}

interface Sent {
  jobs: CheckJob[];
  done: CheckDone;
  worker: Worker;
}

interface Keyed {
  worker: Worker;
  resolve(answer: KeyAnswer): void;
  reject(error: Error): void;
}

// A worker with batches open that has answered none for this long (a batch is about 50 events,
// some tens of milliseconds of work) is stuck or was never allowed to run; its work moves to the
// page. Counted from its last answer, not from each batch's sending: a replay hands a worker
// dozens of batches at once, and the last of them waits for all the others.
const ANSWER_TIMEOUT_MS = 15_000;
// An idle worker answers a key request within milliseconds once loaded; past this the page
// does that work itself.
const KEY_TIMEOUT_MS = 2_000;
const WORKERS_MAX = 4;
/** What a worker posts once its script has run. */
export const LOADED = { loaded: true } as const;

/**
 * Checks in dedicated workers of the page's own origin. A worker that fails to load, throws or
 * stops answering is dropped and its open batches go to the page; with none left, everything
 * runs on the page.
 */
export class WorkerChecker implements DmChecker {
  private workers: Worker[];
  private next = 0;
  private count = 0;
  private sent = new Map<number, Sent>();
  private keyed = new Map<number, Keyed>();
  private silence = new Map<Worker, ReturnType<typeof setTimeout>>();
  private fallback = new PageChecker();
  // The workers that said they are loaded, or answered anything.
  private loaded = new Set<Worker>();

  private constructor(workers: Worker[]) {
    this.workers = workers;
    for (const w of workers) {
      w.onmessage = (m: MessageEvent) => this.answer(w, m.data as WorkerAnswer | KeyAnswer);
      w.onerror = () => this.drop(w);
      w.onmessageerror = () => this.drop(w);
    }
  }

  get mode(): 'workers' | 'page' {
    return this.workers.length > 0 ? 'workers' : 'page';
  }

  /** Starts the workers from `url`; null when the page cannot start even one. */
  static start(url: string | URL, count: number): WorkerChecker | null {
    if (typeof Worker !== 'function') return null;
    const workers: Worker[] = [];
    for (let i = 0; i < Math.max(1, Math.min(count, WORKERS_MAX)); i++) {
      try {
        workers.push(new Worker(url));
      } catch {
        break;
      }
    }
    return workers.length > 0 ? new WorkerChecker(workers) : null;
  }

  submit(jobs: CheckJob[], done: CheckDone): void {
    if (this.workers.length === 0) {
      this.fallback.submit(jobs, done);
      return;
    }
    const worker = this.workers[this.next++ % this.workers.length]!;
    const n = ++this.count;
    if (!this.silence.has(worker)) this.watch(worker);
    this.sent.set(n, { jobs, done, worker });
    try {
      worker.postMessage(wireRequest(n, jobs));
    } catch {
      this.drop(worker);
    }
  }

  /**
   * Signs in a free worker that is loaded: one still starting (a reload that took its public key
   * from storage has asked the workers nothing yet) answers later than the page signs itself.
   */
  sign(sk: Uint8Array, template: EventTemplate): Promise<NostrEvent> | null {
    return (
      this.askKey(sk, template, true)?.then(({ event }) => {
        if (!event || typeof event !== 'object' || typeof event.id !== 'string') {
          throw new Error('the worker could not sign');
        }
        return event;
      }) ?? null
    );
  }

  secret(sk: Uint8Array | null): boolean {
    this.fallback.keyOf = sk ? keyDeriver(sk) : undefined;
    for (const worker of [...this.workers]) {
      try {
        worker.postMessage({ secret: sk });
      } catch {
        this.drop(worker);
      }
    }
    // A worker that goes leaves its batches to the page, which derives with the same key.
    return sk !== null;
  }

  /** The public key of `sk`, derived by a free worker; null where none is. */
  publicKey(sk: Uint8Array): Promise<string> | null {
    return (
      this.askKey(sk)?.then(({ pk }) => {
        if (typeof pk !== 'string' || !/^[0-9a-f]{64}$/.test(pk)) throw new Error('no key');
        return pk;
      }) ?? null
    );
  }

  private askKey(
    sk: Uint8Array,
    template?: EventTemplate,
    loadedOnly = false,
  ): Promise<KeyAnswer> | null {
    // Only a worker with nothing queued answers at once: behind a queue of checks the answer
    // would wait longer than the page takes to do the work itself.
    const worker = this.workers.find(
      (w) =>
        (!loadedOnly || this.loaded.has(w)) &&
        ![...this.sent.values()].some((s) => s.worker === w),
    );
    if (!worker) return null;
    const n = ++this.count;
    return new Promise<KeyAnswer>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.keyed.delete(n);
        reject(new Error('no answer from the worker'));
      }, KEY_TIMEOUT_MS);
      this.keyed.set(n, {
        worker,
        resolve: (answer) => {
          clearTimeout(timer);
          resolve(answer);
        },
        reject: (error) => {
          clearTimeout(timer);
          reject(error);
        },
      });
      const request: KeyRequest = { key: template ? { n, sk, template } : { n, sk } };
      try {
        worker.postMessage(request);
      } catch {
        this.drop(worker);
      }
    });
  }

  private answer(worker: Worker, data: WorkerAnswer | KeyAnswer | typeof LOADED): void {
    this.loaded.add(worker);
    if (data && typeof data === 'object' && 'loaded' in data) return;
    if (data && typeof data === 'object' && 'keyed' in data) {
      const open = this.keyed.get(data.keyed);
      if (!open || open.worker !== worker) return;
      this.keyed.delete(data.keyed);
      open.resolve(data);
      return;
    }
    const open = data && typeof data === 'object' ? this.sent.get(data.n) : undefined;
    if (!open || open.worker !== worker) return;
    const texts = Array.isArray(data.texts) ? data.texts : [];
    if (texts.length !== open.jobs.length) {
      this.drop(worker);
      return;
    }
    this.sent.delete(data.n);
    clearTimeout(this.silence.get(worker));
    this.silence.delete(worker);
    if ([...this.sent.values()].some((s) => s.worker === worker)) this.watch(worker);
    open.done(texts.map((t) => (typeof t === 'string' ? t : null)));
  }

  private watch(worker: Worker): void {
    this.silence.set(
      worker,
      setTimeout(() => this.drop(worker), ANSWER_TIMEOUT_MS),
    );
  }

  private drop(worker: Worker): void {
    const at = this.workers.indexOf(worker);
    if (at < 0) return;
    clearTimeout(this.silence.get(worker));
    this.silence.delete(worker);
    this.workers.splice(at, 1);
    this.loaded.delete(worker);
    worker.terminate();
    for (const [n, open] of this.sent) {
      if (open.worker !== worker) continue;
      this.sent.delete(n);
      this.fallback.submit(open.jobs, open.done);
    }
    for (const [n, open] of this.keyed) {
      if (open.worker !== worker) continue;
      this.keyed.delete(n);
      open.reject(new Error('the worker stopped'));
    }
  }
}

/** One signature for the host to check: the event's id (the signed message), its key, its sig. */
export interface SignatureItem {
  id: string;
  pubkey: string;
  sig: string;
}

/** Checks signatures natively: resolves to one boolean per item, in order, or rejects. */
export type VerifySignatures = (items: SignatureItem[]) => Promise<unknown>;

// The host's bound on one call.
export const NATIVE_ITEMS_MAX = 1000;
// A call of a thousand checks takes the host tens of milliseconds; one that has not answered in
// this long, behind whatever the page itself is busy with, is not going to.
const NATIVE_TIMEOUT_MS = 10_000;
const HEX_128 = /^[0-9a-f]{128}$/;

interface NativeBatch {
  jobs: CheckJob[];
  done: CheckDone;
  /** Per job: the signature to send, or null where the id already failed (or no key is had). */
  items: (SignatureItem | null)[];
  /** Per job: the host's answer. */
  signed?: boolean[];
  texts: (string | null)[];
}

/**
 * Checks in the desktop host: the page computes and compares each id (it alone knows how the
 * event it parsed serialises), the host checks the signatures, a batch of calls at a time, and
 * the page opens what passed. The first call that fails, times out or answers anything but one
 * boolean per item hands its batches, and every batch after them, to `fallback`.
 */
export class NativeChecker implements DmChecker {
  private failed = false;
  private hashing: NativeBatch[] = [];
  private ready: NativeBatch[] = [];
  private opening: NativeBatch[] = [];
  private readonly slices = new Slices((end) => this.slice(end));
  private keyOf: ((peer: string) => Uint8Array) | undefined;

  constructor(
    private readonly verify: VerifySignatures,
    private readonly fallback: DmChecker,
    private readonly timeoutMs = NATIVE_TIMEOUT_MS,
  ) {}

  get mode(): 'native' | 'workers' | 'page' {
    return this.failed ? this.fallback.mode : 'native';
  }

  submit(jobs: CheckJob[], done: CheckDone): void {
    const keyed = jobs.map((job) => withKey(job, this.keyOf));
    if (this.failed) {
      this.fallback.submit(keyed, done);
      return;
    }
    // A batch goes to the host whole, so a longer one is cut to the host's bound.
    if (keyed.length > NATIVE_ITEMS_MAX) {
      const parts: (string | null)[][] = [];
      let left = Math.ceil(keyed.length / NATIVE_ITEMS_MAX);
      for (let at = 0, i = 0; at < keyed.length; at += NATIVE_ITEMS_MAX, i++) {
        this.submit(keyed.slice(at, at + NATIVE_ITEMS_MAX), (texts) => {
          parts[i] = texts;
          if (--left === 0) done(parts.flat());
        });
      }
      return;
    }
    this.hashing.push({ jobs: keyed, done, items: [], texts: [] });
    this.slices.schedule();
  }

  sign(sk: Uint8Array, template: EventTemplate): Promise<NostrEvent> | null {
    return this.fallback.sign?.(sk, template) ?? null;
  }

  publicKey(sk: Uint8Array): Promise<string> | null {
    return this.fallback.publicKey?.(sk) ?? null;
  }

  secret(sk: Uint8Array | null): boolean {
    this.keyOf = sk ? keyDeriver(sk) : undefined;
    this.fallback.secret?.(sk);
    // Jobs reach the fallback with their keys derived here.
    return sk !== null;
  }

  private slice(end: number): void {
    while (performance.now() < end && (this.hashing.length > 0 || this.opening.length > 0)) {
      // Ids first, so the host has the next call while the page opens what came back.
      const batch = this.hashing[0];
      if (batch) {
        batch.items.push(signatureItem(batch.jobs[batch.items.length]!));
        if (batch.items.length === batch.jobs.length) this.ready.push(this.hashing.shift()!);
        continue;
      }
      const open = this.opening[0]!;
      const i = open.texts.length;
      open.texts.push(open.signed![i] ? openContent(open.jobs[i]!) : null);
      if (open.texts.length === open.jobs.length) {
        this.opening.shift();
        open.done(open.texts);
      }
    }
    this.send();
    if (this.hashing.length > 0 || this.opening.length > 0) this.slices.schedule();
  }

  /** Sends the batches whose ids are done, whole, in calls of at most the host's bound. */
  private send(): void {
    while (this.ready.length > 0 && !this.failed) {
      const call: NativeBatch[] = [];
      let count = 0;
      while (this.ready.length > 0) {
        const size = this.ready[0]!.items.filter((item) => item !== null).length;
        if (call.length > 0 && count + size > NATIVE_ITEMS_MAX) break;
        call.push(this.ready.shift()!);
        count += size;
      }
      this.ask(call);
    }
  }

  private ask(call: NativeBatch[]): void {
    const items = call.flatMap((batch) => batch.items.filter((item) => item !== null));
    if (items.length === 0) {
      this.answered(call, []);
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error('no answer from the host')), this.timeoutMs);
    });
    let asked: Promise<unknown>;
    try {
      asked = this.verify(items);
    } catch (error) {
      asked = Promise.reject(error);
    }
    Promise.race([asked, timeout]).then(
      (answer) => {
        clearTimeout(timer);
        const good =
          Array.isArray(answer) &&
          answer.length === items.length &&
          answer.every((a) => typeof a === 'boolean');
        if (good) this.answered(call, answer as boolean[]);
        else this.fail(call);
      },
      () => {
        clearTimeout(timer);
        this.fail(call);
      },
    );
  }

  private answered(call: NativeBatch[], answers: boolean[]): void {
    let next = 0;
    for (const batch of call) {
      batch.signed = batch.items.map((item) => item !== null && answers[next++] === true);
      this.opening.push(batch);
    }
    this.slices.schedule();
  }

  /** This call's batches, and all not yet sent, go to the fallback; so does all that follows. */
  private fail(call: NativeBatch[]): void {
    this.failed = true;
    // The host cannot check: all that comes is the fallback's, so its workers start now.
    this.fallback.begin?.();
    const left = [...call, ...this.ready, ...this.hashing];
    this.ready = [];
    this.hashing = [];
    for (const batch of left) this.fallback.submit(batch.jobs, batch.done);
  }
}

/** The job's signature to check, or null where its id (or its key, or its sig) already fails. */
function signatureItem({ event, key }: CheckJob): SignatureItem | null {
  if (!key) return null;
  try {
    const { id, pubkey, sig } = event;
    // A sig of the wrong form would make the host refuse the whole call.
    if (typeof id !== 'string' || typeof sig !== 'string' || !HEX_128.test(sig)) return null;
    return eventId(event) === id ? { id, pubkey, sig } : null;
  } catch {
    return null;
  }
}

function openContent({ event, key }: CheckJob): string | null {
  try {
    return key ? decrypt(event.content, key) : null;
  } catch {
    return null;
  }
}

// Checks submitted before a deferred checker starts its workers: the messages a reload finds
// missing after a short time away, which the page opens quickly enough itself.
export const DEFER_JOBS_MAX = 200;

/**
 * Workers started only once there is work for them. A reload with its history stored has
 * nothing to check while it starts, yet two workers evaluating their scripts then take the
 * cores that the page's first view, its login and the relay's answers need. Until `begin()`, or
 * until more than DEFER_JOBS_MAX jobs have come, the page checks; after that the workers do.
 */
export class DeferredChecker implements DmChecker {
  private started: DmChecker | undefined;
  private readonly page = new PageChecker();
  private jobs = 0;
  private sk: Uint8Array | null = null;

  /** `start` makes the workers' checker; undefined when none can start (the page goes on). */
  constructor(private readonly start: () => DmChecker | undefined) {}

  get mode(): 'native' | 'workers' | 'page' {
    return this.started?.mode ?? 'page';
  }

  /** Starts the workers now, for a start-up with much to check. */
  begin(): void {
    if (this.started) return;
    this.started = this.start() ?? this.page;
    if (this.started !== this.page) this.started.secret?.(this.sk);
  }

  submit(jobs: CheckJob[], done: CheckDone): void {
    this.jobs += jobs.length;
    if (this.jobs > DEFER_JOBS_MAX) this.begin();
    (this.started ?? this.page).submit(jobs, done);
  }

  sign(sk: Uint8Array, template: EventTemplate): Promise<NostrEvent> | null {
    return this.started?.sign?.(sk, template) ?? null;
  }

  publicKey(sk: Uint8Array): Promise<string> | null {
    return this.started?.publicKey?.(sk) ?? null;
  }

  secret(sk: Uint8Array | null): boolean {
    this.sk = sk;
    this.page.keyOf = sk ? keyDeriver(sk) : undefined;
    this.started?.secret?.(sk);
    return sk !== null;
  }
}
