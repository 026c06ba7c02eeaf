// The real desktop host under a private X server: its window title, the embedded page, the
// security policy, the bridge's launch options and refusals, storage across restarts, and the
// start without a display.
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { connect, createServer, type Socket } from 'node:net';
import { promisify } from 'node:util';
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
  type Display,
} from './desktop';

const run = promisify(execFile);
const repoRoot = resolve(new URL('../..', import.meta.url).pathname);
const policy =
  "default-src 'self'; connect-src 'self' https: http://localhost:* http://127.0.0.1:* ws: " +
  "wss:; img-src 'self' data:; style-src 'self'; script-src 'self'";

describe('desktop host window', () => {
  let display: Display;
  beforeAll(async () => {
    display = await startDisplay();
  });
  afterAll(async () => {
    await display?.stop();
  });

  test('with --profile and --relay: titled window on the embedded page under the policy', async () => {
    const data = freshDataHome();
    const relay = 'ws://127.0.0.1:1/relay';
    const host = await openHost(display.name, data.path, ['--profile', 'work', '--relay', relay]);
    try {
      await waitForWindow(display.name, 'Pairloom · work');

      const launch = await host.invoke('launch_args');
      expect(launch).toEqual({ ok: true, value: { profile: 'work', relay } });
      if (launch.ok) expect(Object.keys(launch.value as object)).toEqual(['profile', 'relay']);

      const page = await host.script<{ href: string; scripts: string[]; appJs: string }>(`
        fetch('app.js').then((r) => r.text()).then((appJs) => done({
          href: location.href,
          scripts: [...document.scripts].map((s) => s.src),
          appJs,
        }));`);
      expect(page.href).toBe('pairloom://app/app.html');
      expect(page.scripts).toEqual(['pairloom://app/app.js']);
      expect(page.appJs).toBe(readFileSync(join(repoRoot, 'build/site/app.js'), 'utf8'));
      // The client mounts its interface, so app.js ran.
      await host.script(`
        const check = () => document.getElementById('app')?.childElementCount
          ? done() : requestAnimationFrame(check);
        check();`);

      const headers = await host.script<Record<string, string | number | null>>(`
        Promise.all([fetch('app.html'), fetch('no-such-page.html')]).then(([page, missing]) => done({
          pageStatus: page.status,
          pagePolicy: page.headers.get('content-security-policy'),
          pageType: page.headers.get('content-type'),
          missingStatus: missing.status,
          missingPolicy: missing.headers.get('content-security-policy'),
        }));`);
      expect(headers).toEqual({
        pageStatus: 200,
        pagePolicy: policy,
        pageType: 'text/html; charset=utf-8',
        missingStatus: 404,
        missingPolicy: policy,
      });

      const inline = await host.script<{ ran: boolean; violated: string | null }>(`
        let violated = null;
        document.addEventListener('securitypolicyviolation', (e) => {
          violated = e.violatedDirective;
          done({ ran: window.inlineRan === true, violated });
        });
        const s = document.createElement('script');
        s.textContent = 'window.inlineRan = true';
        document.head.append(s);`);
      expect(inline).toEqual({ ran: false, violated: 'script-src-elem' });

      const shotDir = join(repoRoot, 'build/test-output');
      mkdirSync(shotDir, { recursive: true });
      const shot = join(shotDir, 'host-window.png');
      const env = { ...process.env, DISPLAY: display.name };
      // An empty or failed page is a few flat colours; the painted client has text and icons.
      // Painting reaches the X window a little after the page mounts, so wait for it.
      const colours = await until('the client to be painted', async () => {
        await run('import', ['-window', 'root', shot], { env });
        const { stdout } = await run('identify', ['-format', '%k', shot]);
        return Number(stdout) > 100 ? Number(stdout) : undefined;
      });
      expect(colours).toBeGreaterThan(100);
    } finally {
      await host.close();
      data.remove();
    }
  });

  test('with no options: plain title, null launch options, and the bridge refuses bad calls', async () => {
    const data = freshDataHome();
    const host = await openHost(display.name, data.path, []);
    try {
      await waitForWindow(display.name, 'Pairloom');
      expect(await visibleWindows(display.name, '^Pairloom ·')).toEqual([]);
      expect(await host.invoke('launch_args')).toEqual({
        ok: true,
        value: { profile: null, relay: null },
      });

      expect(await host.invoke('format_disk')).toEqual({
        ok: false,
        error: 'unknown command: format_disk',
      });
      expect(await host.invoke('scan_project', { path: 7 })).toEqual({
        ok: false,
        error: 'argument path must be a string',
      });
      expect(await host.invoke('agent_run', { cmd: 'echo x' })).toEqual({
        ok: false,
        error: 'missing argument: prompt',
      });
      // Arguments that JSON cannot carry reject at once instead of hanging.
      const cyclic = await host.script<string>(`
        const args = {};
        args.self = args;
        window.pairloom.invoke('launch_args', args).catch((e) => done(e.constructor.name));`);
      expect(cyclic).toBe('TypeError');

      // No other origin ever opens in or from the window. A refused load never finishes, so
      // the driver gives up after its page-load bound; a load inside the set goes through.
      const opened = await host.script<boolean>(`done(window.open('https://127.0.0.1:9/') === null);`);
      expect(opened).toBe(true);
      await expect(host.navigate('https://127.0.0.1:9/', 1500)).rejects.toThrow('"timeout"');
      expect(await host.script(`done(location.href)`)).toBe('pairloom://app/app.html');
      await host.navigate('pairloom://app/app.html?again', 20_000);
      expect(await host.script(`done(location.href)`)).toBe('pairloom://app/app.html?again');
    } finally {
      await host.close();
      data.remove();
    }
  });

  test('local storage survives a restart in the same data folder', async () => {
    const data = freshDataHome();
    try {
      const first = await openHost(display.name, data.path, ['--profile', 'keep']);
      try {
        await first.script(`localStorage.setItem('host-test', 'kept'); done();`);
      } finally {
        await first.close();
      }
      expect(existsSync(join(data.path, 'pairloom'))).toBe(true);

      const second = await openHost(display.name, data.path, ['--profile', 'keep']);
      try {
        expect(await second.script(`done(localStorage.getItem('host-test'));`)).toBe('kept');
      } finally {
        await second.close();
      }
    } finally {
      data.remove();
    }
  });

  test('an X server that hangs up on the first connection still gets the window', async () => {
    // A stand-in display that drops its first client unanswered, as Xvfb sometimes does when
    // several clients connect at once, and passes every later one through to the real server.
    const socketDir = '/tmp/.X11-unix';
    const number = [...Array(100).keys()]
      .map((n) => 400 + n)
      .find((n) => !existsSync(`${socketDir}/X${n}`) && !existsSync(`/tmp/.X${n}-lock`));
    if (number === undefined) throw new Error('no free display number');
    const real = `${socketDir}/X${display.name.slice(1)}`;
    let hungUp = 0;
    const sockets = new Set<Socket>();
    const standIn = createServer((client) => {
      sockets.add(client);
      if (hungUp === 0) {
        hungUp += 1;
        client.destroy();
        return;
      }
      const server = connect(real);
      sockets.add(server);
      client.on('error', () => server.destroy());
      server.on('error', () => client.destroy());
      client.pipe(server).pipe(client);
    });
    await new Promise<void>((done) => standIn.listen(`${socketDir}/X${number}`, done));
    const data = freshDataHome();
    const child = spawn(hostBinary(), ['--profile', 'work'], {
      env: hostEnv(`:${number}`, data.path),
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr!.on('data', (chunk: Buffer) => (stderr += chunk.toString()));
    try {
      await until('the window', async () => {
        if (child.exitCode !== null) throw new Error(`the host exited: ${stderr}`);
        return (await visibleWindows(display.name, '^Pairloom · work$'))[0];
      });
      expect(hungUp).toBe(1);
      expect(child.exitCode).toBeNull();
    } finally {
      const processes = child.pid ? descendants(child.pid) : [];
      child.kill('SIGTERM');
      await until('the host and its WebKit processes to end', async () =>
        child.exitCode === null && child.signalCode === null
          ? undefined
          : processes.some(running)
            ? undefined
            : true,
      );
      for (const socket of sockets) socket.destroy();
      await new Promise((done) => standIn.close(done));
      data.remove();
    }
  });

  test('without a display the host says so and exits with 101', async () => {
    const data = freshDataHome();
    try {
      const child = spawn(hostBinary(), ['--profile', 'work'], {
        env: hostEnv(null, data.path),
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      let stderr = '';
      child.stderr!.on('data', (chunk: Buffer) => (stderr += chunk.toString()));
      const status = await new Promise<number | null>((done) => child.once('exit', done));
      expect(status).toBe(101);
      expect(stderr).toContain('failed to start Pairloom');
    } finally {
      data.remove();
    }
  });
});
