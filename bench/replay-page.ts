// Runs the replay in the page and leaves the figures on `window.replayResult`.
import { WorkerChecker } from '../src/client/dm-checkers';
import { runReplay } from './replay-core';

declare global {
  interface Window {
    replayResult?: unknown;
  }
}

const params = new URLSearchParams(location.search);
const longTasks: number[] = [];
new PerformanceObserver((list) => {
  for (const entry of list.getEntries()) longTasks.push(entry.duration);
}).observe({ type: 'longtask', buffered: true });

// As the app page does: checks in workers, one per core.
const checker = WorkerChecker.start('/dm-check-worker.js', navigator.hardwareConcurrency) ?? undefined;
void runReplay(params.get('ws')!, params.get('sk')!, undefined, checker).then((r) => {
  // Long-task entries are delivered after the task; give the observer one more turn.
  setTimeout(() => {
    window.replayResult = {
      ...r,
      checkMode: checker?.mode ?? 'page',
      longTasks: longTasks.length,
      longestTaskMs: Math.max(0, ...longTasks),
    };
  }, 100);
});
