// The host's command line and its first start on a small screen: --help and --version print and
// end without a window, even with a display at hand; the window opens within the screen's work
// area, and with no relay given the welcome page asks for one.
import { spawn } from 'node:child_process';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import {
  freshDataHome,
  hostBinary,
  hostEnv,
  openHost,
  startDisplay,
  visibleWindows,
  waitForWindow,
  xdotool,
  type Display,
} from './desktop';
import { WindowDriver } from './window-driver';

/** Runs the host to its end, or kills it after `limitMs`: a window that opened keeps it running. */
function runHost(args: string[], env: NodeJS.ProcessEnv, limitMs = 20_000) {
  return new Promise<{ status: number | null; stdout: string; stderr: string }>((done) => {
    const child = spawn(hostBinary(), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout!.on('data', (chunk: Buffer) => (stdout += chunk.toString()));
    child.stderr!.on('data', (chunk: Buffer) => (stderr += chunk.toString()));
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.once('exit', (status) => {
      clearTimeout(timer);
      done({ status, stdout, stderr });
    });
  });
}

describe('desktop host command line', () => {
  let display: Display;
  let data: ReturnType<typeof freshDataHome>;
  beforeAll(async () => {
    // Smaller than the window's usual 1280×820.
    display = await startDisplay('1024x700x24');
    data = freshDataHome();
  });
  afterAll(async () => {
    data?.remove();
    await display?.stop();
  });

  test.each([
    [['--help'], /^Usage: pairloom \[--profile NAME\] \[--relay URL\]\n/],
    [['-h'], /^Usage: pairloom /],
    [['--profile', 'work', '--version'], /^pairloom \d+\.\d+\.\d+\n$/],
  ])('%j prints and exits 0 without a window', async (args, output) => {
    const result = await runHost(args, hostEnv(display.name, data.path));
    expect(result.status).toBe(0);
    expect(result.stdout).toMatch(output);
    expect(result.stderr).toBe('');
    expect(await visibleWindows(display.name, '^Pairloom')).toEqual([]);
  });

  test('the usage names every option', async () => {
    const { stdout } = await runHost(['--help'], hostEnv(display.name, data.path));
    for (const option of ['--profile NAME', '--relay URL', '-h, --help', '--version']) {
      expect(stdout).toContain(option);
    }
  });

  test('the window opens within a screen smaller than its usual size', async () => {
    const host = await openHost(display.name, data.path, ['--profile', 'small']);
    try {
      const id = await waitForWindow(display.name, 'Pairloom · small');
      const geometry = await xdotool(display.name, 'getwindowgeometry', '--shell', id);
      const value = (name: string) => Number(new RegExp(`^${name}=(\\d+)$`, 'm').exec(geometry)![1]);
      expect(value('WIDTH')).toBeLessThanOrEqual(1024);
      expect(value('HEIGHT')).toBeLessThanOrEqual(700);
      // Still as large as the screen allows, less the room for the window manager's frame.
      expect(value('WIDTH')).toBeGreaterThanOrEqual(1024 - 64);
      expect(value('HEIGHT')).toBeGreaterThanOrEqual(700 - 64);
      const inner = await host.script<[number, number]>(`done([innerWidth, innerHeight]);`);
      expect(inner[1]).toBeLessThanOrEqual(700);

      // This build's default relay is the placeholder and none was given: the welcome page asks.
      const w = new WindowDriver(host, display.name, id);
      await w.waitFor('.start .panel h2', { text: '先填中继地址', exact: true });
      await w.screenshot('welcome-relay');
      await w.fill('[data-k="name"]', 'Ada');
      await w.button('直接开始');
      await w.waitFor('.err', { text: '先填中继地址。', exact: true });
      await w.fill('[data-k="welcome.relay"]', 'ws://127.0.0.1:1/relay');
      await w.button('直接开始');
      await w.waitFor('nav.rail button[aria-current="page"]', { text: '名片' });
      expect(
        await host.script<[string, string]>(`done([window.plm.relayUrl, window.plm.state.relay]);`),
      ).toEqual(['ws://127.0.0.1:1/relay', 'ws://127.0.0.1:1/relay']);
    } finally {
      await host.close();
    }
  });
});
