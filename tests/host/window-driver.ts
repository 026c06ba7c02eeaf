// Drives the page in the host's window as a person would: elements are found by what shows on
// screen, then clicked and typed into through WebDriver's own input, so every step goes through
// the real web view's event handling. Waits poll the page for a condition, never a fixed time.
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';
import type { HostSession } from './desktop';

const run = promisify(execFile);
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const repoRoot = resolve(new URL('../..', import.meta.url).pathname);
export const shotDir = join(repoRoot, 'build/site-screenshots');

type ElementRef = { [ELEMENT]: string };

export interface Match {
  /** Part of the element's text, or all of it (trimmed) with `exact`. */
  text?: string;
  exact?: boolean;
  /** How long to wait for the element to show; 20 s unless told. */
  timeoutMs?: number;
  /** Look only inside the first shown element matching this selector that holds this text. */
  within?: { css: string; text: string };
}

export class WindowDriver {
  /** `display` and `windowId` name the host's X window, for pictures of what is on screen. */
  constructor(
    readonly host: HostSession,
    private readonly display: string,
    private readonly windowId: string,
  ) {}

  /** The first shown element matching `css` (and the text), or undefined. */
  async find(css: string, match: Match = {}): Promise<string | undefined> {
    const search = `const [css, text, exact, within] = arguments;
      const shown = (e) => e.getClientRects().length > 0;
      const scope = within
        ? [...document.querySelectorAll(within.css)]
            .find((e) => shown(e) && e.textContent.includes(within.text))
        : document;
      const hit = scope && [...scope.querySelectorAll(css)].find((e) => {
        // An option of a closed select list has no box of its own, yet it can be chosen.
        if (!shown(e) && e.tagName !== 'OPTION') return false;
        if (text === null) return true;
        const seen = e.textContent.trim();
        return exact ? seen === text : seen.includes(text);
      });
      done(hit ?? null);`;
    const args = [css, match.text ?? null, match.exact ?? false, match.within ?? null];
    const found = await this.host.script<ElementRef | null>(search, ...args).catch((error: unknown) => {
      // A render between the script's answer and the driver's hold on the element replaces
      // it: that counts as not found yet.
      if (String(error).includes('stale element reference')) return null;
      throw error;
    });
    return found ? found[ELEMENT] : undefined;
  }

  /** Waits until an element matching `css` (and the text) shows, and answers it. */
  async waitFor(css: string, match: Match = {}): Promise<string> {
    const timeoutMs = match.timeoutMs ?? 20_000;
    const scope = match.within ? ` in ${match.within.css} with "${match.within.text}"` : '';
    const what = `${css}${match.text ? ` with "${match.text}"` : ''}${scope}`;
    return this.until(what, timeoutMs, () =>
      this.find(css, match),
    );
  }

  /** Waits until `probe` answers something other than undefined. */
  async until<T>(what: string, timeoutMs: number, probe: () => Promise<T | undefined>): Promise<T> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await probe();
      if (value !== undefined) return value;
      if (Date.now() > deadline) {
        const shown = await this.host.script<string>(`done(document.body.innerText.slice(0, 3000))`);
        throw new Error(`timed out waiting for ${what}; the page shows:\n${shown}`);
      }
      await new Promise((next) => setTimeout(next, 50));
    }
  }

  /**
   * Finds the element and acts on it. The page rebuilds its whole tree on every render, so an
   * element found a moment ago may be gone: then it is found again and the action repeated.
   */
  private async act(css: string, match: Match, action: (id: string) => Promise<void>) {
    for (let attempt = 1; ; attempt++) {
      const id = await this.waitFor(css, match);
      try {
        await action(id);
        return;
      } catch (error) {
        if (attempt >= 5 || !String(error).includes('stale element reference')) throw error;
      }
    }
  }

  click(css: string, match: Match = {}): Promise<void> {
    return this.act(css, match, async (id) => {
      await this.host.command('POST', `/element/${id}/click`, {});
    });
  }

  /** A button by its caption, exactly. */
  button(caption: string, scope = ''): Promise<void> {
    return this.click(`${scope} button`.trim(), { text: caption, exact: true });
  }

  /** Empties a field and types `value` into it key by key. */
  fill(css: string, value: string): Promise<void> {
    return this.act(css, {}, async (id) => {
      await this.host.command('POST', `/element/${id}/clear`, {});
      await this.host.command('POST', `/element/${id}/value`, { text: value });
    });
  }

  /** Chooses the option of a select list whose value is `value`. */
  async choose(selectCss: string, value: string): Promise<void> {
    await this.click(`${selectCss} option[value="${value}"]`);
  }

  /** The text of every shown element matching `css`, in document order. */
  texts(css: string): Promise<string[]> {
    return this.host.script<string[]>(
      `done([...document.querySelectorAll(arguments[0])]
        .filter((e) => e.getClientRects().length > 0).map((e) => e.textContent));`,
      css,
    );
  }

  /** Goes to a view through the rail. */
  rail(caption: string): Promise<void> {
    return this.click('nav.rail button', { text: caption });
  }

  toast(text: string): Promise<string> {
    return this.waitFor('.toast', { text });
  }

  /**
   * Starts recording what would show in a developer console: uncaught errors, rejected
   * promises nobody handled, console errors and security policy violations.
   */
  async watchProblems(): Promise<void> {
    await this.host.script(`
      if (!window.__problems) {
        const list = (window.__problems = []);
        addEventListener('securitypolicyviolation',
          (e) => list.push('csp: ' + e.violatedDirective + ' ' + e.blockedURI), true);
        addEventListener('error',
          (e) => list.push('error: ' + (e.message || (e.target && e.target.outerHTML))), true);
        addEventListener('unhandledrejection', (e) => list.push('rejection: ' + String(e.reason)));
        const original = console.error.bind(console);
        console.error = (...args) => {
          list.push('console: ' + args.map(String).join(' '));
          original(...args);
        };
      }
      done();`);
  }

  problems(): Promise<string[]> {
    return this.host.script<string[]>(`done(window.__problems ?? ['problem watch not installed'])`);
  }

  /**
   * Saves the window as the X server shows it to build/site-screenshots/desktop-{name}.png.
   * The driver's own snapshot leaves out what sits in a scrolled pane, so the picture is taken
   * from the screen once the last render has been painted (the frame after next).
   */
  async screenshot(name: string): Promise<string> {
    mkdirSync(shotDir, { recursive: true });
    const file = join(shotDir, `desktop-${name}.png`);
    await this.host.script(`requestAnimationFrame(() => requestAnimationFrame(() => done()))`);
    await run('import', ['-window', this.windowId, file], {
      env: { ...process.env, DISPLAY: this.display },
    });
    return file;
  }
}

/** Creates an identity on the welcome view; a new identity lands in the card view. */
export async function startIdentity(w: WindowDriver, name: string): Promise<void> {
  await w.fill('[data-k="name"]', name);
  await w.button('直接开始');
  await w.waitFor('nav.rail button[aria-current="page"]', { text: '名片' });
}

/** Writes the own card in the card view and saves it without publishing. */
export async function writeCard(w: WindowDriver, intro: string, tags: string): Promise<void> {
  await w.fill('[data-k="card.intro"]', intro);
  await w.fill('[data-k="card.skills"]', tags);
  await w.button('保存');
  await w.toast('已保存。');
}

/** Names the agent command in the card view's settings and runs its test there. */
export async function useAgentCommand(w: WindowDriver, command: string): Promise<void> {
  await w.fill('[data-k="agentCmd"]', command);
  await w.button('测试');
  await w.waitFor('p', { text: 'Agent 回复：收到', exact: true });
}
