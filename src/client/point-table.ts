// Multiples of one curve point for multiplying it by public scalars, as signature checks do.
// The library's own tables serve secret scalars too, so every window costs the same two
// additions whatever its digit; scalars in a check are public, and a table walked in variable
// time costs one addition per window: a third of the library's work for the same table size.
import { secp256k1 } from '@noble/curves/secp256k1.js';

const { Point } = secp256k1;
export type CurvePoint = InstanceType<typeof Point>;

// Scalars reduced modulo the group order fit in this many bits.
const SCALAR_BITS = 256;

export class PointTable {
  readonly window: number;
  // rows[j][k] = (k + 1) · 2^(window · j) · P: signed digits need only the positive half.
  private readonly rows: CurvePoint[][];

  /** Builds the table of `point` with digits of `window` bits (2 to 10): 2^(window-1) · ⌈257/window⌉ additions. */
  constructor(point: CurvePoint, window: number) {
    if (!Number.isInteger(window) || window < 2 || window > 10) throw new RangeError('window');
    this.window = window;
    // One window more than the scalar needs: the carry out of the top digit lands there.
    const windows = Math.ceil(SCALAR_BITS / window) + 1;
    const half = 1 << (window - 1);
    this.rows = [];
    let base = point;
    for (let j = 0; j < windows; j++) {
      const row = [base];
      for (let k = 1; k < half; k++) row.push(row[k - 1]!.add(base));
      this.rows.push(row);
      base = row[half - 1]!.double();
    }
  }

  /** n · P for a public 0 ≤ n < 2^256, in time that depends on n. */
  multiply(n: bigint): CurvePoint {
    if (n < 0n || n >> BigInt(SCALAR_BITS) !== 0n) throw new RangeError('scalar out of range');
    const w = BigInt(this.window);
    const mask = (1n << w) - 1n;
    const full = 1 << this.window;
    const half = full >> 1;
    let acc = Point.ZERO;
    let carry = 0;
    for (const row of this.rows) {
      let digit = Number(n & mask) + carry;
      n >>= w;
      // Digits in (−half, half]: a larger one borrows from the next window.
      if (digit > half) {
        digit -= full;
        carry = 1;
      } else {
        carry = 0;
      }
      if (digit > 0) acc = acc.add(row[digit - 1]!);
      else if (digit < 0) acc = acc.add(row[-digit - 1]!.negate());
    }
    return acc;
  }
}
