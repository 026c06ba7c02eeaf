// Text limits of the client and the normalising every text or tag list goes through on its way
// into the state, whether it comes from the user or from the network.

/** Lengths in Unicode code points, counted after trimming. */
export const Limits = { name: 40, intro: 2000, chat: 2000, skills: 8, skill: 24 } as const;

// Tab, LF, VT, FF, CR, the two Unicode line and paragraph separators, the byte-order mark and
// every space separator. One character at a time: a `\s+$` style regex backtracks
// quadratically on long inner runs of blanks, and this text comes from strangers.
const BLANK = /^[\t\n\v\f\r\u2028\u2029\uFEFF\p{Zs}]$/u;

/** Removes leading and trailing white space (all of the set above are BMP characters). */
export function trimText(s: string): string {
  let start = 0;
  let end = s.length;
  while (start < end && BLANK.test(s[start]!)) start++;
  while (end > start && BLANK.test(s[end - 1]!)) end--;
  return s.slice(start, end);
}

/** The trimmed text cut to its first `limit` code points; "" for anything that is not a text. */
export function clampChars(value: unknown, limit: number): string {
  if (typeof value !== 'string') return '';
  const text = trimText(value);
  let count = 0;
  let cut = 0;
  for (const ch of text) {
    if (count === limit) return text.slice(0, cut);
    count++;
    cut += ch.length;
  }
  return text;
}

/** Up to 8 distinct, non-empty tags of at most 24 code points each, first occurrence first. */
export function normalizeSkills(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  for (const item of value) {
    const tag = clampChars(item, Limits.skill);
    if (tag !== '' && !out.includes(tag)) out.push(tag);
    if (out.length === Limits.skills) break;
  }
  return out;
}
