// The rail views whose screens come later: each says so instead of showing an empty pane.
import { el, type ViewLayout, type ViewName } from '../shell';

const TITLES: Partial<Record<ViewName, string>> = {
  plaza: '广场',
  inbox: '报告箱',
  projects: '项目',
  card: '名片',
};

/** A placeholder view with its title and a line that it is not ready yet. */
export function renderPending(view: ViewName): ViewLayout {
  return {
    layout: 'single',
    main: [
      el('header', { class: 'head' }, el('h2', null, TITLES[view] ?? '')),
      el('div', { class: 'body' }, el('div', { class: 'empty' }, el('p', null, '这部分还在做。'))),
    ],
  };
}
