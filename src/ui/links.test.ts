// @vitest-environment happy-dom
import { describe, expect, test } from 'vitest';
import { linkedText, linkParts, MAX_LINK_LENGTH, MAX_LINKS, type TextPart } from './links';

const link = (text: string, href = text): TextPart => ({ text, href });
const plain = (text: string): TextPart => ({ text });

describe('linkParts', () => {
  const cases: [string, string, TextPart[]][] = [
    ['no address', '你好', [plain('你好')]],
    ['empty text', '', [plain('')]],
    ['address alone', 'https://a.example/x', [link('https://a.example/x')]],
    ['http, in a sentence', 'see http://a.example/p?q=1#f now', [plain('see '), link('http://a.example/p?q=1#f'), plain(' now')]],
    ['Chinese right after', '看这个https://a.example/x很好', [plain('看这个'), link('https://a.example/x'), plain('很好')]],
    ['Chinese punctuation after', 'https://a.example/x，还有https://b.example。', [link('https://a.example/x'), plain('，还有'), link('https://b.example', 'https://b.example/'), plain('。')]],
    ['ASCII sentence end', 'go to https://a.example/x.', [plain('go to '), link('https://a.example/x'), plain('.')]],
    ['several marks', 'https://a.example/x?!', [link('https://a.example/x'), plain('?!')]],
    ['in brackets', '(https://a.example/x)', [plain('('), link('https://a.example/x'), plain(')')]],
    ['balanced bracket kept', 'https://a.example/wiki/A_(b)', [link('https://a.example/wiki/A_(b)')]],
    ['quotes end it', '"https://a.example/x"', [plain('"'), link('https://a.example/x'), plain('"')]],
    ['angle brackets end it', '<https://a.example/x>', [plain('<'), link('https://a.example/x'), plain('>')]],
    ['upper-case scheme', 'HTTPS://A.EXAMPLE/X', [link('HTTPS://A.EXAMPLE/X', 'https://a.example/X')]],
    ['javascript stays text', 'javascript:alert(1)', [plain('javascript:alert(1)')]],
    ['javascript after http text', 'http:javascript:alert(1)', [plain('http:javascript:alert(1)')]],
    ['data stays text', 'data:text/html,<b>x</b>', [plain('data:text/html,<b>x</b>')]],
    ['file and ftp stay text', 'file:///etc/passwd ftp://a.example', [plain('file:///etc/passwd ftp://a.example')]],
    ['inside a word stays text', 'xhttps://a.example', [plain('xhttps://a.example')]],
    ['no host stays text', 'https://. http:///x', [plain('https://. http:///x')]],
    ['markup stays text', 'https://a.example/<img src=x>', [link('https://a.example/'), plain('<img src=x>')]],
  ];
  test.each(cases)('%s', (_, text, parts) => {
    expect(linkParts(text)).toEqual(parts);
    expect(linkParts(text).map((p) => p.text).join('')).toBe(text);
  });

  test('a long message: at most MAX_LINKS links, too long an address stays text, all text kept', () => {
    const many = Array.from({ length: 400 }, (_, i) => `https://a.example/${i}`).join(' ');
    const parts = linkParts(many);
    expect(parts.filter((p) => p.href)).toHaveLength(MAX_LINKS);
    expect(parts.map((p) => p.text).join('')).toBe(many);

    const longest = 'https://a.example/' + 'a'.repeat(MAX_LINK_LENGTH - 'https://a.example/'.length);
    expect(linkParts(longest)).toEqual([link(longest)]);
    expect(linkParts(longest + 'a')).toEqual([plain(longest + 'a')]);
    // Closing brackets in a row: the trim counts them in one pass.
    const brackets = 'https://a.example/' + ')'.repeat(1500);
    expect(linkParts(brackets)).toEqual([link('https://a.example/'), plain(')'.repeat(1500))]);
  });
});

test('linkedText builds links as elements with text, opening outside the page', () => {
  const box = document.createElement('div');
  box.append(...linkedText('看 https://a.example/<b>x</b> 和 javascript:alert(1)').map((c) =>
    typeof c === 'string' ? document.createTextNode(c) : (c as Node),
  ));
  const anchors = [...box.querySelectorAll('a')];
  expect(anchors.map((a) => [a.getAttribute('href'), a.textContent, a.rel, a.target])).toEqual([
    ['https://a.example/', 'https://a.example/', 'noopener noreferrer', '_blank'],
  ]);
  expect(box.querySelector('b')).toBeNull();
  expect(box.textContent).toBe('看 https://a.example/<b>x</b> 和 javascript:alert(1)');
});
