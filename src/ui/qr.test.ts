// @vitest-environment happy-dom
import { describe, expect, test } from 'vitest';
import { qrSvg } from './qr';

const LINK =
  'https://pairloom.example/app#add=' +
  'npub1sg6plzptd64u62a878hep2kev88swjh3tw00gjsfl8f237lmu63q0uf63m';

// Byte-mode capacity at error level M for versions 1 to 8 (ISO/IEC 18004, table 7).
const CAPACITY_M = [14, 26, 42, 62, 84, 106, 122, 152];

function expectedSide(bytes: number): number {
  const version = CAPACITY_M.findIndex((max) => bytes <= max) + 1;
  return 17 + 4 * version;
}

/** The dark modules of a drawn code as "column row" keys, and its side from the view box. */
function modules(image: SVGSVGElement) {
  const n = Number(image.getAttribute('viewBox')!.split(' ')[2]);
  const d = image.querySelector('path')!.getAttribute('d')!;
  const squares = d.match(/M\d+ \d+h1v1h-1z/g)!;
  expect(squares.join('')).toBe(d);
  const dark = new Set(squares.map((s) => s.slice(1, -8)));
  return { n, dark: (c: number, r: number) => dark.has(`${c} ${r}`), keys: [...dark] };
}

// The 15 format bits with their BCH(15,5) code and the fixed mask of the standard.
function formatBits(data: number): number {
  let rem = data << 10;
  for (let i = 14; i >= 10; i -= 1) if ((rem >> i) & 1) rem ^= 0x537 << (i - 10);
  return ((data << 10) | rem) ^ 0x5412;
}

describe('qrSvg', () => {
  test.each([
    ['an invite link', LINK, LINK.length],
    ['14 ASCII bytes (fills version 1)', 'a'.repeat(14), 14],
    ['15 ASCII bytes', 'a'.repeat(15), 15],
    ['five CJK characters, 15 bytes in UTF-8', '你好你好你', 15],
  ])('%s gives the smallest version that holds its bytes', (_case, text, bytes) => {
    expect(modules(qrSvg(text)).n).toBe(expectedSide(bytes));
  });

  test('the image: view box, crisp edges, one path in the rail colour', () => {
    const image = qrSvg(LINK);
    expect(image.namespaceURI).toBe('http://www.w3.org/2000/svg');
    expect(image.getAttribute('viewBox')).toBe('0 0 41 41');
    expect(image.getAttribute('shape-rendering')).toBe('crispEdges');
    expect(image.children).toHaveLength(1);
    expect(image.firstElementChild!.getAttribute('fill')).toBe('#24122F');
  });

  test('the same text draws the same image', () => {
    expect(qrSvg(LINK).outerHTML).toBe(qrSvg(LINK).outerHTML);
    expect(qrSvg(LINK).outerHTML).not.toBe(qrSvg(`${LINK}x`).outerHTML);
  });

  test('no quiet zone: the finder patterns touch the edges; every module lies inside', () => {
    const { n, dark, keys } = modules(qrSvg(LINK));
    const finderRow = [true, true, true, true, true, true, true, false];
    expect(finderRow.map((_, c) => dark(c, 0))).toEqual(finderRow);
    expect(finderRow.map((_, c) => dark(n - 1 - c, 0))).toEqual(finderRow);
    expect(finderRow.map((_, c) => dark(c, n - 1))).toEqual(finderRow);
    for (let c = 8; c < n - 8; c += 1) expect(dark(c, 6)).toBe(c % 2 === 0); // timing pattern
    for (const key of keys) {
      const [c, r] = key.split(' ').map(Number);
      expect(Math.max(c!, r!)).toBeLessThan(n);
    }
  });

  test('the format information says error level M, in both copies', () => {
    const { n, dark } = modules(qrSvg(LINK));
    let vertical = 0;
    let horizontal = 0;
    for (let i = 0; i < 15; i += 1) {
      const row = i < 6 ? i : i < 8 ? i + 1 : n - 15 + i;
      const col = i < 8 ? n - 1 - i : i < 9 ? 7 : 14 - i;
      vertical |= Number(dark(8, row)) << i;
      horizontal |= Number(dark(col, 8)) << i;
    }
    expect(horizontal).toBe(vertical);
    const data = (vertical ^ 0x5412) >> 10;
    expect(data >> 3).toBe(0); // level M is coded 00
    expect(vertical).toBe(formatBits(data));
  });
});
