// Match reports in the desktop window, made as a person makes them: another person's request
// arrives through the real relay, the user opens it in the report box, and the report comes from
// the local agent command (a stand-in on PATH) and then from the operator's agent service (a
// stand-in model provider behind the real relay, called cross-origin from the page's own scheme).
import { generateSecretKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import * as nip44 from 'nostr-tools/nip44';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { rawPeer, type RawPeer } from '../client/raw-peer';
import { ModelStandin } from '../support/model-standin';
import { startRelay, type RelayHandle } from '../support/relay';
import { AGENT_COMMAND, agentStandin, type AgentStandin } from './agent-standin';
import { freshDataHome, openHost, startDisplay, waitForWindow, type Display, type HostSession } from './desktop';
import { startIdentity, useAgentCommand, WindowDriver, writeCard } from './window-driver';

const MY_NAME = '林晓';
const MY_INTRO = '做 API 网关和计费系统，想找做桌面应用的搭档。';
const PROVIDER_KEY = 'sk-standin-desktop-0123456789';

// Markup in what the network and the agents send must show as text.
const LOCAL_REPORT = {
  score: 82,
  label: '<b>后端</b>遇上前端',
  summary: '一个做网关，一个做桌面编辑器，能互补。',
  common: ['都写 TypeScript'],
  mine: ['计费和网关的经验'],
  theirs: ['桌面界面'],
  risks: ['时区不同'],
  icebreaker: '你的编辑器用什么渲染？',
};
const OFFICIAL_REPORT = {
  score: 0,
  label: '方向对不上',
  summary: '对方只做硬件。',
  common: [],
  mine: [],
  theirs: [],
  risks: ['<script>没有交集</script>'],
  icebreaker: '',
};

interface Stranger {
  peer: RawPeer;
  name: string;
  intro: string;
  skills: string[];
}

/** Another person: publishes a card on the plaza and sends the user a request carrying it. */
async function sendRequest(relay: RelayHandle, to: string, card: Omit<Stranger, 'peer'>): Promise<Stranger> {
  const peer = await rawPeer(relay.wsUrl, generateSecretKey());
  const now = Math.floor(Date.now() / 1000);
  await peer.publish({
    kind: 31000,
    content: card.intro,
    tags: [['d', 'card'], ['name', card.name], ...card.skills.map((s) => ['t', s])],
    created_at: now,
  });
  const hello = { t: 'hello', ...card };
  await peer.publish({
    kind: 4444,
    content: nip44.encrypt(JSON.stringify(hello), nip44.getConversationKey(peer.sk, to)),
    tags: [['p', to]],
    created_at: now,
  });
  return { peer, ...card };
}

const cardText = (name: string, intro: string, skills: string[]) =>
  [`称呼：${name}`, intro, ...(skills.length ? [`标签：${skills.join('、')}`] : [])].join('\n');

describe('match reports in the desktop window', () => {
  let display: Display;
  let data: ReturnType<typeof freshDataHome>;
  let provider: ModelStandin;
  let relay: RelayHandle;
  let agent: AgentStandin;
  let host: HostSession;
  let w: WindowDriver;
  let me: string;
  const strangers: Stranger[] = [];

  beforeAll(async () => {
    display = await startDisplay();
    data = freshDataHome();
    provider = await ModelStandin.start();
    provider.mode = { kind: 'answer', text: JSON.stringify(OFFICIAL_REPORT) };
    relay = await startRelay({
      env: {
        PAIRLOOM_MODEL_BASE: provider.base,
        PAIRLOOM_MODEL: 'standin/desktop',
        PAIRLOOM_MODEL_KEY: PROVIDER_KEY,
        PAIRLOOM_SECRET: 'desktop-test-secret-0123456789abcdef',
        PAIRLOOM_PER_USER: '7',
      },
    });
    agent = agentStandin({
      match: `好的，报告如下：\n${JSON.stringify(LOCAL_REPORT)}\n`,
      intro: '{}',
      project: '这里不该被问到。',
    });
    host = await openHost(display.name, data.path, ['--profile', 'reports', '--relay', relay.wsUrl], {
      PATH: `${agent.bin}:${process.env.PATH}`,
    });
    w = new WindowDriver(host, display.name, await waitForWindow(display.name, 'Pairloom · reports'));
    await w.watchProblems();

    await startIdentity(w, MY_NAME);
    await w.waitFor('nav.rail .net .dot.online');
    await writeCard(w, MY_INTRO, 'Rust、网关');
    await useAgentCommand(w, AGENT_COMMAND);
    await w.waitFor('code', { text: 'npub1' });
    const npub = (await w.texts('code')).find((t) => t.startsWith('npub1'))!;
    me = nip19.decode(npub).data as string;
  }, 120_000);

  afterAll(async () => {
    for (const s of strangers) s.peer.close();
    await host?.close();
    data?.remove();
    agent?.remove();
    await relay?.stop();
    await provider?.stop();
    await display?.stop();
  });

  test('a request gets a report from the local agent command when the user opens it', async () => {
    const bo = await sendRequest(relay, me, {
      name: '<i>Bo</i>',
      intro: '做跨端桌面编辑器和界面，想找后端搭档。',
      skills: ['TypeScript', 'GTK'],
    });
    strangers.push(bo);

    await w.waitFor('nav.rail button .badge', { text: '1', exact: true });
    await w.rail('报告箱');
    await w.click('.side-list .item', { text: bo.name });
    await w.waitFor('.panel.report .score', { timeoutMs: 30_000 });

    expect(await w.texts('.panel.report .score b')).toEqual(['82']);
    expect(await w.texts('.panel.report h2, .panel.report h3')).toEqual([
      LOCAL_REPORT.label,
      '共同点',
      '你能提供的',
      '对方能提供的',
      '可能的分歧',
      '破冰话题',
    ]);
    expect(await w.texts('.panel.report li')).toEqual(['都写 TypeScript', '计费和网关的经验', '桌面界面', '时区不同']);
    await w.waitFor('.panel.report span', { text: '由本机 Agent 生成', exact: true });
    expect(await w.texts('.side-list .item .sub')).toEqual([`匹配 82 · ${LOCAL_REPORT.label}`]);
    expect(await w.texts('.head h1, .head h2')).toContain(bo.name);
    await w.screenshot('report');

    // The agent read both cards from its standard input, in the match prompt.
    const prompts = agent.prompts().filter((p) => p.includes('给出匹配报告'));
    expect(prompts).toHaveLength(1);
    expect(prompts[0]).toContain(`<我>\n${cardText(MY_NAME, MY_INTRO, ['Rust', '网关'])}\n</我>`);
    expect(prompts[0]).toContain(`<对方>\n${cardText(bo.name, bo.intro, bo.skills)}\n</对方>`);
    expect(provider.requests).toHaveLength(0);
    expect(await w.problems()).toEqual([]);
  }, 120_000);

  test('with the official source, the relay’s agent service answers the page on its own scheme', async () => {
    await w.rail('名片');
    // The status probe is a cross-origin fetch from the page's scheme: its answer names the limit.
    await w.waitFor('[data-k="agentSource"] option[value="official"]', { text: '官方模型（每人每天 7 次）' });
    await w.choose('[data-k="agentSource"]', 'official');
    await w.waitFor('p', { text: '官方模型现在可用，每人每天 7 次。' });

    const kai = await sendRequest(relay, me, {
      name: '凯',
      intro: '只做硬件，不写软件。',
      skills: [],
    });
    strangers.push(kai);
    await w.waitFor('nav.rail button .badge', { text: '2', exact: true });
    await w.rail('报告箱');
    await w.click('.side-list .item', { text: kai.name });
    await w.waitFor('.panel.report span', { text: '由官方模型生成', exact: true, timeoutMs: 30_000 });

    expect(await w.texts('.panel.report .score b')).toEqual(['0']);
    expect(await w.texts('.panel.report h2, .panel.report h3')).toEqual(['方向对不上', '可能的分歧']);
    expect(await w.texts('.panel.report li')).toEqual(['<script>没有交集</script>']);
    expect((await w.texts('.side-list .item .sub')).sort()).toEqual(
      [`匹配 0 · 方向对不上`, `匹配 82 · ${LOCAL_REPORT.label}`].sort(),
    );
    await w.screenshot('report-official');

    // One signed call reached the provider, with the operator's key and both cards.
    expect(provider.requests).toHaveLength(1);
    const [call] = provider.requests;
    expect(call!.authorization).toBe(`Bearer ${PROVIDER_KEY}`);
    const prompt = call!.body.messages.map((m) => m.content).join('\n');
    expect(prompt).toContain(cardText(MY_NAME, MY_INTRO, ['Rust', '网关']));
    expect(prompt).toContain(cardText(kai.name, kai.intro, kai.skills));
    // The local agent was not asked again.
    expect(agent.prompts().filter((p) => p.includes('给出匹配报告'))).toHaveLength(1);

    await w.rail('名片');
    await w.waitFor('.head h1, .head h2', { text: '名片' });
    await w.screenshot('card');
    expect(await w.problems()).toEqual([]);
  }, 120_000);
});
