// @vitest-environment happy-dom
import { describe, expect, test, vi } from 'vitest';
import type { ViewContext } from '../context';
import { fakeEngine, message, uiOptions, type FakeEngine } from '../fake-engine';
import { createUiState, type UiState } from '../state';
import { addView } from './add';
import { messagesView } from './messages';
import { cardView } from './card';
import { inboxView } from './inbox';
import { plazaView } from './plaza';
import { projectsView } from './projects';
import { renderWelcome } from './welcome';

const FRIEND = 'a'.repeat(64);
const ASKER = 'b'.repeat(64);

function context(ui: UiState, engine: FakeEngine): ViewContext<FakeEngine> {
  return {
    ui,
    engine,
    options: uiOptions({ add: 'npub1xyz' }),
    scheduleRender: vi.fn(),
    render: vi.fn(),
    navigate: vi.fn(),
    runTask: vi.fn(async () => {}),
    showToast: vi.fn(),
  };
}

const spies = (ctx: ViewContext<FakeEngine>) => {
  const { engine } = ctx;
  return [
    ctx.scheduleRender, ctx.render, ctx.navigate, ctx.runTask, ctx.showToast,
    engine.markRead, engine.block, engine.chat, engine.note, engine.hello, engine.fetchCard,
    engine.create, engine.connect, engine.importKey, engine.save, engine.officialStatus,
    engine.official, engine.search, engine.setProfile, engine.publishCard, engine.close,
    engine.accept, engine.ignore,
  ] as unknown as ReturnType<typeof vi.fn>[];
};

// Fields never typed in, an armed button, an open conversation with unread messages, a time no
// clock can show: everything a build might be tempted to settle on the way.
function busyState(): UiState {
  return {
    ...createUiState(),
    peer: FRIEND,
    inbox: ASKER,
    detail: true,
    confirm: `del:${FRIEND}`,
    busy: { chat: true },
    err: { add: 'x' },
  };
}

describe('building a view changes nothing', () => {
  test.each([
    ['messages', (ctx: ViewContext<FakeEngine>) => messagesView.render(ctx)],
    ['add', (ctx: ViewContext<FakeEngine>) => addView.render(ctx)],
    ['plaza', (ctx: ViewContext<FakeEngine>) => plazaView.render(ctx)],
    ['inbox', (ctx: ViewContext<FakeEngine>) => inboxView.render(ctx)],
    ['projects', (ctx: ViewContext<FakeEngine>) => projectsView.render(ctx)],
    ['card', (ctx: ViewContext<FakeEngine>) => cardView.render(ctx)],
    ['welcome', (ctx: ViewContext<FakeEngine>) => renderWelcome(ctx)],
  ])('%s', (_name, build) => {
    const engine = fakeEngine({
      [FRIEND]: { rel: 'friend', unread: 2, thread: [message('hi', 1e300), message('yo', 5)] },
      [ASKER]: { rel: 'incoming' },
    });
    const ctx = context(busyState(), engine);
    engine.state.projects.push({ path: '/src/a', name: 'a', include: true });
    const before = structuredClone(ctx.ui);
    const stored = structuredClone(engine.state);
    build(ctx);
    build(ctx);
    expect(ctx.ui).toEqual(before);
    expect(engine.state).toEqual(stored);
    expect(engine.unread(FRIEND)).toBe(2);
    for (const spy of spies(ctx)) expect(spy).not.toHaveBeenCalled();
  });

  test('the messages view moves the read mark in its step before the build', () => {
    const engine = fakeEngine({ [FRIEND]: { rel: 'friend', unread: 2 }, [ASKER]: { rel: 'none' } });
    const ctx = context(busyState(), engine);
    messagesView.prepare!(ctx);
    expect(engine.markRead).toHaveBeenCalledExactlyOnceWith(FRIEND);
    // Someone who is no longer a friend has no conversation to mark.
    engine.markRead.mockClear();
    messagesView.prepare!(context({ ...busyState(), peer: ASKER }, engine));
    expect(engine.markRead).not.toHaveBeenCalled();
  });
});
