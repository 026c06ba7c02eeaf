// The one place where a name card's three fields are clamped on their way into the state,
// whether they come from the user, a hello or accept, or a card event on the relay.
import { clampChars, Limits, normalizeSkills } from './limits';
import type { CardFields } from './types';

/** A display name: at most 40 code points after trimming; "" for anything but a text. */
export function clampName(value: unknown): string {
  return clampChars(value, Limits.name);
}

/** A self-introduction: at most 2000 code points after trimming. */
export function clampIntro(value: unknown): string {
  return clampChars(value, Limits.intro);
}

/** The card fields of any record: missing or mistyped fields become "" or the empty list. */
export function cardFields(card: { name?: unknown; intro?: unknown; skills?: unknown }): CardFields {
  return {
    name: clampName(card.name),
    intro: clampIntro(card.intro),
    skills: normalizeSkills(card.skills),
  };
}
