// Walks a raw deflate stream (RFC 1951) without keeping what it inflates to, with the checks of a
// strict inflater: how many bytes the stream takes, or that it is cut short, broken or too large.
// It costs one pass over the bytes, so a text can be searched for where a code ends in linear time.

export type DeflateWalk =
  { end: number } | { stop: "short" | "broken" | "size" };

type Stop = "short" | "broken" | "size";

class Stopped extends Error {
  constructor(readonly why: Stop) {
    super(`deflate stream ${why}`);
  }
}

const MAX_BITS = 15;
const LENGTH_BASE = [
  3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67,
  83, 99, 115, 131, 163, 195, 227, 258,
];
const LENGTH_EXTRA = [
  0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5,
  5, 5, 0,
];
const DIST_BASE = [
  1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769,
  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577,
];
const DIST_EXTRA = [
  0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11,
  11, 12, 12, 13, 13,
];
const CODE_ORDER = [
  16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15,
];

/** A canonical code: how many codes of each length, and the symbols in code order. */
interface Code {
  count: Int16Array;
  symbol: Int16Array;
}

const newCode = (symbols: number): Code => ({
  count: new Int16Array(MAX_BITS + 1),
  symbol: new Int16Array(symbols),
});

/** 0 for a complete code, above 0 for an incomplete one, below 0 for an over-subscribed one. */
function build(
  code: Code,
  lengths: ArrayLike<number>,
  from: number,
  n: number,
) {
  const { count, symbol } = code;
  count.fill(0);
  for (let i = 0; i < n; i++) count[lengths[from + i]]++;
  if (count[0] === n) return 0;
  let left = 1;
  for (let len = 1; len <= MAX_BITS; len++) {
    left = left * 2 - count[len];
    if (left < 0) return left;
  }
  const offsets = new Int16Array(MAX_BITS + 1);
  for (let len = 1; len < MAX_BITS; len++)
    offsets[len + 1] = offsets[len] + count[len];
  for (let i = 0; i < n; i++) {
    const len = lengths[from + i];
    if (len !== 0) symbol[offsets[len]++] = i;
  }
  return left;
}

let fixedMade: [Code, Code] | null = null;

function fixedCodes(): [Code, Code] {
  if (!fixedMade) {
    const lengths = new Uint8Array(288);
    lengths.fill(8, 0, 144);
    lengths.fill(9, 144, 256);
    lengths.fill(7, 256, 280);
    lengths.fill(8, 280, 288);
    const lencode = newCode(288);
    build(lencode, lengths, 0, 288);
    // Thirty of the 32 five-bit codes: the last two are invalid.
    const distcode = newCode(30);
    build(distcode, new Uint8Array(30).fill(5), 0, 30);
    fixedMade = [lencode, distcode];
  }
  return fixedMade;
}

class Walker {
  private at = 0;
  private buffer = 0;
  private held = 0;
  out = 0;

  constructor(
    private readonly bytes: Uint8Array,
    private readonly cap: number,
  ) {}

  get used() {
    return this.at;
  }

  bits(need: number): number {
    let value = this.buffer;
    while (this.held < need) {
      if (this.at >= this.bytes.length) throw new Stopped("short");
      value |= this.bytes[this.at++] << this.held;
      this.held += 8;
    }
    this.buffer = value >>> need;
    this.held -= need;
    return value & ((1 << need) - 1);
  }

  produce(n: number) {
    this.out += n;
    if (this.out > this.cap) throw new Stopped("size");
  }

  stored() {
    this.buffer = 0;
    this.held = 0;
    const b = this.bytes;
    if (this.at + 4 > b.length) throw new Stopped("short");
    const len = b[this.at] | (b[this.at + 1] << 8);
    const nlen = b[this.at + 2] | (b[this.at + 3] << 8);
    if (len !== (~nlen & 0xffff)) throw new Stopped("broken");
    this.at += 4;
    const here = Math.min(len, b.length - this.at);
    this.produce(here);
    this.at += here;
    if (here < len) throw new Stopped("short");
  }

  /** One symbol, read a bit at a time: codes are packed with their first bit lowest. */
  decode(code: Code): number {
    let c = 0;
    let first = 0;
    let index = 0;
    for (let len = 1; len <= MAX_BITS; len++) {
      c |= this.bits(1);
      const count = code.count[len];
      if (c - count < first) return code.symbol[index + (c - first)];
      index += count;
      first = (first + count) * 2;
      c *= 2;
    }
    throw new Stopped("broken");
  }

  codes(lengths: Code, distances: Code) {
    for (;;) {
      let symbol = this.decode(lengths);
      if (symbol < 256) {
        this.produce(1);
        continue;
      }
      if (symbol === 256) return;
      symbol -= 257;
      if (symbol >= 29) throw new Stopped("broken");
      const len = LENGTH_BASE[symbol] + this.bits(LENGTH_EXTRA[symbol]);
      const d = this.decode(distances);
      const dist = DIST_BASE[d] + this.bits(DIST_EXTRA[d]);
      if (dist > this.out) throw new Stopped("broken");
      this.produce(len);
    }
  }

  fixed() {
    const [lencode, distcode] = fixedCodes();
    this.codes(lencode, distcode);
  }

  dynamic() {
    const nlen = this.bits(5) + 257;
    const ndist = this.bits(5) + 1;
    const ncode = this.bits(4) + 4;
    if (nlen > 286 || ndist > 30) throw new Stopped("broken");
    const lengths = new Uint8Array(nlen + ndist);
    const order = new Uint8Array(19);
    for (let i = 0; i < ncode; i++) order[CODE_ORDER[i]] = this.bits(3);
    const lencode = newCode(286);
    // The code of the code lengths must be complete.
    if (build(lencode, order, 0, 19) !== 0) throw new Stopped("broken");
    for (let index = 0; index < nlen + ndist;) {
      const symbol = this.decode(lencode);
      if (symbol < 16) {
        lengths[index++] = symbol;
        continue;
      }
      let len = 0;
      let repeat: number;
      if (symbol === 16) {
        if (index === 0) throw new Stopped("broken");
        len = lengths[index - 1];
        repeat = 3 + this.bits(2);
      } else if (symbol === 17) repeat = 3 + this.bits(3);
      else repeat = 11 + this.bits(7);
      if (index + repeat > nlen + ndist) throw new Stopped("broken");
      lengths.fill(len, index, index + repeat);
      index += repeat;
    }
    if (lengths[256] === 0) throw new Stopped("broken");
    // An incomplete code is allowed only as a single code of one bit.
    const single = (code: Code, n: number) =>
      n === code.count[0] + code.count[1];
    let left = build(lencode, lengths, 0, nlen);
    if (left < 0 || (left > 0 && !single(lencode, nlen)))
      throw new Stopped("broken");
    const distcode = newCode(30);
    left = build(distcode, lengths, nlen, ndist);
    if (left < 0 || (left > 0 && !single(distcode, ndist)))
      throw new Stopped("broken");
    this.codes(lencode, distcode);
  }
}

/** Where the stream that `bytes` begins with ends, or why it does not; `cap` bounds its output. */
export function walkDeflate(bytes: Uint8Array, cap: number): DeflateWalk {
  const w = new Walker(bytes, cap);
  try {
    for (;;) {
      const last = w.bits(1);
      const type = w.bits(2);
      if (type === 0) w.stored();
      else if (type === 1) w.fixed();
      else if (type === 2) w.dynamic();
      else throw new Stopped("broken");
      if (last) return { end: w.used };
    }
  } catch (e) {
    if (e instanceof Stopped) return { stop: e.why };
    throw e;
  }
}
