// The dedicated worker that checks received direct messages off the page's thread. Built as
// dm-check-worker.js beside the page script; it answers each batch in order of arrival.
import { answerRequest } from './dm-checkers';
import { EventVerifier } from './key-check';

interface WorkerScope {
  onmessage: ((m: MessageEvent) => void) | null;
  postMessage(message: unknown): void;
}

const scope = globalThis as unknown as WorkerScope;
// A worker has time for wide tables: they pay for themselves within one replay.
const verifier = new EventVerifier({ wide: true });

scope.onmessage = (m) => {
  const answer = answerRequest(verifier, m.data);
  if (answer) scope.postMessage(answer);
};
