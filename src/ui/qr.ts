// QR code of a text as a vector image: one path of unit squares, no quiet zone (the frame around
// the image gives the margin).
import qrcode from 'qrcode-generator';
import { svg } from './dom';

// The library's byte mode would keep only the low byte of each UTF-16 unit.
qrcode.stringToBytes = (text: string) => Array.from(new TextEncoder().encode(text));

/** The QR code of `text`: error level M, smallest version that holds it, byte mode. */
export function qrSvg(text: string): SVGSVGElement {
  const code = qrcode(0, 'M');
  code.addData(text, 'Byte');
  code.make();
  const n = code.getModuleCount();
  let d = '';
  for (let r = 0; r < n; r += 1) {
    for (let c = 0; c < n; c += 1) if (code.isDark(r, c)) d += `M${c} ${r}h1v1h-1z`;
  }
  return svg(
    'svg',
    { viewBox: `0 0 ${n} ${n}`, 'shape-rendering': 'crispEdges' },
    svg('path', { d, fill: '#24122F' }),
  );
}
