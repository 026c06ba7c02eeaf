// Placeholder until the application shell lands: shows that the page started.
import type { ClientEngine } from '../client/engine';
import type { UiOptions } from '../client/types';

export function mountUi(root: HTMLElement, engine: ClientEngine, options: UiOptions): void {
  const line = document.createElement('p');
  line.textContent = `Pairloom · ${options.profile}`;
  root.replaceChildren(line);
  engine.onChange = () => {};
}
