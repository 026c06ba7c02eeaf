// The style sheet at work in a real browser: the narrow-screen shell, and the demo stage's
// 13 s timeline with and without reduced motion.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  launchBrowser,
  newPerson,
  type BrowserHandle,
  type Person,
} from '../support/browser';
import { startRelay } from '../support/relay';

type RelayHandle = Awaited<ReturnType<typeof startRelay>>;

let relay: RelayHandle;
let chromium: BrowserHandle;

beforeAll(async () => {
  relay = await startRelay();
  chromium = await launchBrowser();
});

afterAll(async () => {
  await chromium?.close();
  await relay?.stop();
});

async function startedPerson(viewport: { width: number; height: number }): Promise<Person> {
  const person = await newPerson(chromium.browser, { viewport });
  person.page.setDefaultTimeout(20_000);
  await person.page.goto(`${relay.httpUrl}/app`);
  await person.page.locator('[data-k="name"]').fill('Layout');
  await person.page.getByRole('button', { name: '直接开始' }).click();
  await person.page.locator('nav.rail').waitFor();
  return person;
}

async function openAddView(page: Page): Promise<void> {
  await page.locator('nav.rail button', { hasText: '消息' }).click();
  await page.locator('.side-head').getByRole('button', { name: '加好友' }).click();
  await page.locator('.stage .c4').waitFor({ state: 'attached' });
}

/**
 * The element's box, measured in one step inside the page: every render replaces the whole tree,
 * so an element handle taken earlier may be detached by the time it is measured.
 */
function box(page: Page, selector: string) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  }, selector);
}

describe('narrow screens', () => {
  it('puts the rail at the bottom and shows one pane of a split at a time', async () => {
    const person = await startedPerson({ width: 390, height: 844 });
    const { page } = person;

    const rail = await box(page, 'nav.rail');
    expect(rail).not.toBeNull();
    expect(rail!.width).toBe(390);
    expect(rail!.y + rail!.height).toBeCloseTo(844, 0);
    expect(await page.locator('nav.rail .logo').isVisible()).toBe(false);
    expect(await page.locator('nav.rail .net').isVisible()).toBe(false);

    // Messages is a split: the list fills the screen, the main pane is hidden.
    await page.locator('nav.rail button', { hasText: '消息' }).click();
    await page.locator('.shell.split').waitFor();
    const side = await box(page, 'aside.side');
    expect(side!.width).toBe(390);
    expect(side!.y + side!.height).toBeCloseTo(rail!.y, 0);
    expect(await page.locator('main.main').isVisible()).toBe(false);

    // Add is a stack: the dark tools pane above the main pane, both shown.
    await page.locator('.side-head').getByRole('button', { name: '加好友' }).click();
    await page.locator('.shell.stack').waitFor();
    const tools = await box(page, 'aside.side.dark');
    const main = await box(page, 'main.main');
    expect(tools!.width).toBe(390);
    expect(main!.y).toBeGreaterThanOrEqual(tools!.y + tools!.height - 1);
    expect(main!.height).toBeGreaterThan(0);

    expect(person.problems).toEqual([]);
    await person.context.close();
  });

  it('keeps the rail at the left with the side pane beside it on wide screens', async () => {
    const person = await startedPerson({ width: 1280, height: 820 });
    const rail = await box(person.page, 'nav.rail');
    expect(rail).toMatchObject({ x: 0, y: 0, width: 76, height: 820 });
    await person.page.locator('nav.rail button', { hasText: '消息' }).click();
    await person.page.locator('.shell.split').waitFor();
    const side = await box(person.page, 'aside.side');
    expect(side).toMatchObject({ x: 76, width: 304 });
    expect(await person.page.locator('main.main').isVisible()).toBe(true);
    expect(person.problems).toEqual([]);
    await person.context.close();
  });
});

/** Opacity of each stage child with every stage animation paused at a point of the cycle. */
async function stageAt(page: Page, percent: number): Promise<Record<string, number>> {
  return page.evaluate((p) => {
    const stage = document.querySelector('.stage')!;
    for (const anim of stage.getAnimations({ subtree: true })) {
      anim.pause();
      anim.currentTime = (13_000 * p) / 100;
    }
    const out: Record<string, number> = {};
    const keys = ['lab.l', 'lab.r', 's1', 's2', 's3', 'ring', 'result', 'c1', 'c2', 'c3', 'c4'];
    for (const key of keys) {
      out[key] = Number(getComputedStyle(stage.querySelector(`.${key}`)!).opacity);
    }
    return out;
  }, percent);
}

describe('demo stage', () => {
  it('shows each part of the story at its point of the 13 s cycle', async () => {
    const person = await startedPerson({ width: 1280, height: 820 });
    await openAddView(person.page);

    // 1 = shown, 0 = hidden; the listed points of the timeline.
    const table: [number, string[]][] = [
      [5, ['c1']],
      [25, ['ring', 'c2']],
      [50, ['lab.l', 'lab.r', 's1', 's2', 'c3']],
      [80, ['lab.l', 'lab.r', 's1', 's2', 's3', 'result', 'c4']],
    ];
    for (const [percent, shown] of table) {
      const opacities = await stageAt(person.page, percent);
      const expected = Object.fromEntries(
        Object.keys(opacities).map((k) => [k, shown.includes(k) ? 1 : 0]),
      );
      expect({ percent, opacities }).toEqual({ percent, opacities: expected });
    }

    // The phones slide in from 48 px outside between 12% and 18%; the result rises 24 px.
    const offsets = async (percent: number) => {
      await stageAt(person.page, percent);
      return person.page.evaluate(() => {
        const m = (sel: string) =>
          new DOMMatrix(getComputedStyle(document.querySelector(sel)!).transform);
        return {
          pa: Math.round(m('.stage .pa').e),
          pb: Math.round(m('.stage .pb').e),
          result: Math.round(m('.stage .result').f),
        };
      });
    };
    expect(await offsets(5)).toEqual({ pa: -48, pb: 48, result: 24 });
    expect(await offsets(80)).toEqual({ pa: 0, pb: 0, result: 0 });

    expect(person.problems).toEqual([]);
    await person.context.close();
  });

  it('stands still under reduced motion, without the ring and captions 1 to 3', async () => {
    const person = await newPerson(chromium.browser, { reducedMotion: 'reduce' });
    person.page.setDefaultTimeout(20_000);
    await person.page.goto(`${relay.httpUrl}/app`);
    await person.page.locator('[data-k="name"]').fill('Still');
    await person.page.getByRole('button', { name: '直接开始' }).click();
    await openAddView(person.page);

    const state = await person.page.evaluate(() => {
      const stage = document.querySelector('.stage')!;
      const look = (sel: string) => {
        const style = getComputedStyle(stage.querySelector(sel)!);
        return style.display === 'none' ? 'none' : Number(style.opacity);
      };
      return {
        animations: stage.getAnimations({ subtree: true }).length,
        parts: Object.fromEntries(
          [
            ...['.lab.l', '.lab.r', '.s1', '.s2', '.s3', '.ring', '.pa', '.pb', '.result'],
            ...['.c1', '.c2', '.c3', '.c4'],
          ].map((s) => [s, look(s)]),
        ),
        resultShift: new DOMMatrix(getComputedStyle(stage.querySelector('.result')!).transform).f,
      };
    });
    expect(state).toEqual({
      animations: 0,
      parts: {
        '.lab.l': 1,
        '.lab.r': 1,
        '.s1': 1,
        '.s2': 1,
        '.s3': 1,
        '.ring': 'none',
        '.pa': 1,
        '.pb': 1,
        '.result': 1,
        '.c1': 'none',
        '.c2': 'none',
        '.c3': 'none',
        '.c4': 1,
      },
      resultShift: 0,
    });
    expect(person.problems).toEqual([]);
    await person.context.close();
  });
});
