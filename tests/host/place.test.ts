// The desktop window keeps its place while the page re-renders, as the browser does: the card
// view's scroll through a toast leaving, the focused control through the renders a click causes,
// and the new view's heading after a rail button.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { startRelay, type RelayHandle } from '../support/relay';
import {
  freshDataHome,
  openHost,
  startDisplay,
  until,
  waitForWindow,
  type Display,
  type HostSession,
} from './desktop';
import { startIdentity, WindowDriver, writeCard } from './window-driver';

const LONG_INTRO = '做分布式存储和数据库内核，'.repeat(30);

describe('the desktop window keeps its place', () => {
  let display: Display;
  let data: ReturnType<typeof freshDataHome>;
  let relay: RelayHandle;
  let host: HostSession;
  let w: WindowDriver;

  beforeAll(async () => {
    display = await startDisplay();
    data = freshDataHome();
    relay = await startRelay();
    host = await openHost(display.name, data.path, ['--profile', 'place', '--relay', relay.wsUrl]);
    w = new WindowDriver(host, display.name, await waitForWindow(display.name, 'Pairloom · place'));
    await w.watchProblems();
    await startIdentity(w, '定位');
    await w.waitFor('nav.rail .net .dot.online');
  }, 120_000);

  afterAll(async () => {
    await host?.close();
    data?.remove();
    await relay?.stop();
    await display?.stop();
  });

  const offset = () =>
    host.script<number>(`done(document.querySelector('.main .body')?.scrollTop ?? -1)`);
  const focused = () =>
    host.script<{ tag: string; text: string }>(
      `const e = document.activeElement; done({ tag: e.tagName, text: e.textContent.trim() })`,
    );
  const toastGone = () =>
    until('the toast to leave', async () =>
      (await host.script<boolean>(`done(document.querySelector('.toast') === null)`)) || undefined,
    );

  test('the card view keeps its scroll through a toast leaving', async () => {
    // A long intro makes the pane scroll at any window size.
    await writeCard(w, LONG_INTRO, 'Rust');
    // Scrolled as a person would: the page hears the scroll before the next render.
    const at = await host.script<number>(`
      const pane = document.querySelector('.main .body');
      const to = Math.min(400, pane.scrollHeight - pane.clientHeight);
      pane.addEventListener('scroll', () => done(document.querySelector('.main .body').scrollTop),
        { once: true });
      pane.scrollTop = to;`);
    expect(at).toBeGreaterThan(100);
    await w.toast('已保存。');
    await toastGone();
    expect(await offset()).toBe(at);
  }, 60_000);

  test('a clicked control keeps the focus through its toast, a rail button gives it to the heading', async () => {
    await w.button('复制 ID');
    await w.toast('ID 已复制。');
    expect(await focused()).toEqual({ tag: 'BUTTON', text: '复制 ID' });
    await toastGone();
    expect(await focused()).toEqual({ tag: 'BUTTON', text: '复制 ID' });

    await w.rail('项目');
    await until('the heading to take the focus', async () => {
      const now = await focused();
      return now.tag === 'H1' ? now : undefined;
    });
    expect(await w.problems()).toEqual([]);
  }, 60_000);
});
