// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { MatchReport } from '../../client/types';
import { fakeEngine, uiOptions, type FakeEngine, type FakePeer } from '../fake-engine';
import { mountUi, type MountedUi } from '../shell';

const pk = (c: string) => c.repeat(64);

const structured = (score: number, label: string): MatchReport => ({
  score,
  label,
  summary: '',
  common: [],
  mine: [],
  theirs: [],
  risks: [],
  icebreaker: '',
  at: 1,
  by: 'local',
});

let root: HTMLElement;
let engine: FakeEngine;
let page: MountedUi;

function mount(people: Record<string, FakePeer>, reports: Record<string, MatchReport> = {}) {
  engine = fakeEngine(people);
  Object.assign(engine.state.reports, reports);
  root = document.createElement('div');
  document.body.replaceChildren(root);
  page = mountUi(root, engine, uiOptions());
  page.navigate('inbox');
  vi.advanceTimersByTime(16);
}

/** The side list as lines: group labels, and "name | subline" per person. */
const sideLines = () =>
  [...root.querySelectorAll('.side-list > *')].map((node) =>
    node.classList.contains('item')
      ? `${node.querySelector('.name')!.textContent} | ${node.querySelector('.sub')!.textContent}`
      : node.textContent,
  );

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  page.unmount();
  vi.useRealTimers();
});

describe('report box side list', () => {
  test('groups in their fixed order with counts; nobody without a relation; sublines by report', () => {
    mount(
      {
        [pk('1')]: { rel: 'friend', name: 'Fay' },
        [pk('2')]: { rel: 'none', name: 'Blocked' },
        [pk('3')]: { rel: 'ignored', name: 'Ian' },
        [pk('4')]: { rel: 'incoming', name: 'Ina' },
        [pk('5')]: { rel: 'outgoing', name: 'Otto' },
        [pk('6')]: { rel: 'incoming', name: 'Ivy' },
      },
      {
        [pk('4')]: structured(0, '不太合适'),
        [pk('1')]: { text: '随便写的一段话', at: 1, by: 'official' },
        [pk('5')]: structured(72, '可以聊聊'),
      },
    );
    page.ui.busy[`report:${pk('6')}`] = true;
    page.render();
    expect(sideLines()).toEqual([
      '待你决定 · 2',
      'Ina | 匹配 0 · 不太合适',
      'Ivy | Agent 正在看…',
      '等对方同意 · 1',
      'Otto | 匹配 72 · 可以聊聊',
      '已建联 · 1',
      'Fay | 还没有报告',
      '已略过 · 1',
      'Ian | 还没有报告',
    ]);
  });

  test('with nobody the list says so and the main pane says the box is empty', () => {
    mount({ [pk('2')]: { rel: 'none' } });
    expect(sideLines()).toEqual(['还没有申请。去广场找人，或把名片链接发给朋友。']);
    expect(root.querySelector('.main .empty h2')!.textContent).toBe('报告箱是空的');
  });

  test('a score of 0 shows in the score block; a report with empty lists shows no list heading', () => {
    mount({ [pk('4')]: { rel: 'incoming', name: 'Ina', intro: '做前端' } }, {
      [pk('4')]: structured(0, ''),
    });
    page.navigate('inbox', { inbox: pk('4'), detail: true });
    vi.advanceTimersByTime(16);
    expect(root.querySelector('.score')!.textContent).toBe('0综合匹配');
    expect(root.querySelector('.panel.report h2')!.textContent).toBe('Ina');
    expect(root.querySelectorAll('.panel.report h3')).toHaveLength(0);
  });

  test('ignoring keeps the person chosen under 已略过; blocking empties the pane', () => {
    mount({ [pk('4')]: { rel: 'incoming', name: 'Ina' } });
    page.navigate('inbox', { inbox: pk('4'), detail: true });
    vi.advanceTimersByTime(16);
    const footButtons = () => [...root.querySelectorAll('.foot button')].map((b) => b.textContent);
    expect(footButtons()).toEqual(['拉黑', '略过', '同意建联']);
    [...root.querySelectorAll<HTMLElement>('.foot button')][1]!.click();
    vi.advanceTimersByTime(16);
    expect(sideLines()).toEqual(['已略过 · 1', 'Ina | 还没有报告']);
    expect(footButtons()).toEqual(['拉黑', '同意建联']);
    root.querySelector<HTMLElement>('.foot .danger')!.click();
    expect(footButtons()).toEqual(['确认拉黑', '同意建联']);
    expect(engine.block).not.toHaveBeenCalled();
    root.querySelector<HTMLElement>('.foot .danger')!.click();
    vi.advanceTimersByTime(16);
    expect(engine.block).toHaveBeenCalledExactlyOnceWith(pk('4'));
    expect(root.querySelector('.main .empty h2')!.textContent).toBe('报告箱是空的');
  });
});

describe('report box without a report', () => {
  // Each case is one reason no report can be made; the panel says which, and nothing is asked of
  // any agent. "mine" is the user's own intro, the person's fields come from their card.
  test.each([
    {
      why: 'a browser, no source, the official agent off',
      desktop: false,
      source: undefined,
      mine: '做后端',
      person: { rel: 'incoming', intro: '做前端' },
      lines: ['网页版没有本地 Agent，官方模型也还没有开通。下面是对方的名片原文。'],
      buttons: [],
    },
    {
      why: 'the desktop with the official source chosen while it is off',
      desktop: true,
      source: 'official',
      mine: '做后端',
      person: { rel: 'incoming', intro: '做前端' },
      lines: ['官方模型还没有开通。可以在「名片 → 设置」里改回本机 Agent。'],
      buttons: [],
    },
    {
      why: 'the user has no intro yet',
      desktop: true,
      source: undefined,
      mine: '',
      person: { rel: 'incoming', intro: '做前端' },
      lines: ['先在「名片」里写好你的介绍，Agent 才能比较。'],
      buttons: ['去写名片'],
    },
    {
      why: 'an outgoing request whose card has not come',
      desktop: true,
      source: undefined,
      mine: '做后端',
      person: { rel: 'outgoing', intro: '' },
      lines: ['对方同意后，你才会收到对方的名片，那时 Agent 再给出报告。'],
      buttons: [],
    },
    {
      why: 'a request from someone who wrote no intro',
      desktop: true,
      source: undefined,
      mine: '做后端',
      person: { rel: 'incoming', intro: '' },
      lines: ['对方没有写自我介绍，Agent 没有东西可以比较。'],
      buttons: [],
    },
  ] as const)('$why', async ({ desktop, source, mine, person, lines, buttons }) => {
    engine = fakeEngine({ [pk('4')]: { ...person, name: 'Ina' } });
    engine.state.intro = mine;
    if (source) engine.state.agentSource = source;
    const invoke = vi.fn(() => Promise.reject(new Error('no agent here')));
    root = document.createElement('div');
    document.body.replaceChildren(root);
    page = mountUi(root, engine, uiOptions({ desktop, invoke }));
    page.navigate('inbox', { inbox: pk('4'), detail: true });
    // Let the status probe answer, which may ask for the report again.
    await vi.advanceTimersByTimeAsync(16);

    const panel = root.querySelector('.panel.report')!;
    expect([...panel.querySelectorAll(':scope > p')].map((p) => p.textContent)).toEqual([...lines]);
    expect([...panel.querySelectorAll('button')].map((b) => b.textContent)).toEqual([...buttons]);
    expect(panel.querySelector('.score')).toBeNull();
    expect(root.querySelector('.panel:not(.report) .pre')!.textContent).toBe(person.intro || '（还没有收到）');
    expect(engine.official).not.toHaveBeenCalled();
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe('report box when the local agent command is not found', () => {
  const EXPLANATION = '找不到 Agent 命令「claude」：……';
  const RAW = 'Agent 没有给出结果（exit status: 127）：zsh:1: command not found: claude';
  // What the host's bridge object rejects with: the explanation as the message, fields besides.
  const notFound = () =>
    Object.assign(new Error(EXPLANATION), { code: 'agent_not_found', command: 'claude', detail: RAW });

  async function openWith(official: boolean, failure: () => Error) {
    engine = fakeEngine({ [pk('5')]: { rel: 'incoming', intro: '做前端', name: 'Ina' } });
    engine.state.intro = '做后端';
    engine.officialStatus.mockResolvedValue(official ? { agent: true, perUser: 9 } : { agent: false });
    engine.official.mockResolvedValue(JSON.stringify({ score: 70, label: '官方的判断' }));
    const invoke = vi.fn(() => Promise.reject(failure()));
    root = document.createElement('div');
    document.body.replaceChildren(root);
    page = mountUi(root, engine, uiOptions({ desktop: true, invoke }));
    page.navigate('inbox', { inbox: pk('5'), detail: true });
    await vi.advanceTimersByTimeAsync(16);
    return invoke;
  }
  const panel = () => root.querySelector('.panel.report')!;
  const buttons = () => [...panel().querySelectorAll('button')].map((b) => b.textContent);

  test('the explanation, the raw words behind 详情, and the official model offered', async () => {
    const invoke = await openWith(true, notFound);
    expect(invoke).toHaveBeenCalled();
    expect(panel().querySelector('.err')!.textContent).toBe(EXPLANATION);
    const details = panel().querySelector('details')!;
    expect(details.querySelector('summary')!.textContent).toBe('详情');
    expect(details.querySelector('pre')!.textContent).toBe(RAW);
    expect(details.open).toBe(false);
    expect(panel().textContent).not.toContain('Agent 没跑通');
    expect(buttons()).toEqual(['用官方模型生成报告', '重试']);

    // Opened, the detail stays open across renders.
    details.open = true;
    details.dispatchEvent(new Event('toggle'));
    page.render();
    expect(panel().querySelector('details')!.open).toBe(true);

    [...panel().querySelectorAll('button')].find((b) => b.textContent === '用官方模型生成报告')!.click();
    await vi.advanceTimersByTimeAsync(16);
    expect(engine.state.agentSource).toBe('official');
    expect(engine.official).toHaveBeenCalledTimes(1);
    expect(panel().querySelector('.score b')!.textContent).toBe('70');
  });

  test('without the official model: explanation and 详情 only', async () => {
    await openWith(false, notFound);
    expect(panel().querySelector('.err')!.textContent).toBe(EXPLANATION);
    expect(panel().querySelector('details pre')!.textContent).toBe(RAW);
    expect(buttons()).toEqual(['重试']);
  });

  test('another failure keeps the generic advice and no 详情', async () => {
    await openWith(true, () => Object.assign(new Error('Agent 没有给出结果（exit status: 1）：oops'), { code: 'other' }));
    expect(panel().querySelector('.err')!.textContent).toBe('Agent 没有给出结果（exit status: 1）：oops');
    expect(panel().querySelector('details')).toBeNull();
    expect(panel().textContent).toContain('Agent 没跑通。可以在「名片 → 设置」里检查由谁来写报告。');
    expect(buttons()).toEqual(['重试']);
  });
});
