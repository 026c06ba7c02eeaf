// Runs the replay in the page and leaves the figures on `window.replayResult`.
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

void runReplay(params.get('ws')!, params.get('sk')!).then((r) => {
  // Long-task entries are delivered after the task; give the observer one more turn.
  setTimeout(() => {
    window.replayResult = {
      ...r,
      longTasks: longTasks.length,
      longestTaskMs: Math.max(0, ...longTasks),
    };
  }, 100);
});
