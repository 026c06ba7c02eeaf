// The desktop window's notifications, end to end: the real host under a private X server with a
// private session bus, where a stand-in notification service records what the window sends and
// plays the user's click on one; the messages come from an independent peer through the relay.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { dmPeer, type DmPeer } from '../support/dm-peer';
import { startRelay, type RelayHandle } from '../support/relay';
import {
  freshDataHome,
  hostBinary,
  openHost,
  startDisplay,
  until,
  visibleWindows,
  waitForWindow,
  xdotool,
  type Display,
  type HostSession,
} from './desktop';

interface ImageHint {
  width: number;
  height: number;
  rowstride: number;
  alpha: boolean;
  bits: number;
  channels: number;
  sha256: string;
}

interface NotifyCall {
  id: number;
  replaces: number;
  app: string;
  icon: string;
  summary: string;
  body: string;
  actions: string[];
  hints: Record<string, string | ImageHint | true>;
}

interface Bus {
  address: string;
  stop(): Promise<void>;
}

interface NotificationService {
  calls: NotifyCall[];
  /** Ids the window asked the service to close. */
  closes: number[];
  click(id: number): void;
  stop(): Promise<void>;
}

function ended(child: ChildProcess): Promise<void> {
  return new Promise((done) => {
    if (child.exitCode !== null || child.signalCode !== null) done();
    else child.once('exit', () => done());
  });
}

/** A session bus of the test's own, on a socket in a temporary folder. */
async function startBus(dir: string): Promise<Bus> {
  const child = spawn(
    'dbus-daemon',
    ['--session', '--nofork', `--address=unix:path=${join(dir, 'bus')}`, '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const address = await new Promise<string>((done, fail) => {
    const timer = setTimeout(() => fail(new Error('dbus-daemon printed no address')), 20_000);
    createInterface({ input: child.stdout! }).once('line', (line) => {
      clearTimeout(timer);
      done(line.trim());
    });
    child.once('exit', (code) => fail(new Error(`dbus-daemon exited with ${code}`)));
  });
  return {
    address,
    async stop() {
      child.kill('SIGTERM');
      await ended(child);
    },
  };
}

async function startNotificationService(
  address: string,
  args: string[] = [],
): Promise<NotificationService> {
  const binary = join(dirname(hostBinary()), 'notification_standin');
  const child = spawn(binary, args, {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const calls: NotifyCall[] = [];
  const closes: number[] = [];
  const ready = new Promise<void>((done, fail) => {
    const timer = setTimeout(() => fail(new Error('the stand-in did not own its name')), 20_000);
    createInterface({ input: child.stdout! }).on('line', (line) => {
      const record = JSON.parse(line) as { ready?: true; notify?: NotifyCall; close?: number };
      if (record.ready) {
        clearTimeout(timer);
        done();
      }
      if (record.notify) calls.push(record.notify);
      if (record.close !== undefined) closes.push(record.close);
    });
    child.once('exit', (code) => fail(new Error(`the stand-in exited with ${code}`)));
  });
  await ready;
  return {
    calls,
    closes,
    click: (id) => child.stdin!.write(`click ${id}\n`),
    async stop() {
      child.stdin!.end();
      await ended(child);
    },
  };
}

const run = promisify(execFile);
const iconSvg = new URL('../../src/site/icon.svg', import.meta.url).pathname;

/** The site's icon rendered at 128 pixels into `file`, as the build renders the app's icons. */
async function renderIcon(file: string): Promise<void> {
  await run('rsvg-convert', ['--width=128', '--height=128', `--output=${file}`, iconSvg]);
}

/** SHA-256 of a PNG's pixels as 8-bit RGBA rows, the layout of the service's raw images. */
async function rgbaDigest(png: string): Promise<string> {
  const { stdout } = await run('convert', [png, '-depth', '8', 'rgba:-'], {
    encoding: 'buffer',
    maxBuffer: 1 << 24,
  });
  return createHash('sha256').update(stdout).digest('hex');
}

/** Waits in the page until `expr` is true; the driver's script time-out bounds the wait. */
function pageUntil(host: HostSession, expr: string): Promise<unknown> {
  return host.script(`
    const check = () => { if (${expr}) done(true); else setTimeout(check, 50); };
    check();`);
}

const PROFILE = 'notify';
const TITLE = `Pairloom · ${PROFILE}`;

describe('desktop notifications', () => {
  let display: Display;
  let relay: RelayHandle;
  let busDir: string;
  let bus: Bus;
  let service: NotificationService;
  let peer: DmPeer;
  let iconPixels: string;

  beforeAll(async () => {
    busDir = mkdtempSync(join(tmpdir(), 'pairloom-bus-'));
    [display, relay, bus] = await Promise.all([startDisplay(), startRelay(), startBus(busDir)]);
    service = await startNotificationService(bus.address);
    peer = await dmPeer(relay.wsUrl);
    await renderIcon(join(busDir, 'icon.png'));
    iconPixels = await rgbaDigest(join(busDir, 'icon.png'));
  });

  afterAll(async () => {
    peer?.close();
    await service?.stop();
    await bus?.stop();
    await relay?.stop();
    await display?.stop();
    if (busDir) rmSync(busDir, { recursive: true, force: true });
  });

  /** Takes the window off the screen, so that the page is not in front. */
  // The switch takes a real click: the permission request needs the user's gesture. A click the
  // driver reports as stale may still have landed, and one more would switch it off again, so
  // the switch is clicked only while it is seen off and idle, until notifications are on.
  async function switchOnNotifications(host: HostSession): Promise<void> {
    await until('notifications on', async () => {
      const state = await host.script<string>(`
        const box = document.querySelector('[data-k="notify"]');
        if (window.plm.state.notify === true && Notification.permission === 'granted') done('on');
        else done(box && !box.checked && !box.disabled ? 'off' : 'busy');`);
      if (state === 'on') return true;
      if (state === 'off') await host.click('[data-k="notify"]');
      return undefined;
    });
  }

  async function hide(host: HostSession): Promise<void> {
    const id = await waitForWindow(display.name, TITLE);
    await xdotool(display.name, 'windowunmap', id);
    await pageUntil(host, `document.visibilityState !== 'visible' || !document.hasFocus()`);
  }

  async function nextCall(after: number): Promise<NotifyCall> {
    return until('a notification', async () => service.calls[after]);
  }

  test('a message notifies through the service; a click opens its conversation', { timeout: 180_000 }, async () => {
    const data = freshDataHome();
    const env = { DBUS_SESSION_BUS_ADDRESS: bus.address };
    const args = ['--profile', PROFILE, '--relay', relay.wsUrl];
    let host = await openHost(display.name, data.path, args, env);
    try {
      // The window is up before its page has drawn the welcome.
      await pageUntil(host, `document.querySelector('[data-k="name"]') !== null`);
      await host.script(`
        const field = document.querySelector('[data-k="name"]');
        field.value = 'Dora';
        field.dispatchEvent(new Event('input'));
        [...document.querySelectorAll('button')].find((b) => b.textContent === '直接开始').click();
        done();`);
      await pageUntil(host, `window.plm?.status === 'online' && window.plm.synced === true`);
      const me = await host.script<string>(`done(window.plm.pk);`);

      // The host's own page set holds the permission; the switch alone decides.
      await host.script(`
        [...document.querySelectorAll('nav.rail button')].find((b) => b.textContent.includes('名片')).click();
        done();`);
      await switchOnNotifications(host);

      await hide(host);
      await peer.hello(me, 'Rae');
      const request = await nextCall(0);
      expect(request).toMatchObject({ summary: 'Rae', body: '发来好友申请', app: 'Pairloom' });
      expect(request.actions).toContain('default');
      // A run from the build tree, whose icon theme has no icon of ours: the icon's own pixels.
      expect(request.icon).toBe('');
      expect(request.hints['desktop-entry']).toBe('pairloom');
      expect(request.hints['image-data']).toEqual({
        width: 128,
        height: 128,
        rowstride: 512,
        alpha: true,
        bits: 8,
        channels: 4,
        sha256: iconPixels,
      });

      await host.script(`window.plm.accept(arguments[0]).then(() => done());`, peer.pk);
      await peer.chat(me, '只给你看的内容');
      const message = await nextCall(1);
      // Previews are off: the text stays out of the notification.
      expect(message).toMatchObject({ summary: 'Rae', body: '发来一条消息' });
      expect(JSON.stringify(service.calls)).not.toContain('只给你看的内容');

      service.click(message.id);
      await until('the window back on screen', async () =>
        (await visibleWindows(display.name, `^${TITLE}$`)).length > 0 ? true : undefined,
      );
      await pageUntil(
        host,
        `document.querySelector('nav.rail button[aria-current="page"]')?.textContent.includes('消息')
          && document.querySelector('.thread')
          && document.querySelector('main.main')?.textContent.includes('只给你看的内容')`,
      );
      // The page closes what was clicked, and so does the service.
      await until('the clicked notification closed', async () =>
        service.closes.includes(message.id) ? true : undefined,
      );

      // Installed: the icon theme has the icon, and the service is given its name.
      const themeDir = join(data.path, 'icons/hicolor/128x128/apps');
      mkdirSync(themeDir, { recursive: true });
      await renderIcon(join(themeDir, 'pairloom.png'));

      // After a restart the stored switch is enough: no prompt, no click.
      await host.close();
      host = await openHost(display.name, data.path, args, env);
      await waitForWindow(display.name, TITLE);
      await pageUntil(
        host,
        `Notification.permission === 'granted' && window.plm?.status === 'online' && window.plm.synced === true`,
      );
      const before = service.calls.length;
      await hide(host);
      // A burst of messages is one notification that updates: each one waits for the previous
      // one's call, so that every update reaches the service.
      const burst: NotifyCall[] = [];
      for (const text of ['第二条', '第三条', '第四条']) {
        await peer.chat(me, text);
        burst.push(await nextCall(before + burst.length));
      }
      const first = burst[0]!;
      expect(first).toMatchObject({ summary: 'Rae', body: '发来一条消息', icon: 'pairloom' });
      expect(first.hints['desktop-entry']).toBe('pairloom');
      expect(first.hints['image-data']).toBeUndefined();
      expect(first.replaces).toBe(0);
      for (const update of burst.slice(1)) {
        expect(update).toMatchObject({ id: first.id, replaces: first.id, body: '发来一条消息' });
      }
      expect(service.closes).not.toContain(first.id);
    } finally {
      await host.close();
      data.remove();
    }
  });

  test('without a service the window carries on; a service that comes later gets plain text', async () => {
    const lateDir = mkdtempSync(join(tmpdir(), 'pairloom-bus-'));
    const lateBus = await startBus(lateDir);
    const data = freshDataHome();
    let host: HostSession | undefined;
    let late: NotificationService | undefined;
    try {
      host = await openHost(display.name, data.path, ['--profile', 'late'], {
        DBUS_SESSION_BUS_ADDRESS: lateBus.address,
      });
      await host.script(`
        for (let i = 0; i < 3; i++) new Notification('Rae', { body: '发来一条消息', tag: 'm' });
        new Notification('Sam', { body: '发来好友申请' });
        done();`);
      const failure = 'desktop notifications are not shown';
      await until('the failure reported', async () =>
        host!.log().includes(failure) ? true : undefined,
      );
      expect(await host.invoke('launch_args')).toEqual({
        ok: true,
        value: { profile: 'late', relay: null },
      });

      // A service that reads bodies as markup: a message preview must stay text, never a link.
      late = await startNotificationService(lateBus.address, ['markup']);
      await host.script(`
        new Notification('Rae <b>', { body: '看 <a href="https://x.example">这里</a> & 那里', tag: 'm' });
        done();`);
      const shown = await until('a notification', async () => late!.calls[0]);
      expect(shown).toMatchObject({
        summary: 'Rae <b>',
        body: '看 &lt;a href=&quot;https://x.example&quot;&gt;这里&lt;/a&gt; &amp; 那里',
        replaces: 0,
      });
      expect(host.log().split(failure)).toHaveLength(2);
    } finally {
      await host?.close();
      data.remove();
      await late?.stop();
      await lateBus.stop();
      rmSync(lateDir, { recursive: true, force: true });
    }
  });
});
