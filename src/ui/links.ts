// Web addresses inside a chat message, found so the message can show them as links. The text comes
// from strangers: the scan is one pass of a regex without nested repetition, the number of links
// and the length of each are bounded, and only http and https ever become a link.
import { el, type Child } from './dom';

/** A run of a message: plain text, or a web address with the link target it opens. */
export type TextPart = { text: string; href?: string };

/** More links than this in one message stay text: nobody reads a wall of them. */
export const MAX_LINKS = 50;
/** A longer address stays text. */
export const MAX_LINK_LENGTH = 2000;

// Printable ASCII without blanks, quotes, angle brackets and the backtick: an address ends at the
// first character outside it, so Chinese text and full-width punctuation written right after it
// are not swallowed.
const ADDRESS = /\bhttps?:\/\/[\x21\x23-\x3b\x3d\x3f-\x5f\x61-\x7e]+/gi;
const HOST_START = /^https?:\/\/[a-z0-9[]/i;
// Punctuation that ends a sentence rather than an address.
const TRAILING = new Set(['.', ',', ';', ':', '!', '?', "'", '*']);
const CLOSING: Record<string, string> = { ')': '(', ']': '[', '}': '{' };

/** The address without what a sentence put after it: "(see https://a.example/x)." keeps "/x". */
function trimTrailing(address: string): string {
  // Bracket counts of the part kept so far, updated as characters are dropped: one pass.
  const open: Record<string, number> = { '(': 0, '[': 0, '{': 0 };
  const close: Record<string, number> = { ')': 0, ']': 0, '}': 0 };
  for (const c of address) {
    if (c in open) open[c]!++;
    else if (c in close) close[c]!++;
  }
  let end = address.length;
  for (;;) {
    const last = address[end - 1]!;
    const opening = CLOSING[last];
    if (TRAILING.has(last)) end--;
    else if (opening !== undefined && close[last]! > open[opening]!) {
      close[last]!--;
      end--;
    } else return address.slice(0, end);
  }
}

/** The link target of an address, or null when it is not a usable http(s) address. */
function linkTarget(address: string): string | null {
  // The parser would make "http:///x" an address of the host "x": the text must show the host.
  if (!HOST_START.test(address)) return null;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.hostname === '') return null;
  return url.href;
}

/** Splits `text` into plain runs and web addresses, in order; joined, the runs give `text` back. */
export function linkParts(text: string): TextPart[] {
  const parts: TextPart[] = [];
  let plainFrom = 0;
  let links = 0;
  for (const match of text.matchAll(ADDRESS)) {
    if (links === MAX_LINKS) break;
    if (match[0].length > MAX_LINK_LENGTH) continue;
    const address = trimTrailing(match[0]);
    const href = linkTarget(address);
    if (href === null) continue;
    const start = match.index;
    if (start > plainFrom) parts.push({ text: text.slice(plainFrom, start) });
    parts.push({ text: address, href });
    plainFrom = start + address.length;
    links++;
  }
  if (plainFrom < text.length || parts.length === 0) parts.push({ text: text.slice(plainFrom) });
  return parts;
}

/**
 * The message as children: web addresses as links that open outside the page (a new tab in the
 * browser; the desktop host hands a clicked one to the system browser), the rest as text.
 */
export function linkedText(text: string): Child[] {
  return linkParts(text).map((part) =>
    part.href === undefined
      ? part.text
      : el('a', { href: part.href, target: '_blank', rel: 'noopener noreferrer' }, part.text),
  );
}
