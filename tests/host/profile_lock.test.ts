// One window per profile: every host shares one page store, so a second host of a profile that
// is already open must refuse to start, while hosts of other profiles run side by side and a
// profile whose host died is free again.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import {
  descendants,
  freshDataHome,
  hostBinary,
  hostEnv,
  openHost,
  running,
  startDisplay,
  until,
  visibleWindows,
  waitForWindow,
  xdotool,
  type Display,
} from './desktop';

interface PlainHost {
  child: ChildProcess;
  stderr(): string;
  status: Promise<number | null>;
}

/** The host started directly, without the driver, as a user's second launch would be. */
function startPlainHost(display: string, dataHome: string, args: string[]): PlainHost {
  const child = spawn(hostBinary(), args, {
    env: hostEnv(display, dataHome),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr!.on('data', (chunk: Buffer) => (stderr += chunk.toString()));
  const status = new Promise<number | null>((done) => child.once('exit', (code) => done(code)));
  return { child, stderr: () => stderr, status };
}

/** Ends `host` with `signal` and waits until it and its WebKit processes are gone. */
async function stopPlainHost(host: PlainHost, signal: NodeJS.Signals): Promise<void> {
  if (host.child.exitCode !== null || host.child.signalCode !== null) return;
  const processes = descendants(host.child.pid!);
  host.child.kill(signal);
  await host.status;
  await until('the WebKit processes to end', async () =>
    processes.some(running) ? undefined : true,
  );
}

describe('one desktop window per profile', () => {
  let display: Display;
  beforeAll(async () => {
    display = await startDisplay();
  });
  afterAll(async () => {
    await display?.stop();
  });

  test('a second host of an open profile is refused; another profile opens alongside', async () => {
    const data = freshDataHome();
    const first = await openHost(display.name, data.path, ['--profile', 'work']);
    let second: PlainHost | undefined;
    try {
      await waitForWindow(display.name, 'Pairloom · work');

      // "wo rk" files its state under the same name as "work".
      second = startPlainHost(display.name, data.path, ['--profile', 'wo rk']);
      const dialog = await waitForWindow(display.name, 'Pairloom');
      // The host waits for the user to read the message before it exits.
      expect(second.child.exitCode).toBeNull();
      await xdotool(display.name, 'windowfocus', '--sync', dialog);
      await xdotool(display.name, 'key', '--clearmodifiers', 'Return');
      expect(await second.status).toBe(101);
      expect(second.stderr()).toContain(
        'failed to start Pairloom: 档案 work 已经在另一个窗口里打开了',
      );
      expect(await visibleWindows(display.name, '^Pairloom · wo rk$')).toEqual([]);

      expect(await first.invoke('launch_args')).toEqual({
        ok: true,
        value: { profile: 'work', relay: null },
      });

      const other = await openHost(display.name, data.path, ['--profile', 'home']);
      try {
        await waitForWindow(display.name, 'Pairloom · home');
        expect(await other.invoke('launch_args')).toEqual({
          ok: true,
          value: { profile: 'home', relay: null },
        });
        expect(await first.script(`done(document.readyState)`)).toBe('complete');
      } finally {
        await other.close();
      }
    } finally {
      if (second) await stopPlainHost(second, 'SIGTERM');
      await first.close();
      data.remove();
    }
  });

  test('a lock that cannot be set up at all does not keep the profile closed', async () => {
    const data = freshDataHome();
    // The lock files' folder is taken by a plain file, so no lock file can be made.
    mkdirSync(join(data.path, 'pairloom'));
    writeFileSync(join(data.path, 'pairloom', 'profiles'), '');
    let host: PlainHost | undefined;
    try {
      host = startPlainHost(display.name, data.path, ['--profile', 'work']);
      await waitForWindow(display.name, 'Pairloom · work');
      expect(host.child.exitCode).toBeNull();
      await until('the note on stderr', async () =>
        host!.stderr().includes('running without the profile lock') ? true : undefined,
      );
      expect(host.stderr()).not.toContain('failed to start Pairloom');
    } finally {
      if (host) await stopPlainHost(host, 'SIGTERM');
      data.remove();
    }
  });

  test('a profile whose host was killed opens again', async () => {
    const data = freshDataHome();
    const started: PlainHost[] = [];
    try {
      const killed = startPlainHost(display.name, data.path, ['--profile', 'work']);
      started.push(killed);
      await waitForWindow(display.name, 'Pairloom · work');
      await stopPlainHost(killed, 'SIGKILL');
      await until('the killed window to go', async () =>
        (await visibleWindows(display.name, '^Pairloom · work$')).length ? undefined : true,
      );

      // Had the old hold survived, this host would show the refusal instead of its window.
      const again = startPlainHost(display.name, data.path, ['--profile', 'work']);
      started.push(again);
      await waitForWindow(display.name, 'Pairloom · work');
      expect(again.child.exitCode).toBeNull();
      expect(again.stderr()).not.toContain('failed to start Pairloom');
    } finally {
      for (const host of started) await stopPlainHost(host, 'SIGTERM');
      data.remove();
    }
  });
});
