// What the mount hands every view, and what a view gives back. A view is a function of its
// context that returns its layout; it reads the state and the engine and never changes either
// while it builds. Changes happen in the handlers it attaches (clicks, keys, tasks) and in its
// `prepare` step, which the mount runs before each build. The profile's state reaches a view
// read-only (each view declares its part of the engine with `DeepReadonly`): a change is one of
// the engine's operations, which saves and notifies the page.
import type { UiOptions } from '../client/types';
import type { ToastAction, UiState, ViewName } from './state';

/** What a view's function returns. */
export interface ViewLayout {
  /** "split": side list and detail pane; "stack": tool pane and main pane; "single": main only. */
  layout: 'split' | 'stack' | 'single';
  side?: HTMLElement;
  main: HTMLElement | HTMLElement[];
}

/** The mounted page's state and its render loop, as the handlers of views and controls use them. */
export interface Page {
  readonly ui: UiState;
  /**
   * A render within 16 ms; many requests give one render, none during a composition or while the
   * main pointer button is down in the page (those wait for its end).
   */
  scheduleRender(): void;
  /** Rebuilds the whole tree now. */
  render(): void;
  /** Switches the view; `fields` are copied last, so a `detail` of true among them wins. */
  navigate(view: ViewName, fields?: Partial<UiState>): void;
  /** Runs `action` under the task key; a second start while it runs is dropped. Never fails. */
  runTask(key: string, action: () => unknown): Promise<void>;
  /**
   * Shows `text` for 3.5 s, with a button for `action` when given; a new toast replaces the old
   * one and gets the full time.
   */
  showToast(text: string, action?: ToastAction): void;
}

/**
 * Everything a view is built from. `E` is the part of the engine the view uses, declared by the
 * view itself, so that a test double needs only that part and the mount's engine must have it.
 */
export interface ViewContext<E> extends Page {
  readonly engine: E;
  readonly options: UiOptions;
}

/** One entry of the mount's view registry. */
export interface View<E> {
  /**
   * Runs before each build while the view is current: the place for effects that follow from
   * what is about to be shown (moving a read mark). It may change the engine or the state.
   */
  prepare?: (ctx: ViewContext<E>) => void;
  /**
   * Runs when navigation makes the view current (also when it already was), after the new
   * fields are in place: the place to start what entering the view asks for (a search, a probe).
   */
  enter?: (ctx: ViewContext<E>) => void;
  /** Builds the view; changes nothing. */
  render: (ctx: ViewContext<E>) => ViewLayout;
}
