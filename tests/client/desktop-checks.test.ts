// Inside the desktop host the page is served on its own scheme: the worker that checks received
// messages must load and answer there too, or the page falls back to checking on its thread.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { freshDataHome, openHost, startDisplay, type Display, type HostSession } from '../host/desktop';

let display: Display;
let data: ReturnType<typeof freshDataHome>;
let host: HostSession;
beforeAll(async () => {
  display = await startDisplay();
  data = freshDataHome();
  host = await openHost(display.name, data.path, ['--profile', 'checks']);
});
afterAll(async () => {
  await host?.close();
  data?.remove();
  await display?.stop();
});

test('the page starts its check workers, and one answers a batch', async () => {
  const outcome = await host.script<unknown>(`
    const w = new Worker('dm-check-worker.js');
    const timer = setTimeout(() => done({ timeout: true }), 20000);
    w.onmessage = (m) => { clearTimeout(timer); w.terminate(); done({ answer: m.data, mode: window.plm.checkMode }); };
    w.onerror = (e) => { clearTimeout(timer); done({ error: String(e.message) }); };
    w.postMessage({ n: 7, jobs: [{ event: { id: 'x' }, key: new Uint8Array(32) }] });`);
  expect(outcome).toEqual({ answer: { n: 7, texts: [null] }, mode: 'workers' });
});
