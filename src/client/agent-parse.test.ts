import { describe, expect, it } from 'vitest';
import { clampList, clampText, cutUnits, extractJson, parseIntro, parseReport } from './agent-parse';

const ASTRAL = '𝄞'; // two UTF-16 units
// A lone half of a surrogate pair anywhere in the text.
const LONE_HALF = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

const EMPTY_FIELDS = {
  label: '',
  summary: '',
  common: [],
  mine: [],
  theirs: [],
  risks: [],
  icebreaker: '',
};

describe('extractJson', () => {
  it.each([
    ['a bare object', '{"a":1}', { a: 1 }],
    ['a code fence', '```json\n{"a": {"b": [1, "}"]}}\n```', { a: { b: [1, '}'] } }],
    ['a sentence before and after', '好的，报告如下：{"a":"x"} 希望有帮助。', { a: 'x' }],
    ['two objects', '{"a":1}\n{"b":2}', null],
    ['a stray closing brace after the object', '{"a":1} 完}', null],
    ['no opening brace', '没有对象 }', null],
    ['closing brace only before the opening one', '} 然后 {', null],
    ['a span that is not JSON', "{score: 85}", null],
    ['nothing', '', null],
  ])('%s', (_name, answer, want) => {
    expect(extractJson(answer)).toEqual(want);
  });
});

describe('clampText and clampList', () => {
  it('gives the empty text for anything but a text', () => {
    for (const value of [85, ['a'], null, undefined, { a: 'b' }, true]) {
      expect(clampText(value, 10)).toBe('');
    }
  });

  it('trims with the Unicode blanks first, then cuts by UTF-16 units', () => {
    expect(clampText('\u3000\uFEFF\u00A0 abcdef \u2028\t', 3)).toBe('abc');
    expect(clampText(`  ${ASTRAL}${ASTRAL}x`, 4)).toBe(ASTRAL + ASTRAL);
    // The cut leaves trailing blanks inside the kept part as they are.
    expect(clampText('ab  cd', 4)).toBe('ab  ');
  });

  it('never leaves half a surrogate pair at a cut', () => {
    // High halves at both ends of their range, D800 and DBFF, and one inside it.
    for (const astral of [ASTRAL, '\u{10000}', '\u{10FFFF}']) {
      for (let limit = 0; limit <= 9; limit++) {
        const out = clampText(`a${astral.repeat(4)}`, limit);
        const at = `${astral.codePointAt(0)!.toString(16)}, limit ${limit}`;
        expect(out, at).not.toMatch(LONE_HALF);
        expect(out.length, at).toBe(limit === 0 ? 0 : limit % 2 === 1 ? limit : limit - 1);
      }
      expect(cutUnits(astral, 1)).toBe('');
    }
  });

  it('keeps the first six non-empty texts of a list, each trimmed and cut to 200 units', () => {
    const long = 'x'.repeat(250);
    const list = [' a ', '', 7, 'b', '  ', long, 'c', 'd', 'e', 'f'];
    expect(clampList(list)).toEqual(['a', 'b', 'x'.repeat(200), 'c', 'd', 'e']);
  });

  it('gives the empty list for anything but a list', () => {
    for (const value of ['a, b', { 0: 'a' }, null, undefined, 3]) expect(clampList(value)).toEqual([]);
  });
});

describe('parseReport', () => {
  const full = {
    score: 84,
    label: ' 值得聊聊 ',
    summary: '方向一致。',
    common: ['分布式'],
    mine: ['前端'],
    theirs: ['存储'],
    risks: ['时区'],
    icebreaker: '你们怎么做一致性？',
  };

  it('reads a structured report through a code fence and a preface', () => {
    const answer = `这是报告：\n\`\`\`json\n${JSON.stringify(full, null, 2)}\n\`\`\`\n以上。`;
    expect(parseReport(answer)).toEqual({ ...full, label: '值得聊聊' });
  });

  it('converts the score by its rules', () => {
    const cases: [string, unknown, number | null][] = [
      ['a text holding 85', '85', 85],
      ['a text with blanks', ' 85\u3000', 85],
      ['a half rounds upward', 84.5, 85],
      ['a text with sign, fraction and exponent', '+7.45e1', 75],
      ['a text with a half', '84.5', 85],
      ['a text of a bare fraction with two digits', '.25', 0],
      ['a text with a signed exponent', '1e+2', 100],
      ['a bare fraction', '.5', 1],
      ['a trailing point', '5.', 5],
      ['above the range', 150, 100],
      ['below the range', -3, 0],
      ['a negative half rounds to 0', -0.4, 0],
      ['null', null, 0],
      ['an empty text', '', 0],
      ['an all-blank text', ' \t ', 0],
      ['true', true, 1],
      ['false', false, 0],
      ['a text in words', '八十五', null],
      ['a number with a unit', '85分', null],
      ['hexadecimal', '0x55', null],
      ['a text for infinity', 'Infinity', null],
      ['an overflowing text', '1e400', null],
      ['an object', { value: 85 }, null],
      ['a list', [85], null],
    ];
    for (const [name, score, want] of cases) {
      const answer = JSON.stringify({ score, label: 'L' });
      const got = parseReport(answer);
      if (want === null) expect(got, name).toEqual({ text: answer });
      else expect(got, name).toEqual({ ...EMPTY_FIELDS, score: want, label: 'L' });
    }
  });

  it('an overflowing JSON number and a missing score give the plain form', () => {
    expect(parseReport('{"score": 1e400}')).toEqual({ text: '{"score": 1e400}' });
    expect(parseReport(' {"label":"好"} ')).toEqual({ text: '{"label":"好"}' });
  });

  it('a score alone gives the structured form with every other field empty', () => {
    expect(parseReport('{"score": 60}')).toEqual({ ...EMPTY_FIELDS, score: 60 });
  });

  it('clamps the texts and lists of the structured form', () => {
    const answer = JSON.stringify({
      score: '90',
      label: '标'.repeat(39) + ASTRAL,
      summary: 's'.repeat(700),
      icebreaker: 42,
      common: ['', 'a', 3, 'b', 'c', 'd', 'e', 'f', 'g', '  '],
      mine: 'not a list',
    });
    const got = parseReport(answer);
    expect(got).toMatchObject({
      score: 90,
      label: '标'.repeat(39),
      summary: 's'.repeat(600),
      icebreaker: '',
      common: ['a', 'b', 'c', 'd', 'e', 'f'],
      mine: [],
    });
  });

  it('gives the plain form, trimmed and cut to 4000 units, for any other answer', () => {
    expect(parseReport('')).toEqual({ text: '' });
    expect(parseReport('{"score":1}{"score":2}')).toEqual({ text: '{"score":1}{"score":2}' });
    const prose = `\n  ${'字'.repeat(3999)}${ASTRAL}尾  `;
    expect(parseReport(prose)).toEqual({ text: '字'.repeat(3999) });
  });
});

describe('parseIntro', () => {
  it.each([
    {
      name: 'an object with intro and skills',
      answer: '```\n{"intro": " 我做分布式存储。 ", "skills": ["Go", "", "存储", 5]}\n```',
      want: { intro: '我做分布式存储。', skills: ['Go', '存储'] },
    },
    {
      name: 'plain prose becomes the intro with no skills',
      answer: '  我是一名后端开发者，擅长 Go。\n',
      want: { intro: '我是一名后端开发者，擅长 Go。', skills: [] },
    },
    {
      name: 'a numeric intro makes the whole answer the intro',
      answer: '{"intro": 5, "skills": ["Go"]}',
      want: { intro: '{"intro": 5, "skills": ["Go"]}', skills: [] },
    },
    {
      name: 'a blank intro makes the whole answer the intro',
      answer: '{"intro": "  "}',
      want: { intro: '{"intro": "  "}', skills: [] },
    },
    { name: 'an empty answer', answer: '', want: { intro: '', skills: [] } },
  ])('$name', ({ answer, want }) => {
    expect(parseIntro(answer)).toEqual(want);
  });

  it('fills the 2000-unit limit with Chinese or with characters outside the BMP', () => {
    const chinese = '中'.repeat(2000);
    expect(parseIntro(JSON.stringify({ intro: chinese + '多' })).intro).toBe(chinese);
    const astral = ASTRAL.repeat(1000);
    expect(parseIntro(JSON.stringify({ intro: astral + ASTRAL })).intro).toBe(astral);
    // One unit off: the last pair would be split, so it goes whole.
    const shifted = parseIntro(`a${astral}`).intro;
    expect(shifted).toBe(`a${ASTRAL.repeat(999)}`);
    expect(shifted).not.toMatch(LONE_HALF);
  });
});
