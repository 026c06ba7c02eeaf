// @vitest-environment happy-dom
// An invite link opened on a new device: who sent it, and the card written before the request.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { fakeEngine, npubOf, uiOptions, type FakeEngine } from '../fake-engine';
import { mountUi, type MountedUi } from '../shell';

const INVITER = 'a'.repeat(64);

let root: HTMLElement;
let engine: FakeEngine;
let page: MountedUi;

const buttonNamed = (caption: string) =>
  [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === caption);
const step = () => root.querySelector('.cardview .invite');

async function openInvite(card: { name: string } | null) {
  engine = fakeEngine();
  engine.ready = false;
  engine.peekCard.mockResolvedValue(
    card && { pk: INVITER, name: card.name, intro: '', skills: [], at: 1 },
  );
  root = document.createElement('div');
  document.body.replaceChildren(root);
  page = mountUi(root, engine, uiOptions({ add: npubOf(INVITER) }));
  await vi.advanceTimersByTimeAsync(16);
}

async function start() {
  const name = root.querySelector<HTMLInputElement>('[data-k="name"]')!;
  name.value = 'Ada';
  name.dispatchEvent(new Event('input'));
  buttonNamed('直接开始')!.click();
  await vi.advanceTimersByTimeAsync(16);
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  page.unmount();
  vi.useRealTimers();
});

describe('an invite opened by someone new', () => {
  test.each([
    ['with a card, by its name', { name: '<b>阿青</b>' }, '<b>阿青</b> 邀请你加好友'],
    ['without one, by the short ID', null, `${npubOf(INVITER).slice(0, 12)}… 邀请你加好友`],
  ])('the welcome page names the inviter %s', async (_what, card, heading) => {
    await openInvite(card);
    expect(engine.peekCard).toHaveBeenCalledExactlyOnceWith(INVITER);
    expect(root.querySelector('.welcome .invite h2')!.textContent).toBe(heading);
  });

  test('a link that names nobody shows no inviter and looks nothing up', async () => {
    engine = fakeEngine();
    engine.ready = false;
    root = document.createElement('div');
    document.body.replaceChildren(root);
    page = mountUi(root, engine, uiOptions({ add: 'not an id' }));
    await vi.advanceTimersByTimeAsync(16);
    expect(engine.peekCard).not.toHaveBeenCalled();
    expect(root.querySelector('.invite')).toBeNull();
  });

  test('after starting, the request waits for the card, or goes knowingly without one', async () => {
    await openInvite({ name: '阿青' });
    await start();
    expect(page.ui.view).toBe('card');
    expect(step()!.textContent).toContain('再把好友申请发给 阿青');
    expect(engine.hello).not.toHaveBeenCalled();
    buttonNamed('先不写，直接发送')!.click();
    await vi.advanceTimersByTimeAsync(16);
    expect(engine.hello).toHaveBeenCalledExactlyOnceWith(INVITER);
    expect([page.ui.view, page.ui.inbox]).toEqual(['inbox', INVITER]);
  });

  test('once the card is written the step offers the request, and goes when it is sent', async () => {
    await openInvite(null);
    await start();
    engine.state.intro = '写编译器';
    page.render();
    expect(buttonNamed('先不写，直接发送')).toBeUndefined();
    engine.hello.mockImplementation(async () => {
      engine.peers[INVITER] = { rel: 'outgoing' };
    });
    buttonNamed('发送好友申请')!.click();
    await vi.advanceTimersByTimeAsync(16);
    expect(engine.hello).toHaveBeenCalledExactlyOnceWith(INVITER);
    page.navigate('card');
    await vi.advanceTimersByTimeAsync(16);
    expect(step()).toBeNull();
  });

  test('a failed request shows its reason in the step and offers it again', async () => {
    await openInvite(null);
    await start();
    engine.hello.mockRejectedValue(new Error('中继连不上，稍后再试'));
    buttonNamed('先不写，直接发送')!.click();
    await vi.advanceTimersByTimeAsync(16);
    expect(page.ui.view).toBe('card');
    expect(step()!.querySelector('.err')!.textContent).toBe('中继连不上，稍后再试');
    expect(buttonNamed('先不写，直接发送')).toBeDefined();
  });
});
