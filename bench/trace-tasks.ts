// What the page's long tasks are made of, read from a Chromium trace of one run: for every
// main-thread task over the limit, the largest pieces of work inside it (script runs, style,
// layout, parsing, garbage collection) and the functions the CPU profiler sampled most while it
// ran. With the page built unminified (PAIRLOOM_MINIFY=0) the functions carry their own names.

/** The trace categories that `describeLongTasks` reads. */
export const TRACE_CATEGORIES = [
  'devtools.timeline',
  'disabled-by-default-devtools.timeline',
  'v8.execute',
  'blink.user_timing',
  'disabled-by-default-v8.cpu_profiler',
].join(',');

interface TraceEvent {
  name: string;
  ph: string;
  ts: number;
  dur?: number;
  pid: number;
  tid: number;
  id?: string;
  args?: Record<string, any>;
}

interface Sample {
  ts: number;
  frame: string;
  stack: string[];
}

const PIECES = new Set([
  'FunctionCall',
  'EvaluateScript',
  'v8.compile',
  'v8.compileModule',
  'ParseHTML',
  'UpdateLayoutTree',
  'Layout',
  'Paint',
  'PrePaint',
  'MajorGC',
  'MinorGC',
  'V8.GC_MARK_COMPACTOR',
  'TimerFire',
  'EventDispatch',
  'FireAnimationFrame',
  'HitTest',
  'Commit',
  'RunMicrotasks',
]);

function mainThread(events: TraceEvent[]): { pid: number; tid: number } | null {
  const named = events.filter(
    (e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain',
  );
  // The page's renderer is the one that ran the most tasks.
  let best: { pid: number; tid: number } | null = null;
  let most = -1;
  for (const t of named) {
    const n = events.filter((e) => e.pid === t.pid && e.tid === t.tid && e.name === 'RunTask').length;
    if (n > most) {
      most = n;
      best = { pid: t.pid, tid: t.tid };
    }
  }
  return best;
}

function samplesOf(events: TraceEvent[], pid: number, tid: number): Sample[] {
  // One profile per thread, named on that thread; its chunks come from the sampler's thread,
  // joined by id. Only the main thread's profile counts here.
  const profiles = new Map<string, { ts: number; nodes: Map<number, { frame: string; parent?: number }> }>();
  const samples: Sample[] = [];
  for (const e of events) {
    if (e.pid !== pid || e.id === undefined) continue;
    if (e.name === 'Profile' && e.tid === tid) {
      profiles.set(e.id, { ts: e.args?.data?.startTime ?? e.ts, nodes: new Map() });
    }
    const profile = profiles.get(e.id);
    if (e.name !== 'ProfileChunk' || !profile) continue;
    const data = e.args?.data ?? {};
    for (const n of data.cpuProfile?.nodes ?? []) {
      const cf = n.callFrame ?? {};
      const file = String(cf.url ?? '').split('/').pop();
      const frame = `${cf.functionName || '(anonymous)'}${file ? ` ${file}:${(cf.lineNumber ?? 0) + 1}` : ''}`;
      profile.nodes.set(n.id, { frame, parent: n.parent });
    }
    const ids: number[] = data.cpuProfile?.samples ?? [];
    const deltas: number[] = data.timeDeltas ?? [];
    ids.forEach((id, i) => {
      profile.ts += deltas[i] ?? 0;
      const stack: string[] = [];
      for (let at: number | undefined = id, guard = 0; at !== undefined && guard < 200; guard++) {
        const node = profile.nodes.get(at);
        if (!node) break;
        stack.push(node.frame);
        at = node.parent;
      }
      samples.push({ ts: profile.ts, frame: stack[0] ?? '?', stack });
    });
  }
  return samples;
}

function top(counts: Map<string, number>, n: number): string {
  return [...counts]
    .sort((a, b) => b[1] - a[1])
    .slice(0, n)
    .map(([k, v]) => `${k} ×${v}`)
    .join('; ');
}

/** Lines describing each main-thread task longer than `overMs`, timed from the navigation. */
export function describeLongTasks(traceText: string, overMs = 50): string[] {
  const parsed = JSON.parse(traceText) as { traceEvents?: TraceEvent[] } | TraceEvent[];
  const events = Array.isArray(parsed) ? parsed : (parsed.traceEvents ?? []);
  const main = mainThread(events);
  if (!main) return ['no renderer main thread in the trace'];
  const onMain = events.filter((e) => e.pid === main.pid && e.tid === main.tid);
  const nav = onMain.find((e) => e.name === 'navigationStart' || e.name === 'markAsMainFrame');
  const zero = nav?.ts ?? Math.min(...onMain.map((e) => e.ts));
  const samples = samplesOf(events, main.pid, main.tid);
  const out: string[] = [];
  for (const task of onMain) {
    if (task.name !== 'RunTask' || task.ph !== 'X' || (task.dur ?? 0) < overMs * 1000) continue;
    const end = task.ts + task.dur!;
    const pieces = new Map<string, number>();
    for (const e of onMain) {
      if (e.ph !== 'X' || e.ts < task.ts || e.ts >= end || !PIECES.has(e.name) || e === task) continue;
      const d = e.args?.data ?? {};
      const what =
        e.name === 'FunctionCall' || e.name === 'EvaluateScript'
          ? `${e.name} ${d.functionName || ''} ${String(d.url ?? '').split('/').pop()}:${d.lineNumber ?? ''}`
          : e.name === 'EventDispatch' || e.name === 'TimerFire'
            ? `${e.name} ${d.type ?? d.timerId ?? ''}`
            : e.name;
      pieces.set(what, (pieces.get(what) ?? 0) + Math.round((e.dur ?? 0) / 1000));
    }
    const leaves = new Map<string, number>();
    const inclusive = new Map<string, number>();
    for (const s of samples) {
      if (s.ts < task.ts || s.ts >= end) continue;
      leaves.set(s.frame, (leaves.get(s.frame) ?? 0) + 1);
      for (const f of new Set(s.stack)) {
        if (/\.js:/.test(f)) inclusive.set(f, (inclusive.get(f) ?? 0) + 1);
      }
    }
    out.push(
      `  task at ${((task.ts - zero) / 1000).toFixed(0)} ms, ${(task.dur! / 1000).toFixed(0)} ms: ` +
        [...pieces]
          .sort((a, b) => b[1] - a[1])
          .slice(0, 6)
          .map(([k, v]) => `${k.trim()} ${v} ms`)
          .join(', '),
    );
    if (leaves.size > 0) out.push(`    sampled leaves: ${top(leaves, 6)}`);
    if (inclusive.size > 0) out.push(`    sampled script frames: ${top(inclusive, 8)}`);
  }
  return out;
}
