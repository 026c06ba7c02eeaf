import { describe, expect, it } from 'vitest';
import { clampChars, Limits, normalizeSkills, trimText } from './limits';

describe('trimText', () => {
  it('strips exactly the listed white space from both ends', () => {
    const blanks = '\t\n\v\f\r\u2028\u2029\ufeff \u00a0\u1680\u2000\u200a\u202f\u205f\u3000';
    expect(trimText(blanks + 'a b' + blanks)).toBe('a b');
    // Not white space here: NEL, the zero-width space and the Mongolian vowel separator.
    for (const kept of ['\u0085', '\u200b', '\u180e']) expect(trimText(kept + 'x' + kept)).toBe(kept + 'x' + kept);
    expect(trimText(blanks)).toBe('');
  });

  it('takes linear time on long inner runs of blanks', () => {
    const text = 'a' + ' '.repeat(200_000) + 'b';
    expect(trimText(text)).toBe(text);
  });
});

describe('clampChars', () => {
  it.each([
    ['a three-letter word in blanks, limit 2', '  abc  ', 2, 'ab'],
    ['a number', 123, 2, ''],
    ['null', null, 5, ''],
    ['a list', ['abc'], 5, ''],
    ['blanks only', ' \u3000\n', 5, ''],
    ['41 emoji to 40', '😀'.repeat(41), Limits.name, '😀'.repeat(40)],
    ['Chinese within the limit', '  你好，世界 ', 40, '你好，世界'],
    ['inner blanks kept, trailing ones after the cut kept', 'ab  cd', 3, 'ab '],
    ['limit 0', 'abc', 0, ''],
  ])('%s', (_name, value, limit, expected) => {
    expect(clampChars(value, limit)).toBe(expected);
  });
});

describe('normalizeSkills', () => {
  it.each([
    ['not a list', 'rust', []],
    ['empty and non-text items dropped', ['', '  ', 3, null, { a: 1 }, 'go'], ['go']],
    ['duplicates once trimmed dropped, first keeps its place', ['go', 'rust', ' go ', 'rust\n'], ['go', 'rust']],
    ['letter case makes tags distinct', ['Rust', 'rust'], ['Rust', 'rust']],
    ['ten distinct tags keep the first eight', 'abcdefghij'.split(''), 'abcdefgh'.split('')],
    ['duplicates do not use up places', ['a', 'a', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'], 'abcdefgh'.split('')],
    ['each tag cut to 24 code points', ['x'.repeat(30), '中'.repeat(25)], ['x'.repeat(24), '中'.repeat(24)]],
    ['tags equal after the cut count as duplicates', ['y'.repeat(25), 'y'.repeat(26)], ['y'.repeat(24)]],
  ])('%s', (_name, value, expected) => {
    expect(normalizeSkills(value)).toEqual(expected);
  });
});
