// Reading an agent's free-form answer: the JSON object inside it, the text and list limits, and
// the two results the client keeps (a match report, a self-introduction draft). Limits here count
// UTF-16 code units, unlike the card limits, which count characters.
import { trimText } from './limits';
import type { ReportFields } from './types';

/** The transient result of a self-introduction answer, put into the card form's drafts. */
export interface IntroDraft {
  intro: string;
  skills: string[];
}

export const ReportLimits = {
  label: 40,
  summary: 600,
  icebreaker: 300,
  text: 4000,
  item: 200,
  items: 6,
} as const;
export const INTRO_LIMIT = 2000;

/** The first `limit` units; a pair split by the cut loses its high half too, so no lone half is left. */
export function cutUnits(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const last = text.charCodeAt(limit - 1);
  const end = last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit;
  return text.slice(0, Math.max(end, 0));
}

/** The object between the first "{" and the last "}", or null when that span is not JSON. */
export function extractJson(answer: string): Record<string, unknown> | null {
  const first = answer.indexOf('{');
  const last = answer.lastIndexOf('}');
  if (first < 0 || last < first) return null;
  try {
    return JSON.parse(answer.slice(first, last + 1)) as Record<string, unknown>;
  } catch {
    return null;
  }
}

/** A text, trimmed and cut to `limit` units; anything else gives "". */
export function clampText(value: unknown, limit: number): string {
  return typeof value === 'string' ? cutUnits(trimText(value), limit) : '';
}

/** At most 6 non-empty texts of at most 200 units, in order; anything but a list gives []. */
export function clampList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  for (const item of value) {
    const text = clampText(item, ReportLimits.item);
    if (text !== '') out.push(text);
    if (out.length === ReportLimits.items) break;
  }
  return out;
}

export function parseIntro(answer: string): IntroDraft {
  const obj = extractJson(answer);
  const intro = obj ? clampText(obj.intro, INTRO_LIMIT) : '';
  if (intro !== '') return { intro, skills: clampList(obj!.skills) };
  return { intro: clampText(answer, INTRO_LIMIT), skills: [] };
}

// Optional sign, digits with an optional fraction (or a bare fraction), optional exponent.
const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

/** The number a score stands for, or null when it is not usable. */
function scoreValue(value: unknown): number | null {
  let n: number;
  if (typeof value === 'number') n = value;
  else if (typeof value === 'boolean') n = value ? 1 : 0;
  else if (value === null) n = 0;
  else if (typeof value === 'string') {
    const text = trimText(value);
    if (text === '') n = 0;
    else if (DECIMAL.test(text)) n = Number(text);
    else return null;
  } else return null;
  return Number.isFinite(n) ? n : null;
}

export function parseReport(answer: string): ReportFields {
  const obj = extractJson(answer);
  const score = obj ? scoreValue(obj.score) : null;
  if (obj === null || score === null) return { text: clampText(answer, ReportLimits.text) };
  return {
    // Math.round takes halves upward (84.5 → 85); max with +0 also turns a -0 into 0.
    score: Math.min(100, Math.max(0, Math.round(score))),
    label: clampText(obj.label, ReportLimits.label),
    summary: clampText(obj.summary, ReportLimits.summary),
    common: clampList(obj.common),
    mine: clampList(obj.mine),
    theirs: clampList(obj.theirs),
    risks: clampList(obj.risks),
    icebreaker: clampText(obj.icebreaker, ReportLimits.icebreaker),
  };
}
