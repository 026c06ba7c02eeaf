// The desktop window when the local agent command does not exist: the card view's test and the
// report box explain it in plain words, keep the shell's own words behind 详情, and the report box
// offers the relay's official agent (a stand-in model provider) right there. Then a friend's
// message with a web address: the link opens in the system browser (a stand-in desktop entry
// that records what it was asked to open), and the window stays on its page.
import { chmodSync, mkdirSync, readFileSync, existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { dmPeer, type DmPeer } from '../support/dm-peer';
import { ModelStandin } from '../support/model-standin';
import { startRelay, type RelayHandle } from '../support/relay';
import {
  freshDataHome,
  openHost,
  startDisplay,
  until,
  waitForWindow,
  xdotool,
  type Display,
  type HostSession,
} from './desktop';
import { startIdentity, WindowDriver, writeCard } from './window-driver';

const MISSING = 'pairloom-no-such-agent';
const EXPLANATION =
  `找不到 Agent 命令「${MISSING}」：这台电脑上还没有装它，或者它不在 PATH 里。先安装它（装好后在终端里能直接运行 ${MISSING}），` +
  '或在「名片 → 设置」里改成已经装好的命令（也可以写完整路径）。';
const RAW = `Agent 没有给出结果（exit status: 127）：zsh:1: command not found: ${MISSING}`;
const OFFICIAL_REPORT = {
  score: 64,
  label: '可以聊聊',
  summary: '方向有交集。',
  common: ['都做桌面'],
  mine: [],
  theirs: [],
  risks: [],
  icebreaker: '',
};
const LINK = 'https://docs.example.org/guide?x=1';

/** A desktop entry that is the default handler of web links, writing each address to a file. */
function standinBrowser(home: string): { config: string; opened: () => string[] } {
  const log = join(home, 'opened.txt');
  const script = join(home, 'standin-browser');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
  mkdirSync(join(home, 'applications'), { recursive: true });
  writeFileSync(
    join(home, 'applications', 'standin-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=Stand-in browser\n' +
      `Exec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  const config = join(home, 'config');
  mkdirSync(config, { recursive: true });
  writeFileSync(
    join(config, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=standin-browser.desktop\n' +
      'x-scheme-handler/https=standin-browser.desktop\n',
  );
  return {
    config,
    opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
  };
}

describe('a missing agent command and chat links in the desktop window', () => {
  let display: Display;
  let data: ReturnType<typeof freshDataHome>;
  let provider: ModelStandin;
  let relay: RelayHandle;
  let host: HostSession;
  let w: WindowDriver;
  let peer: DmPeer;
  let browser: ReturnType<typeof standinBrowser>;
  let me: string;

  beforeAll(async () => {
    display = await startDisplay();
    data = freshDataHome();
    browser = standinBrowser(data.path);
    provider = await ModelStandin.start();
    provider.mode = { kind: 'answer', text: JSON.stringify(OFFICIAL_REPORT) };
    relay = await startRelay({
      env: {
        PAIRLOOM_MODEL_BASE: provider.base,
        PAIRLOOM_MODEL: 'standin/desktop',
        PAIRLOOM_MODEL_KEY: 'sk-standin-missing-0123456789',
        PAIRLOOM_SECRET: 'desktop-test-secret-0123456789abcdef',
        PAIRLOOM_PER_USER: '5',
      },
    });
    peer = await dmPeer(relay.wsUrl);
    host = await openHost(display.name, data.path, ['--profile', 'missing', '--relay', relay.wsUrl], {
      XDG_CONFIG_HOME: browser.config,
    });
    w = new WindowDriver(host, display.name, await waitForWindow(display.name, 'Pairloom · missing'));
    await w.watchProblems();
    await startIdentity(w, '林晓');
    await w.waitFor('nav.rail .net .dot.online');
    await writeCard(w, '做 API 网关，想找做桌面应用的搭档。', 'Rust');
    me = await host.script<string>(`done(window.plm.pk);`);
  }, 120_000);

  /** Runs `look` with the window at a phone's width, then gives it its size back. */
  async function narrow(look: () => Promise<void>): Promise<void> {
    const id = await waitForWindow(display.name, 'Pairloom · missing');
    const wide = await host.script<number>(`done(innerWidth)`);
    await xdotool(display.name, 'windowsize', id, '390', '844');
    await until('the narrow layout', async () =>
      (await host.script<number>(`done(innerWidth)`)) <= 400 ? true : undefined,
    );
    try {
      await look();
    } finally {
      await xdotool(display.name, 'windowsize', id, String(wide), '820');
      await until('the wide layout', async () =>
        (await host.script<number>(`done(innerWidth)`)) > 400 ? true : undefined,
      );
    }
  }

  afterAll(async () => {
    peer?.close();
    await host?.close();
    data?.remove();
    await relay?.stop();
    await provider?.stop();
    await display?.stop();
  });

  test('the card view’s agent test explains the missing command', async () => {
    await w.fill('[data-k="agentCmd"]', MISSING);
    await w.button('测试');
    await w.waitFor('.err', { text: EXPLANATION, exact: true, timeoutMs: 30_000 });
    expect(await w.texts('details.agent-detail summary')).toEqual(['详情']);
    await w.click('details.agent-detail summary', { text: '详情' });
    await w.waitFor('details.agent-detail pre', { text: RAW, exact: true });
  }, 60_000);

  test('the report box explains it, keeps the raw words behind 详情, and offers the official model', async () => {
    await peer.send(me, { t: 'hello', name: 'Bo', intro: '做跨端桌面编辑器，想找后端搭档。', skills: ['GTK'] });
    await w.waitFor('nav.rail button .badge', { text: '1', exact: true });
    await w.rail('报告箱');
    await w.click('.side-list .item', { text: 'Bo' });
    await w.waitFor('.panel.report .err', { text: EXPLANATION, exact: true, timeoutMs: 30_000 });

    const panel = '.panel.report';
    expect(await w.texts(`${panel} .err`)).toEqual([EXPLANATION]);
    // The raw words are there, closed until asked for.
    const rawShown = () =>
      host.script<[boolean, boolean]>(`const d = document.querySelector('.panel.report details');
        done([d.open, d.querySelector('pre').checkVisibility()]);`);
    expect(await rawShown()).toEqual([false, false]);
    await w.waitFor(`${panel} button`, { text: '用官方模型生成报告', exact: true });
    expect(await w.texts(`${panel} p`)).not.toContain('Agent 没跑通。可以在「名片 → 设置」里检查由谁来写报告。');
    await w.click(`${panel} details summary`, { text: '详情' });
    await w.waitFor(`${panel} details pre`, { text: RAW, exact: true });
    expect(await rawShown()).toEqual([true, true]);
    await w.screenshot('report-missing-agent');
    await narrow(async () => {
      await w.waitFor(`${panel} button`, { text: '用官方模型生成报告', exact: true });
      await w.screenshot('report-missing-agent-narrow');
    });

    expect(provider.requests).toHaveLength(0);
    await w.button('用官方模型生成报告', panel);
    await w.waitFor(`${panel} span`, { text: '由官方模型生成', exact: true, timeoutMs: 30_000 });
    expect(await w.texts(`${panel} .score b`)).toEqual(['64']);
    expect(await w.texts(`${panel} .err`)).toEqual([]);
    expect(provider.requests).toHaveLength(1);
    expect(await w.problems()).toEqual([]);
  }, 120_000);

  test('a link in a friend’s message opens in the system browser, never in the window', async () => {
    await host.script(`window.plm.accept(arguments[0]).then(() => done());`, peer.pk);
    await peer.chat(me, `文档在这里：${LINK}。javascript:alert(1) 不是链接`);
    // Seen once in CI: the page stayed in the report box after the rail's click, and the report
    // box's list has an item named Bo too; the view is checked before the conversation is opened.
    await until('the messages view', async () => {
      await w.rail('消息');
      return (await w.find('nav.rail button[aria-current="page"]', { text: '消息' }))
        ? true
        : undefined;
    });
    await w.click('.side-list .item', { text: 'Bo' });
    await w.waitFor('.bubble a', { text: LINK, exact: true });
    expect(await w.texts('.bubble a')).toEqual([LINK]);
    expect(
      await host.script<string[]>(
        `const a = document.querySelector('.bubble a'); done([a.href, a.rel, a.target]);`,
      ),
    ).toEqual([LINK, 'noopener noreferrer', '_blank']);
    await w.screenshot('chat-link');
    await narrow(async () => {
      await w.waitFor('.bubble a', { text: LINK, exact: true });
      await w.screenshot('chat-link-narrow');
    });

    await w.click('.bubble a', { text: LINK, exact: true });
    await until('the browser asked to open the link', async () =>
      browser.opened().length > 0 ? true : undefined,
    );
    expect(browser.opened()).toEqual([LINK]);
    // The window is still on its own page, with the conversation open.
    expect(await host.script<string>(`done(location.href)`)).toBe('pairloom://app/app.html');
    await w.waitFor('.bubble a', { text: LINK, exact: true });
    // A page-made navigation to the web goes nowhere: no gesture, no browser.
    await host.script(`location.href = ${JSON.stringify(LINK + '#page')}; setTimeout(() => done(), 500);`);
    expect(await host.script<string>(`done(location.href)`)).toBe('pairloom://app/app.html');
    expect(browser.opened()).toEqual([LINK]);
    expect(await w.problems()).toEqual([]);
  }, 120_000);
});
