import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CheckJob } from './dm-check';
import {
  answerKey,
  answerRequest,
  DEFER_JOBS_MAX,
  DeferredChecker,
  keyDeriver,
  NATIVE_ITEMS_MAX,
  NativeChecker,
  PageChecker,
  type DmChecker,
  type SignatureItem,
  type VerifySignatures,
  wireRequest,
  LOADED,
  WorkerChecker,
  type WorkerAnswer,
  type WorkerRequest,
} from './dm-checkers';
import { EventVerifier } from './key-check';
import { encrypt } from './nip44';
import {
  conversationKey,
  finalizeEvent,
  generateSecretKey,
  publicKeyOf,
  verifyEvent,
  verifySignature,
} from './nostr';
import { wire } from '../../tests/client/fake-socket';

/** Jobs from one sender to one addressee; every third one with a broken signature. */
function jobs(count: number): { jobs: CheckJob[]; want: (string | null)[] } {
  const sk = generateSecretKey();
  const to = publicKeyOf(generateSecretKey());
  const key = conversationKey(sk, to);
  const out: CheckJob[] = [];
  const want: (string | null)[] = [];
  for (let i = 0; i < count; i++) {
    const text = `m${i}`;
    let event = wire(finalizeEvent({ kind: 4444, content: encrypt(text, key), tags: [['p', to]] }, sk));
    if (i % 3 === 2) event = { ...event, sig: event.sig.replace(/^./, (c) => (c === '0' ? '1' : '0')) };
    // Half of them as the session hands them over, with the event's text.
    out.push(i % 2 ? { event, key, raw: JSON.stringify(event) } : { event, key });
    want.push(i % 3 === 2 ? null : text);
  }
  return { jobs: out, want };
}

const run = (checker: { submit: PageChecker['submit'] }, js: CheckJob[]) =>
  new Promise<(string | null)[]>((resolve) => checker.submit(js, resolve));

// A stand-in for a dedicated worker: `behaviour` decides how it answers each request.
type Behaviour = 'answer' | 'fail' | 'silent' | 'short' | 'slow';
const started: FakeWorker[] = [];
class FakeWorker {
  static behaviour: Behaviour[] = [];
  onmessage: ((m: { data: WorkerAnswer }) => void) | null = null;
  onerror: (() => void) | null = null;
  onmessageerror: (() => void) | null = null;
  terminated = false;
  private verifier = new EventVerifier({ wide: true });
  private behaviour: Behaviour;
  constructor(readonly url: string) {
    this.behaviour = FakeWorker.behaviour[started.length] ?? 'answer';
    started.push(this);
  }
  private busyUntil = 0;
  private keyOf: ((peer: string) => Uint8Array) | undefined;
  postMessage(req: WorkerRequest): void {
    const secret = (req as { secret?: Uint8Array | null }).secret;
    if (secret !== undefined) {
      this.keyOf = secret ? keyDeriver(secret) : undefined;
      return;
    }
    const keyed = answerKey(structuredClone(req));
    if (keyed) {
      if (this.behaviour === 'answer' || this.behaviour === 'slow') {
        queueMicrotask(() => this.onmessage?.({ data: keyed as unknown as WorkerAnswer }));
      } else if (this.behaviour === 'fail') queueMicrotask(() => this.onerror?.());
      return;
    }
    if (this.behaviour === 'slow') {
      // One batch after the other, 10 s each.
      this.busyUntil = Math.max(this.busyUntil, Date.now()) + 10_000;
      setTimeout(() => {
        if (this.terminated) return;
        const texts = answerRequest(this.verifier, structuredClone(req), this.keyOf)!.texts;
        this.onmessage?.({ data: { n: req.n, texts } });
      }, this.busyUntil - Date.now());
      return;
    }
    queueMicrotask(() => {
      if (this.terminated) return;
      if (this.behaviour === 'fail') this.onerror?.();
      else if (this.behaviour === 'answer' || this.behaviour === 'short') {
        // As the real worker: the request crosses by structured clone.
        const texts = answerRequest(this.verifier, structuredClone(req), this.keyOf)!.texts;
        if (this.behaviour === 'short') texts.pop();
        this.onmessage?.({ data: { n: req.n, texts } });
      }
    });
  }
  terminate(): void {
    this.terminated = true;
  }
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  started.length = 0;
  FakeWorker.behaviour = [];
});

describe('checking received messages', () => {
  it('a worker answers each job it cannot read with null, and nothing to what is no request', () => {
    const verifier = new EventVerifier();
    const { jobs: js, want } = jobs(2);
    const req = wireRequest(3, js);
    const bad = [{ k: 0 }, { raw: '{"id":', k: 0 }, { raw: JSON.stringify(js[0]!.event), k: 5 }, null];
    expect(answerRequest(verifier, { ...req, jobs: [...req.jobs, ...bad] })).toEqual({
      n: 3,
      texts: [...want, null, null, null, null],
    });
    expect(answerRequest(verifier, { n: 4, jobs: req.jobs })).toEqual({ n: 4, texts: [null, null] });
    for (const junk of [null, 5, {}, { n: 'x', jobs: [] }, { n: 1, jobs: {} }]) {
      expect(answerRequest(verifier, junk)).toBeNull();
    }
  });

  it('on the page: id, signature and content, in order', async () => {
    const { jobs: js, want } = jobs(9);
    expect(await run(new PageChecker(), js)).toEqual(want);
  });

  it('without a worker constructor there are no workers', () => {
    vi.stubGlobal('Worker', undefined);
    expect(WorkerChecker.start('w.js', 2)).toBeNull();
  });

  it.each([
    ['both answer', ['answer', 'answer'], 'workers', 0],
    ['one fails to load, the other answers', ['fail', 'answer'], 'workers', 1],
    ['one answers with a wrong count', ['short', 'answer'], 'workers', 1],
    ['both fail: the page checks', ['fail', 'fail'], 'page', 2],
  ] as [string, Behaviour[], string, number][])(
    '%s: every batch is answered right',
    async (_, behaviour, mode, dropped) => {
      vi.stubGlobal('Worker', FakeWorker);
      FakeWorker.behaviour = behaviour;
      const checker = WorkerChecker.start('w.js', 2)!;
      expect(started.length).toBe(2);
      const batches = [jobs(6), jobs(6), jobs(6), jobs(6)];
      const answers = await Promise.all(batches.map((b) => run(checker, b.jobs)));
      expect(answers).toEqual(batches.map((b) => b.want));
      expect(checker.mode).toBe(mode);
      expect(started.filter((w) => w.terminated).length).toBe(dropped);
    },
  );

  it.each([
    ['by a worker', ['answer'] as Behaviour[]],
    ['by the page after the worker failed', ['fail'] as Behaviour[]],
  ])('jobs that name only their peer are opened with keys derived from the secret, %s', async (_, behaviour) => {
    vi.stubGlobal('Worker', FakeWorker);
    FakeWorker.behaviour = behaviour;
    const checker = WorkerChecker.start('w.js', 1)!;
    const meSk = generateSecretKey();
    const me = publicKeyOf(meSk);
    const peers = [generateSecretKey(), generateSecretKey()];
    const js: CheckJob[] = peers.flatMap((sk, i) => {
      const event = wire(
        finalizeEvent({ kind: 4444, content: encrypt(`from ${i}`, conversationKey(sk, me)), tags: [['p', me]] }, sk),
      );
      return [
        { event, peer: publicKeyOf(sk) },
        // A peer key that is no curve point fails alone.
        { event, peer: 'f'.repeat(64) },
      ];
    });
    // Before the secret arrives nothing can be opened; after it, each with its own peer's key.
    expect(await run(checker, js)).toEqual([null, null, null, null]);
    expect(checker.secret(meSk)).toBe(true);
    expect(await run(checker, js)).toEqual(['from 0', null, 'from 1', null]);
  });

  it('a worker that keeps answering is kept, however long its queue of batches takes', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('Worker', FakeWorker);
    FakeWorker.behaviour = ['slow'];
    const checker = WorkerChecker.start('w.js', 1)!;
    const batches = [jobs(2), jobs(2), jobs(2), jobs(2), jobs(2)];
    const answers = Promise.all(batches.map((b) => run(checker, b.jobs)));
    await vi.advanceTimersByTimeAsync(50_000);
    expect(await answers).toEqual(batches.map((b) => b.want));
    expect(checker.mode).toBe('workers');
    expect(started[0]!.terminated).toBe(false);
  });

  it('a worker that never answers is dropped after its time-out and its work done on the page', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('Worker', FakeWorker);
    FakeWorker.behaviour = ['silent'];
    const checker = WorkerChecker.start('w.js', 1)!;
    const { jobs: js, want } = jobs(3);
    const answer = run(checker, js);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(await answer).toEqual(want);
    expect(checker.mode).toBe('page');
    expect(started[0]!.terminated).toBe(true);
  });
});

describe('workers started once there is work for them', () => {
  /** Jobs addressed to `me` that name only their sender: opened only with `me`'s secret key. */
  function peerJobs(me: string, count: number): { jobs: CheckJob[]; want: string[] } {
    const sk = generateSecretKey();
    const key = conversationKey(sk, me);
    const out = Array.from({ length: count }, (_, i) =>
      wire(finalizeEvent({ kind: 4444, content: encrypt(`p${i}`, key), tags: [['p', me]] }, sk)),
    );
    return { jobs: out.map((event) => ({ event, peer: publicKeyOf(sk) })), want: out.map((_, i) => `p${i}`) };
  }

  it('the page checks until more than the bound have come; then the workers, with the key given before', async () => {
    vi.stubGlobal('Worker', FakeWorker);
    const checker = new DeferredChecker(() => WorkerChecker.start('w.js', 2) ?? undefined);
    const meSk = generateSecretKey();
    expect(checker.secret(meSk)).toBe(true);
    const few = jobs(DEFER_JOBS_MAX);
    expect(await run(checker, few.jobs)).toEqual(few.want);
    expect(started.length).toBe(0);
    expect(checker.mode).toBe('page');
    expect(checker.sign(meSk, { kind: 1, content: '', tags: [], created_at: 1 })).toBeNull();
    // One more job passes the bound: it and what follows go to the workers.
    const more = peerJobs(publicKeyOf(meSk), 3);
    expect(await run(checker, more.jobs)).toEqual(more.want);
    expect(started.length).toBe(2);
    expect(checker.mode).toBe('workers');
    expect(await checker.sign(meSk, { kind: 1, content: '', tags: [], created_at: 1 })).toMatchObject({
      pubkey: publicKeyOf(meSk),
    });
  });

  const startOne = (): DmChecker | undefined => WorkerChecker.start('w.js', 1) ?? undefined;
  it.each<[string, () => DmChecker | undefined, number, string]>([
    ['workers', startOne, 1, 'workers'],
    ['none can start', () => undefined, 0, 'page'],
  ])('begin() starts them at once (%s), and the checks are answered right', async (_, start, count, mode) => {
    vi.stubGlobal('Worker', FakeWorker);
    const checker = new DeferredChecker(start);
    const meSk = generateSecretKey();
    checker.secret(meSk);
    checker.begin();
    checker.begin();
    expect(started.length).toBe(count);
    expect(checker.mode).toBe(mode);
    const some = peerJobs(publicKeyOf(meSk), 2);
    expect(await run(checker, some.jobs)).toEqual(some.want);
  });
});

describe('work with the profile key in a worker', () => {
  const template = { kind: 22242, content: '', tags: [['challenge', 'c']], created_at: 1_700_000_000 };

  it('a worker derives the public key and signs; a key that is none gives nulls', () => {
    const sk = generateSecretKey();
    const signed = answerKey({ key: { n: 2, sk, template } })!;
    expect(signed.keyed).toBe(2);
    expect(signed.pk).toBe(publicKeyOf(sk));
    expect(signed.event).toMatchObject({ ...template, pubkey: publicKeyOf(sk) });
    expect(verifyEvent(structuredClone(signed.event))).toBe(true);
    expect(answerKey({ key: { n: 3, sk } })).toEqual({ keyed: 3, pk: publicKeyOf(sk) });
    expect(answerKey({ key: { n: 4, sk: new Uint8Array(32), template } })).toEqual({
      keyed: 4,
      pk: null,
      event: null,
    });
    for (const junk of [null, {}, { key: null }, { key: { sk } }, { n: 1, jobs: [] }]) {
      expect(answerKey(junk)).toBeNull();
    }
  });

  it('a free worker answers; with every worker busy the page is told to do it itself', async () => {
    vi.stubGlobal('Worker', FakeWorker);
    FakeWorker.behaviour = ['slow'];
    vi.useFakeTimers();
    const checker = WorkerChecker.start('w.js', 1)!;
    const sk = generateSecretKey();
    expect(await checker.publicKey(sk)).toBe(publicKeyOf(sk));
    const event = await checker.sign(sk, template)!;
    expect(verifyEvent(structuredClone(event))).toBe(true);
    const { jobs: js } = jobs(2);
    const answer = run(checker, js);
    expect(checker.sign(sk, template)).toBeNull();
    expect(checker.publicKey(sk)).toBeNull();
    await vi.advanceTimersByTimeAsync(10_000);
    await answer;
    expect(checker.publicKey(sk)).not.toBeNull();
  });

  it('signs in a worker only once it is loaded: before that, the page is told to sign', async () => {
    vi.stubGlobal('Worker', FakeWorker);
    FakeWorker.behaviour = ['answer'];
    const checker = WorkerChecker.start('w.js', 1)!;
    const sk = generateSecretKey();
    expect(checker.sign(sk, template)).toBeNull();
    started[0]!.onmessage?.({ data: LOADED as unknown as WorkerAnswer });
    const event = await checker.sign(sk, template)!;
    expect(verifyEvent(structuredClone(event))).toBe(true);
  });

  it.each([
    ['fails to load', 'fail' as Behaviour, 0],
    ['never answers', 'silent' as Behaviour, 2_000],
  ])('a worker that %s rejects, so the page does the work', async (_name, behaviour, wait) => {
    vi.stubGlobal('Worker', FakeWorker);
    FakeWorker.behaviour = [behaviour];
    vi.useFakeTimers();
    const checker = WorkerChecker.start('w.js', 1)!;
    const outcome = checker.publicKey(generateSecretKey())!.then(
      () => 'derived',
      () => 'rejected',
    );
    await vi.advanceTimersByTimeAsync(wait);
    expect(await outcome).toBe('rejected');
  });
});

describe('checking in the desktop host', () => {
  // The host's command as the page sees it: a real BIP-340 check of each item; every call noted.
  // Remembered per item, as tests repeat a few events many times.
  const known = new Map<string, boolean>();
  const host = (calls: SignatureItem[][]): VerifySignatures => async (items) => {
    calls.push(items);
    return items.map(({ id, pubkey, sig }) => {
      const item = id + pubkey + sig;
      if (!known.has(item)) known.set(item, verifySignature(sig, id, pubkey));
      return known.get(item)!;
    });
  };
  // The workers stand-in: checks on the page, noting the size of each batch it is handed.
  const fallback = (handed: number[]): DmChecker => {
    const inner = new PageChecker();
    return { mode: 'workers', submit: (js, done) => (handed.push(js.length), inner.submit(js, done)) };
  };

  it('ids on the page, signatures in the host, contents on the page', async () => {
    const calls: SignatureItem[][] = [];
    const handed: number[] = [];
    const checker = new NativeChecker(host(calls), fallback(handed));
    const { jobs: js, want } = jobs(9);
    const first = js[0]!;
    const meSk = generateSecretKey();
    const peerSk = generateSecretKey();
    const me = publicKeyOf(meSk);
    const fromPeer = wire(
      finalizeEvent({ kind: 4444, content: encrypt('hi', conversationKey(peerSk, me)), tags: [['p', me]] }, peerSk),
    );
    expect(checker.secret(meSk)).toBe(true);
    const extra: CheckJob[] = [
      // Another content under a genuine id and signature: the id no longer matches.
      { event: { ...first.event, content: encrypt('forged', first.key!) }, key: first.key! },
      // A signature that is no hex never reaches the host, which would refuse the whole call.
      { event: { ...first.event, sig: 'zz' }, key: first.key! },
      // A job that names only its peer, opened with the key derived from the secret.
      { event: fromPeer, peer: publicKeyOf(peerSk) },
    ];
    expect(await run(checker, [...js, ...extra])).toEqual([...want, null, null, 'hi']);
    expect(calls.flat().map((item) => item.id)).toEqual([...js.map((j) => j.event.id), fromPeer.id]);
    expect(checker.mode).toBe('native');
    expect(handed).toEqual([]);
  });

  it('sends batches whole, in calls within the host bound, and answers each in its order', async () => {
    const calls: SignatureItem[][] = [];
    const checker = new NativeChecker(host(calls), fallback([]));
    const { jobs: six, want: wantSix } = jobs(6);
    const repeat = (n: number) => ({
      jobs: Array.from({ length: n }, (_, i) => six[i % 6]!),
      want: Array.from({ length: n }, (_, i) => wantSix[i % 6]!),
    });
    const batches = [repeat(600), repeat(600), repeat(NATIVE_ITEMS_MAX + 300)];
    const answers = await Promise.all(batches.map((b) => run(checker, b.jobs)));
    expect(answers).toEqual(batches.map((b) => b.want));
    // Broken signatures are sent too (only the host can tell), so every job is an item.
    expect(calls.flat().length).toBe(600 + 600 + NATIVE_ITEMS_MAX + 300);
    expect(Math.max(...calls.map((c) => c.length))).toBeLessThanOrEqual(NATIVE_ITEMS_MAX);
  });

  it.each([
    ['refuses the call', () => Promise.reject(new Error('unknown command: verify_signatures'))],
    ['throws', () => {
      throw new Error('no bridge');
    }],
    ['never answers', () => new Promise(() => undefined)],
    ['answers one item short', (items: SignatureItem[]) => Promise.resolve(items.slice(1).map(() => true))],
    ['answers other than booleans', (items: SignatureItem[]) => Promise.resolve(items.map(() => 1))],
  ] as [string, VerifySignatures][])('a host that %s: its batches and all after go to the fallback', async (_, verify) => {
    let asked = 0;
    const handed: number[] = [];
    const checker = new NativeChecker(
      (items) => (asked++, verify(items)),
      fallback(handed),
      50,
    );
    const a = jobs(6);
    const b = jobs(5);
    expect(await Promise.all([run(checker, a.jobs), run(checker, b.jobs)])).toEqual([a.want, b.want]);
    expect(checker.mode).toBe('workers');
    expect(handed.sort()).toEqual([5, 6]);
    const before = asked;
    const c = jobs(4);
    expect(await run(checker, c.jobs)).toEqual(c.want);
    expect(asked).toBe(before);
    expect(handed).toContain(4);
  });
});
