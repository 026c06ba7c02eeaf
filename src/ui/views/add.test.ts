// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { Relationship } from '../../client/types';
import { fakeEngine, ME, npubOf, uiOptions, type FakeEngine } from '../fake-engine';
import { mountUi, type MountedUi } from '../shell';
import { qrSvg } from '../qr';
import { demoStage, inviteLink } from './add';

const PEER = '7e'.repeat(32);
const SITE = 'https://pairloom.example/app';
const NOT_RECOGNISED = '没认出这个 ID。请粘贴对方的名片链接，或以 npub1 开头的 ID。';
const SENT = '申请已发出，对方同意后你们就是好友。匹配报告在「报告箱」里。';
const CARD = { pk: PEER, at: 1, name: 'Bo', intro: 'hi', skills: ['go'] };

let root: HTMLElement;
let engine: FakeEngine;
let page: MountedUi;

function mount(relation: Relationship = 'none', add?: string) {
  engine = fakeEngine(relation === 'none' ? {} : { [PEER]: { rel: relation } });
  engine.fetchCard.mockResolvedValue(CARD);
  root = document.createElement('div');
  document.body.replaceChildren(root);
  page = mountUi(root, engine, uiOptions(add === undefined ? {} : { add }));
  if (add === undefined) {
    page.navigate('add');
    vi.advanceTimersByTime(16);
  }
}

const field = () => root.querySelector<HTMLInputElement>('[data-k="add"]')!;
const sendButton = () => root.querySelector<HTMLButtonElement>('.mine .btn.primary')!;
const errText = () => root.querySelector('.mine .err')?.textContent ?? null;

async function request(text: string) {
  field().value = text;
  field().dispatchEvent(new Event('input'));
  sendButton().click();
  await vi.advanceTimersByTimeAsync(16);
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  page.unmount();
  vi.useRealTimers();
});

describe('addFriend', () => {
  const npub = npubOf(PEER);
  test.each([
    ['an invite link', `${SITE}#add=${npub}`, 'none', 'sent'],
    ['a bare npub', npub, 'none', 'sent'],
    ['an npub inside a sentence', `你好，我的 ID 是${npub}，加我吧`, 'none', 'sent'],
    ['a lower-case hex key', ` ${PEER}\n`, 'none', 'sent'],
    ['an upper-case hex key', PEER.toUpperCase(), 'none', NOT_RECOGNISED],
    ['a hex key glued to more hex', `${PEER}0`, 'none', NOT_RECOGNISED],
    ['nothing like an ID', 'hello', 'none', NOT_RECOGNISED],
    ['one\'s own link', `${SITE}#add=${npubOf(ME)}`, 'none', '这是你自己的 ID。'],
    ['a friend', npub, 'friend', 'messages'],
    ['someone who asked already', npub, 'incoming', 'inbox'],
    ['someone who asked and was ignored', npub, 'ignored', 'inbox'],
    ['someone asked before', npub, 'outgoing', 'sent'],
  ] as const)('%s', async (_case, text, relation, outcome) => {
    mount(relation);
    await request(text);
    if (outcome === 'sent') {
      expect(engine.fetchCard).toHaveBeenCalledWith(PEER);
      expect(engine.note).toHaveBeenCalledWith(PEER, CARD);
      expect(engine.hello).toHaveBeenCalledWith(PEER);
      expect(engine.note.mock.invocationCallOrder[0]).toBeLessThan(
        engine.hello.mock.invocationCallOrder[0]!,
      );
      expect([page.ui.view, page.ui.inbox, page.ui.detail, page.ui.drafts.add]).toEqual(['inbox', PEER, true, '']);
      expect(root.querySelector('.toast')!.textContent).toBe(SENT);
      return;
    }
    expect(engine.hello).not.toHaveBeenCalled();
    expect(page.ui.drafts.add).toBe(text);
    if (outcome === 'messages' || outcome === 'inbox') {
      expect(engine.fetchCard).not.toHaveBeenCalled();
      expect(page.ui.view).toBe(outcome);
      expect(outcome === 'messages' ? page.ui.peer : page.ui.inbox).toBe(PEER);
      expect(page.ui.detail).toBe(true);
    } else {
      expect(page.ui.view).toBe('add');
      expect(errText()).toBe(outcome);
      expect(field().value).toBe(text);
    }
  });

  test('a failed card fetch is no failure: the request goes out without a card', async () => {
    mount();
    engine.fetchCard.mockRejectedValue(new Error('中继连不上，稍后再试'));
    await request(npubOf(PEER));
    expect(engine.note).not.toHaveBeenCalled();
    expect(engine.hello).toHaveBeenCalledWith(PEER);
    expect(page.ui.view).toBe('inbox');
  });

  test('a failed request shows the engine message and keeps the text and the view', async () => {
    mount();
    engine.hello.mockRejectedValue(new Error('中继没有回应'));
    await request(npubOf(PEER));
    expect(errText()).toBe('中继没有回应');
    expect([page.ui.view, field().value]).toEqual(['add', npubOf(PEER)]);
    expect(root.querySelector('.toast')).toBeNull();
  });

  test('two quick clicks send once; the button shows the task meanwhile', async () => {
    mount();
    let finish!: () => void;
    engine.hello.mockImplementation(() => new Promise<void>((resolve) => (finish = resolve)));
    field().value = npubOf(PEER);
    field().dispatchEvent(new Event('input'));
    const button = sendButton();
    button.click();
    button.click();
    await vi.advanceTimersByTimeAsync(16);
    expect([sendButton().textContent, sendButton().disabled]).toEqual(['发送中…', true]);
    finish();
    await vi.advanceTimersByTimeAsync(16);
    expect(engine.hello).toHaveBeenCalledTimes(1);
    expect(page.ui.view).toBe('inbox');
  });
});

describe('add view', () => {
  test('a page opened with an invite starts here with the field filled', () => {
    mount('none', 'npub1xyz');
    expect(page.ui.view).toBe('add');
    expect(field().value).toBe('npub1xyz');
    expect(field().getAttribute('autocapitalize')).toBe('off');
  });

  test('own section: QR of the invite link, name line, copy with toast', async () => {
    mount();
    const link = `${SITE}#add=${npubOf(ME)}`;
    expect(inviteLink(SITE, npubOf(ME))).toBe(link);
    const qr = root.querySelector('.mine > .qr')!;
    expect([qr.getAttribute('role'), qr.getAttribute('aria-label')]).toEqual(['img', '我的名片二维码']);
    expect(qr.firstElementChild!.outerHTML).toBe(qrSvg(link).outerHTML);
    expect(root.querySelector('.mine b')!.textContent).toBe('Ada 的名片码');

    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    try {
      [...root.querySelectorAll<HTMLButtonElement>('.mine button')][0]!.click();
      await vi.advanceTimersByTimeAsync(16);
      expect(writeText).toHaveBeenCalledWith(link);
      expect(root.querySelector('.toast')!.textContent).toBe('链接已复制。');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  test('without a name the QR caption says 我', () => {
    mount();
    engine.state.name = '';
    engine.onChange();
    vi.advanceTimersByTime(16);
    expect(root.querySelector('.mine b')!.textContent).toBe('我 的名片码');
  });

  test('dark side pane: tabs, the request count, and where they lead', () => {
    mount('incoming');
    const tabs = [...root.querySelectorAll<HTMLButtonElement>('aside.side.dark > button')];
    expect(tabs.map((t) => [t.textContent, t.getAttribute('aria-pressed')])).toEqual([
      ['名片码 / 输入对方 ID', 'true'],
      ['去广场找人', 'false'],
      ['收到的申请 1', 'false'],
    ]);
    expect(tabs[2]!.querySelector('.badge')!.textContent).toBe('1');
    tabs[1]!.click();
    expect(page.ui.view).toBe('plaza');
    mount();
    expect(root.querySelector('aside.side.dark .badge')).toBeNull();
  });

  // The line on who reads the cards is a privacy statement: it must match the source in force.
  test.each([
    [true, undefined, '每个人的 Agent 只在自己的电脑上读这两份名片'],
    [true, 'official', '两份名片会经我们的服务器发给模型供应商'],
    [false, 'official', '两份名片会经我们的服务器发给模型供应商'],
    [false, undefined, '网页版不会自动写报告'],
  ] as const)('desktop=%s with source %s says %s', (desktop, source, phrase) => {
    engine = fakeEngine();
    if (source) engine.state.agentSource = source;
    root = document.createElement('div');
    document.body.replaceChildren(root);
    page = mountUi(root, engine, uiOptions({ desktop }));
    page.navigate('add');
    vi.advanceTimersByTime(16);
    const lines = [...root.querySelectorAll('.how li')].map((li) => li.textContent ?? '');
    expect(lines.filter((line) => line.includes(phrase))).toHaveLength(1);
    if (source === 'official' || !desktop) {
      expect(lines.join('')).not.toContain('只在自己的电脑上');
    }
  });

  test('the demo stage holds its children in order, hidden from assistive technology', () => {
    const stage = demoStage('white');
    expect([stage.className, stage.getAttribute('aria-hidden')]).toEqual(['stage white', 'true']);
    expect(demoStage().className).toBe('stage');
    expect([...stage.children].map((c) => [c.className, c.textContent])).toEqual([
      ['lab l', '我的 Agent'],
      ['lab r', '对方的 Agent'],
      ['say me s1', '我这边在做 API 网关，想找前端搭档。'],
      ['say s2', '对方做桌面应用和界面，在找后端方向的人。'],
      ['say me s3', '方向互补。建议两位认识一下。'],
      ['ring', ''],
      ['phone pa', '我我'],
      ['phone pb', 'TA对方'],
      ['result', '匹配 86你做后端和计费，对方做界面和跨端都在做 AI 应用，都是独立开发者'],
      ['cap c1', '两个人见面'],
      ['cap c2', '扫码，或互发名片链接'],
      ['cap c3', '双方的 Agent 先读对方的名片'],
      ['cap c4', '两个人各自看到匹配报告'],
    ]);
    const result = [...stage.querySelector('.result')!.children];
    expect(result.map((c) => c.localName)).toEqual(['b', 'div', 'div']);
  });
});
