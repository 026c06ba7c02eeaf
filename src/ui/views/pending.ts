// The rail views whose screens come later: each says so instead of showing an empty pane.
import type { View } from '../context';
import { el } from '../controls';

/** A placeholder view with its title and a line that it is not ready yet. */
export function pendingView(title: string): View<unknown> {
  return {
    render: () => ({
      layout: 'single',
      main: [
        el('header', { class: 'head' }, el('h2', null, title)),
        el('div', { class: 'body' }, el('div', { class: 'empty' }, el('p', null, '这部分还在做。'))),
      ],
    }),
  };
}
