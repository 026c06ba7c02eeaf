// The dedicated worker that checks received direct messages off the page's thread. Built as
// dm-check-worker.js beside the page script; it answers each batch in order of arrival.
import { type CheckJob, openDm } from './dm-check';
import type { WorkerAnswer, WorkerRequest } from './dm-checkers';
import { EventVerifier } from './key-check';

interface WorkerScope {
  onmessage: ((m: MessageEvent) => void) | null;
  postMessage(message: unknown): void;
}

const scope = globalThis as unknown as WorkerScope;
// A worker has time for wide tables: they pay for themselves within one replay.
const verifier = new EventVerifier({ wide: true });

function isJob(job: unknown): job is CheckJob {
  return !!job && typeof job === 'object' && (job as CheckJob).key instanceof Uint8Array;
}

scope.onmessage = (m) => {
  const { n, jobs } = (m.data ?? {}) as Partial<WorkerRequest>;
  if (typeof n !== 'number' || !Array.isArray(jobs)) return;
  const texts = jobs.map((job) => (isJob(job) ? openDm(verifier, job) : null));
  scope.postMessage({ n, texts } satisfies WorkerAnswer);
};
