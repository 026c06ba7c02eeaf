// The dedicated worker that checks received direct messages off the page's thread. Built as
// dm-check-worker.js beside the page script; it answers each batch in order of arrival.
import { answerRequest, answerSign } from './dm-checkers';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { EventVerifier } from './key-check';

interface WorkerScope {
  onmessage: ((m: MessageEvent) => void) | null;
  postMessage(message: unknown): void;
}

const scope = globalThis as unknown as WorkerScope;
// A worker has time for wide tables: they pay for themselves within one replay.
const verifier = new EventVerifier({ wide: true });

scope.onmessage = (m) => {
  // The page's login is signed here too, when this worker is free: off the page's thread.
  const answer = answerSign(m.data) ?? answerRequest(verifier, m.data);
  if (answer) scope.postMessage(answer);
};

// The generator's table, built while the page still loads rather than when the login's
// signature or the first check waits for it.
secp256k1.Point.BASE.multiply(1n);
