// The page's start-up: desktop or browser, which profile, which relay, then the engine and the
// interface. Built as the page script app.js.
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, utf8ToBytes } from '@noble/hashes/utils.js';
import { mountUi } from '../ui/shell';
import {
  DeferredChecker,
  type DmChecker,
  NativeChecker,
  nextTask,
  WorkerChecker,
} from '../client/dm-checkers';
import { ClientEngine } from '../client/engine';
import { fromHex } from '../client/nostr';
import {
  createHistoryStore,
  createProfileStore,
  hasStoredHistory,
  historyKey,
  outboxKey,
  publicKeyKey,
  storageKey,
} from '../client/store';
import type { Invoke, LaunchArgs, ProfileStore, UiOptions, WebSocketCtor } from '../client/types';
import { EarlySocket } from './early-socket';

export const DESKTOP_ONLY = '这一步只有桌面版能做';
export const AGENT_DEFAULT = 'claude -p --tools ""';

/** What the desktop host injects into the page as `window.pairloom`. */
export interface Bridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
}

/** The parts of the page's address that start-up reads. */
export type PageAddress = Pick<
  Location,
  'protocol' | 'host' | 'origin' | 'pathname' | 'search' | 'hash'
>;

const PROFILE_MAX = 24;

/** The first non-empty of the launch profile and the "p" parameter, cut to [A-Za-z0-9_-]{1,24}. */
export function profileName(launchProfile?: string | null, queryP?: string | null): string {
  const chosen = launchProfile || queryP || 'default';
  const name = chosen.replace(/[^A-Za-z0-9_-]/g, '').slice(0, PROFILE_MAX);
  return name || 'default';
}

/** The percent-decoded "add=" value of a fragment; one that does not decode stays as it is. */
export function inviteFromHash(hash: string): string | undefined {
  const m = /[#&]add=([^&]*)/.exec(hash);
  if (!m || m[1] === '') return undefined;
  try {
    return decodeURIComponent(m[1]!);
  } catch {
    return m[1];
  }
}

/** The relay beside the page: same host, ws or wss after the page's own scheme. */
export function browserRelay(location: Pick<Location, 'protocol' | 'host'>): string {
  return (location.protocol === 'https:' ? 'wss' : 'ws') + '://' + location.host + '/relay';
}

/** The page's own address without query and fragment: what invite links start with. */
export function browserSite(location: Pick<Location, 'origin' | 'pathname'>): string {
  return location.origin + location.pathname;
}

function desktopOnly(): Promise<never> {
  return Promise.reject(new Error(DESKTOP_ONLY));
}

function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

async function launchArgs(invoke: Invoke): Promise<LaunchArgs> {
  try {
    let answer = await invoke('launch_args', {});
    if (typeof answer === 'string') answer = JSON.parse(answer);
    if (!answer || typeof answer !== 'object') return {};
    const { profile, relay } = answer as Record<string, unknown>;
    return { profile: text(profile), relay: text(relay) };
  } catch {
    return {};
  }
}

function storedRelay(stored: unknown): string | null {
  if (!stored || typeof stored !== 'object') return null;
  return text((stored as Record<string, unknown>).relay);
}

function storedSecret(stored: unknown): string | null {
  return stored && typeof stored === 'object' ? text((stored as Record<string, unknown>).sk) : null;
}

// The public key is kept beside a digest of the secret key it was derived from, so that a
// reload takes it without deriving it again, and a key changed meanwhile (imported, or created
// anew) finds the kept one is not its own.
function secretDigest(sk: string): string {
  return bytesToHex(sha256(utf8ToBytes('pairloom public key of ' + sk))).slice(0, 32);
}
const LOWER_HEX_64 = /^[0-9a-f]{64}$/;

/** The kept public key of `sk`, or undefined. */
export function keptKey(kept: ProfileStore, sk: string | null) {
  if (sk === null) return undefined;
  const record = kept.get();
  if (!record || typeof record !== 'object') return undefined;
  const { of, pk } = record as Record<string, unknown>;
  if (typeof pk !== 'string' || !LOWER_HEX_64.test(pk) || of !== secretDigest(sk)) return undefined;
  return { sk, pk };
}

/** The stored key's public half, derived by a worker; undefined when none could. */
async function derivedKey(sk: string | null, checker: DmChecker | undefined) {
  if (sk === null || !checker?.publicKey) return undefined;
  try {
    const pk = await checker.publicKey(fromHex(sk));
    return pk === undefined || pk === null ? undefined : { sk, pk };
  } catch {
    return undefined;
  }
}

/** Everything start-up reads from its surroundings; the page's own by default. */
export interface StartPage {
  bridge: Bridge | undefined;
  location: PageAddress;
  document: Document;
  storage?: Storage;
  global: Record<string, unknown>;
  /** Where received direct messages are checked; on the page itself when absent. */
  checker?: DmChecker;
  /** Opens the relay connection; with it the connection opens before the engine is built. */
  WS?: WebSocketCtor;
}

// The worker script beside the page script; the site's policy (script-src 'self') allows it.
const CHECK_WORKER = 'dm-check-worker.js';

/** Workers for the checks of received messages, one per core up to a few; none: undefined. */
function startWorkers(document: Document): DmChecker | undefined {
  const cores = globalThis.navigator?.hardwareConcurrency ?? 2;
  try {
    return WorkerChecker.start(new URL(CHECK_WORKER, document.baseURI), cores) ?? undefined;
  } catch {
    return undefined;
  }
}

/** Workers for the checks, started once there is much to check (see DeferredChecker). */
function deferredWorkers(document: Document): DeferredChecker {
  return new DeferredChecker(() => startWorkers(document));
}

/**
 * In the desktop host the signatures are checked natively. The workers are the fallback, as many
 * as the page would have, started only if the host fails with much left to check.
 */
function desktopChecker(bridge: Bridge, document: Document): DmChecker {
  return new NativeChecker(
    (items) => bridge.invoke('verify_signatures', { items }),
    deferredWorkers(document),
  );
}

function currentPage(): StartPage {
  const global = globalThis as unknown as Record<string, unknown>;
  const given = global.pairloom as Bridge | undefined;
  const bridge = given && typeof given.invoke === 'function' ? given : undefined;
  return {
    bridge,
    location: globalThis.location,
    document: globalThis.document,
    global,
    checker: bridge
      ? desktopChecker(bridge, globalThis.document)
      : deferredWorkers(globalThis.document),
    ...(typeof WebSocket === 'function' ? { WS: WebSocket as unknown as WebSocketCtor } : {}),
  };
}

/** Resolves in a task of its own, after whatever the page has waiting (a paint among them). */
function nextStep(): Promise<void> {
  return new Promise((resolve) => nextTask(resolve));
}

export async function startClient(page: StartPage = currentPage()): Promise<ClientEngine> {
  // The page itself signs only what its user sends, and its login when no worker is free (the
  // checks of received messages run in workers with tables of their own): a small table for
  // the generator is built in a few milliseconds at the first signature, where the default one
  // held the page's start for tens.
  secp256k1.Point.BASE.precompute(4);
  const { bridge, location, document } = page;
  const desktop = bridge !== undefined;
  const invoke: Invoke = desktop ? (cmd, args) => bridge.invoke(cmd, args ?? {}) : desktopOnly;
  const launch = desktop ? await launchArgs(invoke) : {};

  const profile = profileName(launch.profile, new URLSearchParams(location.search).get('p'));
  const store = createProfileStore(storageKey(profile), page.storage);
  const history = createHistoryStore(historyKey(profile), page.storage);
  // Without a stored history the whole of it is to be checked: the workers start at once. With
  // one, a reload has little to check, and workers starting would compete with its first view.
  if (!hasStoredHistory(historyKey(profile), page.storage)) page.checker?.begin?.();
  const relayDefault = desktop ? __RELAY_DEFAULT__ : browserRelay(location);
  // A launch relay serves this run only; nothing writes it into the state.
  const stored = store.get();
  const relay = launch.relay || storedRelay(stored) || relayDefault;
  const sk = storedSecret(stored);
  // With a key the connection opens first: its handshake and the relay's login challenge
  // overlap reading the stored history and building the engine.
  const early = sk !== null && page.WS ? EarlySocket.open(page.WS, relay) : undefined;
  performance.mark('plm:start');
  // Start-up runs as a few tasks, none of them long: the page's script, the engine (with the
  // stored history), the connection, the first render. The public key, the longest piece of
  // it on a cold script, is the one kept from the last start, or comes from a worker.
  const keyStore = createProfileStore(publicKeyKey(profile), page.storage);
  const kept = keptKey(keyStore, sk);
  const derived = kept ?? (await derivedKey(sk, page.checker));
  await nextStep();
  const engine = new ClientEngine({
    store,
    relay,
    history,
    outbox: createProfileStore(outboxKey(profile), page.storage),
    ...(page.checker ? { checker: page.checker } : {}),
    ...(derived ? { derived } : {}),
    ...(early && page.WS ? { WS: early.handingOut(page.WS) } : {}),
  });
  performance.mark('plm:engine');
  if (engine.ready && !kept) keyStore.set({ of: secretDigest(engine.state.sk!), pk: engine.pk });

  const options: UiOptions = {
    desktop,
    invoke,
    profile,
    relayDefault,
    site: desktop ? __WEB_APP__ : browserSite(location),
    agentDefault: AGENT_DEFAULT,
  };
  const add = inviteFromHash(location.hash);
  if (add !== undefined) options.add = add;

  if (profile !== 'default') document.title = `Pairloom · ${profile}`;
  const root = document.getElementById('app');
  if (!root) throw new Error('the page has no element with id "app"');
  // Connecting first: the relay's handshake and login overlap the first render.
  if (!early) await nextStep();
  // A key without an intro may have its card on the relay from another device.
  engine.restoreCardWhenOnline();
  engine.connect();
  early?.release();
  page.global.plm = engine;
  // The stored history is drawn at once; its reconciliation with the relay finishes behind it.
  await nextStep();
  mountUi(root, engine, options);
  performance.mark('plm:ui');
  return engine;
}

// Start only on the app page itself, so that tests and other pages can import this module freely;
// in a task after the script's own, so that evaluating the script is a task of its own.
if (typeof document !== 'undefined' && document.getElementById('app')) {
  nextTask(() => void startClient());
}
