// A click in Chromium while the page renders. The driver presses and releases the mouse as two
// input events; a render that lands between them replaces the pressed button, and the browser
// then sends no click at all. Here the render is made to land there on purpose.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { launchBrowser, newPerson, type BrowserHandle } from '../support/browser';
import { startRelay, type RelayHandle } from '../support/relay';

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

it('a rail click lands though a render was asked for between press and release', async () => {
  const person = await newPerson(chromium.browser, { viewport: { width: 1280, height: 820 } });
  const { page } = person;
  page.setDefaultTimeout(20_000);
  await page.goto(`${relay.httpUrl}/app`);
  await page.locator('[data-k="name"]').fill('Press');
  await page.getByRole('button', { name: '直接开始' }).click();
  await page.locator('.shell.single').waitFor();

  const target = page.locator('nav.rail button', { hasText: '消息' });
  // Measured in one step inside the page: a render may replace the button between two steps.
  const centre = await page.evaluate(() => {
    const button = [...document.querySelectorAll('nav.rail button')].find(
      (node) => node.textContent === '消息',
    )!;
    const r = button.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  await page.mouse.move(centre.x, centre.y);
  await page.mouse.down();
  // The render is asked for with the button down. The timer this resolves on was set after the
  // render's own, with a longer delay, so the render's turn has come by then.
  await page.evaluate(() => {
    (window as unknown as { plm: { onChange(): void } }).plm.onChange();
    return new Promise((resolve) => setTimeout(resolve, 50));
  });
  expect(await target.getAttribute('aria-current')).toBeNull();
  await page.mouse.up();

  await page.locator('.shell.split').waitFor({ timeout: 5_000 });
  await page.locator('nav.rail button[aria-current="page"]', { hasText: '消息' }).waitFor();
  expect(person.problems).toEqual([]);
  await person.context.close();
});
