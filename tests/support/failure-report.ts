// What a failed system test prints about what it had running: the page each person was on and
// what it showed, the problems the page logged, and the end of each relay's log. A failure in CI
// under load then says enough to find its cause without running it again.

type Describe = () => Promise<string> | string;

const running = new Map<number, { label: string; describe: Describe }>();
let nextId = 0;

/** Registers something to describe if the current test fails; returns the way to forget it. */
export function describeOnFailure(label: string, describe: Describe): () => void {
  const id = nextId++;
  running.set(id, { label, describe });
  return () => running.delete(id);
}

const READ_LIMIT_MS = 3_000;

/** Each registered thing's description, each read within a time limit so a hung page cannot hold the report. */
export async function failureReport(): Promise<string> {
  const parts: string[] = [];
  for (const { label, describe } of running.values()) {
    let timer: NodeJS.Timeout | undefined;
    const limit = new Promise<string>((resolve) => {
      timer = setTimeout(() => resolve(`(not read within ${READ_LIMIT_MS} ms)`), READ_LIMIT_MS);
    });
    try {
      parts.push(`--- ${label}\n${await Promise.race([Promise.resolve(describe()), limit])}`);
    } catch (err) {
      parts.push(`--- ${label}\n(could not be read: ${String(err)})`);
    } finally {
      clearTimeout(timer);
    }
  }
  return parts.join('\n');
}

/** The last `max` characters of a text, marked as cut when it was longer. */
export function tail(text: string, max: number): string {
  return text.length <= max ? text : `…${text.slice(text.length - max)}`;
}
