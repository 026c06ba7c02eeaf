// The dedicated worker that checks received direct messages off the page's thread. Built as
// dm-check-worker.js beside the page script; it answers each batch in order of arrival.
import { answerKey, answerRequest, keyDeriver, LOADED } from './dm-checkers';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { EventVerifier } from './key-check';

interface WorkerScope {
  onmessage: ((m: MessageEvent) => void) | null;
  postMessage(message: unknown): void;
}

const scope = globalThis as unknown as WorkerScope;
// A worker has time for wide tables: they pay for themselves within one replay.
const verifier = new EventVerifier({ wide: true });

// The conversation keys of the profile's secret key, once the page has sent it.
let keyOf: ((peer: string) => Uint8Array) | undefined;

scope.onmessage = (m) => {
  const secret = (m.data as { secret?: unknown } | null)?.secret;
  if (secret !== undefined) {
    keyOf = secret instanceof Uint8Array && secret.length === 32 ? keyDeriver(secret) : undefined;
    return;
  }
  // The page's key is derived and its login signed here too, when this worker is free: off
  // the page's thread.
  const answer = answerKey(m.data) ?? answerRequest(verifier, m.data, keyOf);
  if (answer) scope.postMessage(answer);
};

// The library's own table of the generator serves only the first checks of each key and the
// page's login: a narrow one, built while the page still loads rather than when those wait.
secp256k1.Point.BASE.precompute(4);
secp256k1.Point.BASE.multiply(1n);
scope.postMessage(LOADED);
