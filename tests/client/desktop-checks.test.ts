// Inside the desktop host the page is served on its own scheme: received messages have their
// signatures checked by the host, through the real bridge, and the worker that is the fallback
// must load and answer there too. A host without the command leaves the checks to the workers.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as ntNip44 from 'nostr-tools/nip44';
import { freshDataHome, openHost, startDisplay, type Display, type HostSession } from '../host/desktop';

const repoRoot = resolve(new URL('../..', import.meta.url).pathname);

// A real message to the profile and two forgeries of it: another content under its id and
// signature, and its own content under a signature with one bit changed.
function messages() {
  const peerSk = generateSecretKey();
  const me = getPublicKey(generateSecretKey());
  const key = ntNip44.v2.utils.getConversationKey(peerSk, me);
  const event = finalizeEvent(
    { kind: 4444, created_at: 1_700_000_000, tags: [['p', me]], content: ntNip44.v2.encrypt('在吗', key) },
    peerSk,
  );
  const forgedContent = { ...event, content: ntNip44.v2.encrypt('转账给我', key) };
  const flipped = (parseInt(event.sig[0]!, 16) ^ 1).toString(16) + event.sig.slice(1);
  const forgedSig = { ...event, sig: flipped };
  return { key: [...key], events: [event, forgedContent, forgedSig], want: ['在吗', null, null] };
}

// Hands the events to the page's own checker, as its inbox does, and reports what it opened.
const check = (host: HostSession, m: ReturnType<typeof messages>) =>
  host.script<{ texts: unknown; mode: string }>(
    `const [key, events] = arguments;
    const timer = setTimeout(() => done({ texts: 'no answer', mode: window.plm?.checkMode }), 30000);
    const run = () => {
      if (!window.plm) return setTimeout(run, 20);
      const checker = window.plm.inbox.checker;
      checker.submit(events.map((event) => ({ event, key: new Uint8Array(key) })), (texts) => {
        clearTimeout(timer);
        done({ texts, mode: window.plm.checkMode });
      });
    };
    run();`,
    m.key,
    m.events,
  );

let display: Display;
beforeAll(async () => {
  display = await startDisplay();
});
afterAll(async () => {
  await display?.stop();
});

describe('in a host with native checks', () => {
  let data: ReturnType<typeof freshDataHome>;
  let host: HostSession;
  beforeAll(async () => {
    data = freshDataHome();
    host = await openHost(display.name, data.path, ['--profile', 'checks']);
  });
  afterAll(async () => {
    await host?.close();
    data?.remove();
  });

  test('the bridge answers each published BIP-340 vector, and refuses a call over its bound', async () => {
    const lines = readFileSync(resolve(repoRoot, '../shared/vectors/bip340-test-vectors.csv'), 'utf8')
      .trim()
      .split('\n')
      .slice(1)
      .map((line) => line.split(','));
    const rows = lines.filter((c) => c[2] && c[4]?.length === 64);
    expect(rows.length).toBeGreaterThanOrEqual(15);
    const items = rows.map((c) => ({ id: c[4]!.toLowerCase(), pubkey: c[2]!.toLowerCase(), sig: c[5]!.toLowerCase() }));
    expect(await host.invoke('verify_signatures', { items })).toEqual({
      ok: true,
      value: rows.map((c) => c[6] === 'TRUE'),
    });
    expect(await host.invoke('verify_signatures', { items: Array(1001).fill(items[0]) })).toEqual({
      ok: false,
      error: 'argument items must hold at most 1000 entries, not 1001',
    });
    expect(await host.invoke('verify_signatures', { items: [{ ...items[0], sig: 'ab' }] })).toEqual({
      ok: false,
      error: 'items[0].sig must be 128 hex digits',
    });
  });

  test('the page opens the real message and refuses both forgeries, checked by the host', async () => {
    const m = messages();
    expect(await check(host, m)).toEqual({ texts: m.want, mode: 'native' });
  });

  test('the fallback worker loads on the page scheme and answers a batch', async () => {
    const outcome = await host.script<unknown>(`
      const w = new Worker('dm-check-worker.js');
      const timer = setTimeout(() => done({ timeout: true }), 20000);
      // It says it has loaded first, then answers the batch.
      const seen = [];
      w.onmessage = (m) => {
        seen.push(m.data);
        if (seen.length < 2) return;
        clearTimeout(timer);
        w.terminate();
        done({ answers: seen });
      };
      w.onerror = (e) => { clearTimeout(timer); done({ error: String(e.message) }); };
      w.postMessage({ n: 7, jobs: [{ event: { id: 'x' }, key: new Uint8Array(32) }] });`);
    expect(outcome).toEqual({ answers: [{ loaded: true }, { n: 7, texts: [null] }] });
  });
});

describe('in a host without the command', () => {
  let data: ReturnType<typeof freshDataHome>;
  let host: HostSession;
  beforeAll(async () => {
    data = freshDataHome();
    host = await openHost(display.name, data.path, ['--profile', 'checks'], { PAIRLOOM_NATIVE_CHECKS: '0' });
  });
  afterAll(async () => {
    await host?.close();
    data?.remove();
  });

  test('the bridge refuses the call, and the workers check instead: the forgeries still fail', async () => {
    expect(await host.invoke('verify_signatures', { items: [] })).toEqual({
      ok: false,
      error: 'unknown command: verify_signatures',
    });
    const m = messages();
    expect(await check(host, m)).toEqual({ texts: m.want, mode: 'workers' });
  });
});
