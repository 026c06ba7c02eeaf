// Runs the real desktop host for a test: a private X server, a fresh data folder, and
// WebKitWebDriver driving the host's own window, so page scripts and bridge calls go through the
// real web view and the real bridge. Everything binds to loopback and is stopped by the test.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const repoRoot = resolve(new URL('../..', import.meta.url).pathname);
const startTimeoutMs = 20_000;

export function hostBinary(): string {
  return join(process.env.PAIRLOOM_BIN ?? join(repoRoot, 'build/test/bin'), 'pairloom');
}

export interface Display {
  name: string;
  stop(): Promise<void>;
}

function exited(child: ChildProcess): Promise<void> {
  return new Promise((done) => {
    if (child.exitCode !== null || child.signalCode !== null) done();
    else child.once('exit', () => done());
  });
}

/** An Xvfb server on the first free display number, which it reports on fd 3. */
export async function startDisplay(screen = '1280x1024x24'): Promise<Display> {
  const child = spawn(
    'Xvfb',
    ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', screen],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] },
  );
  const number = await new Promise<string>((done, fail) => {
    let text = '';
    const timer = setTimeout(() => fail(new Error('Xvfb did not report a display')), startTimeoutMs);
    child.stdio[3]!.on('data', (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        done(text.trim());
      }
    });
    child.once('exit', (code) => fail(new Error(`Xvfb exited with ${code}`)));
  });
  return {
    name: `:${number}`,
    async stop() {
      child.kill('SIGTERM');
      await exited(child);
    },
  };
}

/** The environment the host runs in: this display, a private data folder, quiet GTK. */
export function hostEnv(display: string | null, dataHome: string): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    XDG_DATA_HOME: dataHome,
    XDG_CACHE_HOME: join(dataHome, 'cache'),
    GSETTINGS_BACKEND: 'memory',
    NO_AT_BRIDGE: '1',
    // GTK and WebKit keep global allocations alive until exit.
    ASAN_OPTIONS: 'detect_leaks=0',
  };
  delete env.WAYLAND_DISPLAY;
  delete env.DISPLAY;
  delete env.PAIRLOOM_AUTOMATION;
  if (display) env.DISPLAY = display;
  return env;
}

export function freshDataHome(): { path: string; remove(): void } {
  const path = mkdtempSync(join(tmpdir(), 'pairloom-host-'));
  return { path, remove: () => rmSync(path, { recursive: true, force: true }) };
}

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const address = server.address();
  await new Promise<void>((done) => server.close(() => done()));
  if (!address || typeof address === 'string') throw new Error('no port');
  return address.port;
}

/** State letter and parent of a process, or nothing once it is gone. */
function processStat(pid: number): { state: string; ppid: number } | undefined {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { state: state!, ppid: Number(ppid) };
  } catch {
    return undefined;
  }
}

/** Every live process below `root`: the host and the WebKit processes it started. */
export function descendants(root: number): number[] {
  const children = new Map<number, number[]>();
  for (const name of readdirSync('/proc')) {
    const pid = Number(name);
    const stat = Number.isInteger(pid) ? processStat(pid) : undefined;
    if (stat) children.set(stat.ppid, [...(children.get(stat.ppid) ?? []), pid]);
  }
  const found: number[] = [];
  const walk = (pid: number) => {
    for (const child of children.get(pid) ?? []) {
      found.push(child);
      walk(child);
    }
  };
  walk(root);
  return found;
}

// A zombie has ended; in a container nobody may be left to reap it.
export const running = (pid: number) => {
  const stat = processStat(pid);
  return stat !== undefined && stat.state !== 'Z';
};

async function until<T>(what: string, probe: () => Promise<T | undefined>): Promise<T> {
  const deadline = Date.now() + startTimeoutMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((next) => setTimeout(next, 50));
  }
}

export type InvokeOutcome = { ok: true; value: unknown } | { ok: false; error: string };

export interface HostSession {
  /** Calls `window.pairloom.invoke(cmd, args)` in the page and reports how it settled. */
  invoke(cmd: string, args?: unknown): Promise<InvokeOutcome>;
  /** Runs an async script in the page; it ends by calling `done(value)`. */
  script<T>(body: string, ...args: unknown[]): Promise<T>;
  /**
   * Loads `url` into the window through the driver, waiting at most `timeoutMs` for the load:
   * a navigation that the host refuses never loads, so it ends with the driver's timeout.
   */
  navigate(url: string, timeoutMs: number): Promise<unknown>;
  /** Sends a WebDriver command of this session: `path` follows `/session/{id}`. */
  command(method: string, path: string, body?: unknown): Promise<unknown>;
  /**
   * Clicks the first element matching the CSS `selector` through the driver, which synthesises
   * real input events: the page sees a user's gesture, as permission requests require.
   */
  click(selector: string): Promise<void>;
  /** What the driver's stderr (with the host's own) said so far. */
  log(): string;
  close(): Promise<void>;
}

/**
 * Starts the host through WebKitWebDriver with `args` and waits until the page has loaded.
 * The driver adds its own `--automation` argument, which the host ignores like any other.
 * `extraEnv` goes to the driver and so to the host (a search path with stand-ins, a private
 * session bus).
 */
export async function openHost(
  display: string,
  dataHome: string,
  args: string[],
  extraEnv: NodeJS.ProcessEnv = {},
): Promise<HostSession> {
  const port = await freePort();
  const env = { ...hostEnv(display, dataHome), ...extraEnv, PAIRLOOM_AUTOMATION: '1' };
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  driver.stdout!.on('data', (chunk: Buffer) => (log += chunk.toString()));
  driver.stderr!.on('data', (chunk: Buffer) => (log += chunk.toString()));
  const base = `http://127.0.0.1:${port}`;

  async function request(method: string, path: string, body?: unknown): Promise<unknown> {
    const response = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = (await response.json()) as { value: unknown };
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(reply.value)}\n${log}`);
    return reply.value;
  }

  let sessionId: string | undefined;
  let processes: number[] = [];
  // Ending the session closes the window and so ends the host; the test then waits for the
  // host and its WebKit processes to be gone before its data folder is removed.
  const close = async () => {
    if (sessionId) await request('DELETE', `/session/${sessionId}`).catch(() => undefined);
    sessionId = undefined;
    await until('the host to exit', async () =>
      processes.some(running) ? undefined : true,
    ).catch(() => processes.filter(running).forEach((pid) => process.kill(pid, 'SIGKILL')));
    driver.kill('SIGTERM');
    await exited(driver);
  };

  try {
    await until('WebKitWebDriver', () =>
      request('GET', '/status').then(
        () => true,
        () => undefined,
      ),
    );
    const created = (await request('POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary: hostBinary(), args } },
      },
    })) as { sessionId: string };
    sessionId = created.sessionId;
    await request('POST', `/session/${sessionId}/timeouts`, { script: 50_000 });
  } catch (error) {
    await close();
    throw error;
  }

  const script = async <T>(body: string, ...args: unknown[]): Promise<T> =>
    (await request('POST', `/session/${sessionId}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];\n${body}`,
      args,
    })) as T;

  await script(`
    if (document.readyState === 'complete') done();
    else window.addEventListener('load', () => done());`);
  processes = descendants(driver.pid!);

  return {
    invoke: (cmd, args) =>
      script<InvokeOutcome>(
        `const [cmd, args] = arguments;
        window.pairloom.invoke(cmd, args ?? undefined).then(
          (value) => done({ ok: true, value }),
          (e) => done({ ok: false, error: e instanceof Error ? e.message : String(e) }));`,
        cmd,
        args ?? null,
      ),
    script,
    // The page rebuilds its whole tree on every render, so a found element may be gone by the
    // time it is clicked, or even while the driver makes its handle: then it is looked up again.
    click: (selector) =>
      until(`a click on ${selector}`, async () => {
        try {
          const found = (await request('POST', `/session/${sessionId}/element`, {
            using: 'css selector',
            value: selector,
          })) as Record<string, string>;
          const element = Object.values(found)[0];
          await request('POST', `/session/${sessionId}/element/${element}/click`, {});
          return true;
        } catch (error) {
          if (String(error).includes('stale element reference')) return undefined;
          throw error;
        }
      }).then(() => undefined),
    navigate: async (url, timeoutMs) => {
      await request('POST', `/session/${sessionId}/timeouts`, { pageLoad: timeoutMs });
      return request('POST', `/session/${sessionId}/url`, { url });
    },
    command: (method, path, body) => request(method, `/session/${sessionId}${path}`, body),
    log: () => log,
    close,
  };
}

/** Ids of the mapped windows whose title matches `pattern` (an xdotool regular expression). */
export async function visibleWindows(display: string, pattern: string): Promise<string[]> {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', pattern], {
      env: { ...process.env, DISPLAY: display },
    });
    return stdout.split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits with 1 when nothing matches
  }
}

export async function windowName(display: string, id: string): Promise<string> {
  return (await xdotool(display, 'getwindowname', id)).replace(/\n$/, '');
}

/** Waits until a mapped window has exactly `title`, and answers its id. */
export function waitForWindow(display: string, title: string): Promise<string> {
  const exact = `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
  return until(`a window titled ${title}`, async () => (await visibleWindows(display, exact))[0]);
}

/**
 * Runs xdotool on `display`. Xvfb now and then hangs up on a client that connects while others
 * do; such a run is tried again, any other failure is the caller's.
 */
export async function xdotool(display: string, ...args: string[]): Promise<string> {
  for (let attempt = 1; ; attempt++) {
    try {
      const { stdout } = await run('xdotool', args, { env: { ...process.env, DISPLAY: display } });
      return stdout;
    } catch (error) {
      const stderr = String((error as { stderr?: unknown }).stderr ?? '');
      if (attempt === 5 || !stderr.includes("Can't open display")) throw error;
    }
  }
}

export { until };
