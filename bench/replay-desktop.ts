// The history replay in the desktop window: the real page in the host (PAIRLOOM_BIN) against the
// real relay, 4000 stored direct messages, on a new device (a profile holding only the key).
// Each round opens the window twice on the same display, relay and history: once with the
// host's native signature checks, once with the command left out (PAIRLOOM_NATIVE_CHECKS=0),
// so the same page checks in its workers. Run through bench/replay-desktop.mjs.
import { generateSecretKey } from 'nostr-tools/pure';
import { bytesToHex } from '@noble/hashes/utils.js';
import { freshDataHome, openHost, startDisplay } from '../tests/host/desktop';
import { startRelay } from '../tests/support/relay';
import { history, INCOMING, OWN, PEERS, seed, SEEDING_RELAY_ENV } from './replay-seed';

const ROUNDS = Number(process.env.PAIRLOOM_BENCH_ROUNDS ?? 2);

interface Cold {
  doneMs: number;
  applied: number;
  mode: string;
}

async function coldStart(display: string, relay: string, sk: string, native: boolean): Promise<Cold> {
  const data = freshDataHome();
  const host = await openHost(display, data.path, ['--relay', relay], native ? {} : { PAIRLOOM_NATIVE_CHECKS: '0' });
  try {
    // The first page made a profile of its own; the measured one is a new device with the key.
    await host.script(`localStorage.setItem('plm:cold', JSON.stringify({ sk: arguments[0], name: '测一测' })); done();`, sk);
    await host.navigate('pairloom://app/app.html?p=cold', 30_000);
    return await host.script<Cold>(`
      const limit = setTimeout(() => done({ doneMs: -1, applied: 0, mode: 'timeout' }), 120000);
      const poll = () => {
        const plm = window.plm;
        if (plm && plm.synced === true) {
          clearTimeout(limit);
          done({ doneMs: performance.now(), applied: plm.seen ? plm.seen.size : -1, mode: plm.checkMode });
        } else setTimeout(poll, 2);
      };
      poll();`);
  } finally {
    await host.close();
    data.remove();
  }
}

const relay = await startRelay({ env: SEEDING_RELAY_ENV });
const display = await startDisplay();
try {
  const meSk = generateSecretKey();
  await seed(relay.wsUrl, history(meSk, Array.from({ length: PEERS }, () => generateSecretKey())));
  const sk = bytesToHex(meSk);
  const ratios: number[] = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const native = await coldStart(display.name, relay.wsUrl, sk, true);
    const workers = await coldStart(display.name, relay.wsUrl, sk, false);
    for (const [name, f] of [['native checks', native], ['workers', workers]] as const) {
      console.log(
        `desktop window, cold, ${name} (round ${round}): done ${f.doneMs.toFixed(0)} ms, ` +
          `applied ${f.applied}, checks in ${f.mode}`,
      );
    }
    ratios.push(native.doneMs / workers.doneMs);
  }
  console.log(
    `desktop cold start of ${OWN + INCOMING} messages, native checks / workers, same round: ` +
      `${Math.min(...ratios).toFixed(2)} to ${Math.max(...ratios).toFixed(2)} (target <= 0.33)`,
  );
} finally {
  await display.stop();
  await relay.stop();
}
