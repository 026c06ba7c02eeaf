// The cryptographic half of receiving a direct message, the same in the page and in a worker:
// the id and the signature first, then the content under the conversation key.
import type { EventVerifier } from './key-check';
import { decrypt } from './nip44';
import type { NostrEvent } from './types';

/**
 * One received event and the conversation key of its peer, or the peer alone for a checker
 * that derives the keys itself.
 */
export interface CheckJob {
  event: NostrEvent;
  key?: Uint8Array;
  peer?: string;
  /** The event's JSON text as received, which parses to `event`: what a worker is sent. */
  raw?: string;
}

/**
 * The decrypted text, or null when the id, the signature or the content fails. Decrypting alone
 * proves nothing about the sender: both ends hold the conversation key, so a content whose MAC
 * passes may be the profile's own, re-labelled. Only the signature names the author.
 */
export function openDm(verifier: EventVerifier, { event, key }: CheckJob): string | null {
  if (!key || !verifier.verify(event)) return null;
  try {
    return decrypt(event.content, key);
  } catch {
    return null;
  }
}

/** `openDm` for a batch: the signature checks share their last step. One answer per job. */
export function openDms(verifier: EventVerifier, jobs: CheckJob[]): (string | null)[] {
  const verified = verifier.verifyAll(jobs.map((job) => job.event));
  return jobs.map(({ event, key }, i) => {
    if (!verified[i] || !key) return null;
    try {
      return decrypt(event.content, key);
    } catch {
      return null;
    }
  });
}
