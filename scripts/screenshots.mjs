// Takes screenshots of the client's views at a desktop and a phone size, for looking at the
// style sheet: starts the relay, drives two people in Chromium to a conversation, and saves PNGs
// to build/screenshots/. Needs build/site/ and $PAIRLOOM_BIN/pairloom-relay (default
// build/test/bin).
//
//   node scripts/screenshots.mjs
import { build } from 'esbuild';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';

const root = new URL('..', import.meta.url).pathname;
const out = join(root, 'build/screenshots');
const sizes = [
  ['wide', { width: 1280, height: 820 }],
  ['phone', { width: 390, height: 844 }],
];

// The test harnesses are TypeScript; bundle them inside the repository so that their imports
// resolve, two folders down like tests/support/ so that they find the repository root as well.
const harnessDir = join(root, 'build/screenshots-harness');
const harness = join(harnessDir, 'harness.mjs');
await build({
  stdin: {
    contents:
      "export * from './tests/support/relay';\nexport * from './tests/support/browser';\n",
    resolveDir: root,
    loader: 'ts',
  },
  bundle: true,
  platform: 'node',
  format: 'esm',
  packages: 'external',
  outfile: harness,
  logLevel: 'warning',
});
const { startRelay, launchBrowser, newPerson } = await import(harness);

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

// The relay serves build/site with the site's own headers, so the pages run under their policy.
const relay = await startRelay();
const chromium = await launchBrowser();
const problems = [];

/** Shoots the page at both sizes; `prepare` runs after each resize (e.g. to open a pane). */
async function shoot(page, name, prepare) {
  for (const [label, viewport] of sizes) {
    await page.setViewportSize(viewport);
    if (prepare) await prepare(label);
    // A toast would cover part of the view; it leaves on its own after 3.5 s.
    await page.locator('.toast').waitFor({ state: 'detached', timeout: 10_000 });
    // Freeze the demo stage at its final scene so that the picture shows the whole story.
    await page.evaluate(() => {
      for (const anim of document.getAnimations()) {
        anim.pause();
        anim.currentTime = 13_000 * 0.8;
      }
    });
    const file = join(out, `${name}-${label}.png`);
    await page.screenshot({ path: file });
    console.log(file);
  }
  await page.setViewportSize(sizes[0][1]);
}

async function start(page, name) {
  await page.locator('[data-k="name"]').fill(name);
  await page.getByRole('button', { name: '直接开始' }).click();
  await page.locator('nav.rail .net .dot.online').waitFor({ state: 'attached' });
}

const rail = (page, caption) => page.locator('nav.rail button', { hasText: caption }).click();

try {
  const a = await newPerson(chromium.browser);
  const b = await newPerson(chromium.browser);
  for (const p of [a, b]) p.page.setDefaultTimeout(20_000);

  await a.page.goto(`${relay.httpUrl}/app`);
  await a.page.locator('[data-k="name"]').waitFor();
  await shoot(a.page, 'welcome');

  await start(a.page, '林晓');
  await a.page.waitForFunction(() => 'plm' in window);
  const npubA = await a.page.evaluate(() => window.plm.npub);
  await a.page.evaluate(() =>
    window.plm.setProfile({
      name: '林晓',
      intro: '做 API 网关和计费系统，想找做桌面应用和界面的搭档。',
      skills: ['Rust', 'Go', 'PostgreSQL'],
    }),
  );

  await b.page.goto(`${relay.httpUrl}/app#add=${npubA}`);
  await start(b.page, 'Mira Chen');
  await shoot(b.page, 'add');
  await b.page.getByRole('button', { name: '发好友申请' }).click();
  await b.page.locator('nav.rail button[aria-current="page"]', { hasText: '报告箱' }).waitFor();
  const pkB = await b.page.evaluate(() => window.plm.pk);

  await a.page.waitForFunction((pk) => window.plm.rel(pk) === 'incoming', pkB);
  await a.page.evaluate((pk) => window.plm.accept(pk), pkB);
  const pkA = await a.page.evaluate(() => window.plm.pk);
  await b.page.waitForFunction((pk) => window.plm.rel(pk) === 'friend', pkA);

  const lines = [
    [a, '你好！看到你在做桌面应用，我这边是 API 网关。'],
    [b, '你好～对，我在做一个跨端的编辑器，后端这块一直缺人。'],
    [a, '要不这周找个时间聊聊？\n我周四下午都有空。'],
    [b, '周四下午可以，三点？'],
    [a, '好，三点见。'],
  ];
  lines.push([b, '顺便把项目链接发你：https://example.com/a-long-path/that/should/wrap/inside/a/bubble']);
  for (const [person, text] of lines) {
    const peer = person === a ? pkB : pkA;
    await person.page.evaluate(([pk, t]) => window.plm.chat(pk, t), [peer, text]);
  }

  await rail(a.page, '消息');
  // Opening the conversation on the wide screen sets detail mode, which the phone size keeps.
  await shoot(a.page, 'messages', async (label) => {
    const entry = a.page.locator('.side-list .item', { hasText: 'Mira Chen' });
    if (label === 'wide') await entry.click();
    await a.page.locator('.thread').waitFor();
  });
  await shoot(a.page, 'messages-list', async () => {
    await rail(a.page, '消息');
  });
  // The plaza: A's card is published, so B finds it; A sees no one but B's unpublished card hint.
  await a.page.evaluate(() => window.plm.publishCard(true));
  await b.page.evaluate(() =>
    window.plm.setProfile({
      name: 'Mira Chen',
      intro: '做跨端桌面编辑器和界面，<b>不是标记</b>，想找后端和计费方向的搭档。',
      skills: ['TypeScript', 'GTK', '界面设计'],
    }),
  );
  await rail(b.page, '广场');
  await shoot(b.page, 'plaza', async () => {
    await b.page.locator('.pcard').first().waitFor();
  });
  await rail(a.page, '广场');
  await shoot(a.page, 'plaza-empty', async () => {
    await a.page.locator('.empty h3', { hasText: '没有找到' }).waitFor();
  });

  // The report box with a stored report (no agent runs here: the report is put in the profile).
  await a.page.evaluate((pk) => {
    window.plm.state.reports[pk] = {
      score: 86,
      label: '方向互补，值得一聊',
      summary: '你做后端和计费，对方做界面和跨端，两边正好缺对方那一块。',
      common: ['都在做 AI 应用', '都是独立开发者'],
      mine: ['API 网关和计费的经验'],
      theirs: ['桌面端和界面的经验', '跨端编辑器的发布流程'],
      risks: ['时区不同，沟通要约时间'],
      icebreaker: '你的编辑器现在怎么做插件隔离？',
      at: Date.now(),
      by: 'official',
    };
    window.plm.save();
  }, pkB);
  await rail(a.page, '报告箱');
  await shoot(a.page, 'inbox', async (label) => {
    if (label === 'wide') await a.page.locator('.side-list .item', { hasText: 'Mira Chen' }).click();
    await a.page.locator('.panel.report .score').waitFor();
  });
  await shoot(a.page, 'inbox-list', async () => {
    await rail(a.page, '报告箱');
  });
  for (const [caption, name] of [
    ['项目', 'projects'],
    ['名片', 'card'],
  ]) {
    await rail(a.page, caption);
    await shoot(a.page, name);
  }
  // The card view scrolled to the key backup and settings, with the key shown.
  await a.page.getByRole('button', { name: '显示密钥' }).click();
  await shoot(a.page, 'card-settings', async () => {
    await a.page.locator('code.secret').scrollIntoViewIfNeeded();
  });
  // The notification switches, off.
  await shoot(a.page, 'card-notifications', async () => {
    await a.page.locator('[data-k="notify"]').scrollIntoViewIfNeeded();
  });
  // The desktop variants of projects and card. Only the screenshots stand in for the host here:
  // its bridge answers at the page boundary with fixed folders, scans and agent answers.
  const desk = await newPerson(chromium.browser);
  desk.page.setDefaultTimeout(20_000);
  await desk.context.addInitScript((wsUrl) => {
    const answers = {
      launch_args: () => ({ profile: 'default', relay: wsUrl }),
      pick_folders: () => ['/home/lin/code/gateway', '/home/lin/code/billing-service/'],
      scan_project: ({ path }) => `项目：${path}\nREADME：一个 API 网关。\n最近提交：加上计费`,
      agent_run: ({ prompt }) =>
        prompt.includes('"intro"')
          ? '{"intro": "我在做 API 网关和计费系统，想找做桌面应用和界面的搭档。", "skills": ["Rust", "网关", "计费"]}'
          : '一个用 Rust 写的 API 网关，负责鉴权、限流和按调用计费。\n目前在做多租户的账单导出。',
    };
    window.pairloom = {
      invoke: async (cmd, args) => {
        if (!(cmd in answers)) throw new Error('这一步只有桌面版能做');
        return answers[cmd](args);
      },
    };
  }, relay.wsUrl);
  await desk.page.goto(`${relay.httpUrl}/app`);
  await start(desk.page, '林晓');
  await rail(desk.page, '项目');
  await shoot(desk.page, 'projects-desktop-empty');
  await desk.page.getByRole('button', { name: '添加项目' }).first().click();
  await desk.page.locator('.tr').nth(1).waitFor();
  await desk.page.locator('.tr').first().getByRole('button', { name: '分析' }).click();
  await desk.page.locator('.tr .sum.pre').waitFor();
  await shoot(desk.page, 'projects-desktop');
  await desk.page.getByRole('button', { name: '让 Agent 写' }).click();
  await desk.page.locator('nav.rail button[aria-current="page"]', { hasText: '名片' }).waitFor();
  await shoot(desk.page, 'card-desktop');
  await shoot(desk.page, 'card-desktop-settings', async () => {
    await desk.page.locator('[data-k="agentCmd"]').scrollIntoViewIfNeeded();
  });
  // The notification switches, on (the permission granted as the host grants it).
  await desk.context.grantPermissions(['notifications'], { origin: relay.httpUrl });
  await desk.page.locator('[data-k="notify"]').check();
  await desk.page.locator('[data-k="preview"]:enabled').waitFor();
  await shoot(desk.page, 'card-desktop-notifications', async () => {
    await desk.page.locator('[data-k="preview"]').scrollIntoViewIfNeeded();
  });
  problems.push(...desk.problems);
  problems.push(...a.problems, ...b.problems);
} finally {
  await chromium.close();
  await relay.stop();
  rmSync(harnessDir, { recursive: true, force: true });
}

if (problems.length) {
  console.error(problems.join('\n'));
  process.exitCode = 1;
}
