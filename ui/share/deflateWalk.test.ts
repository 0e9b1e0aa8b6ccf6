import fc from "fast-check";
import { constants, deflateRawSync, inflateRawSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { walkDeflate } from "./deflateWalk";
import { LARGE_INPUT_TIMEOUT } from "../testing/deepTree";

// Payloads that deflate into every block type: repeats for matches, noise for literals.
const payload = fc
  .array(
    fc.oneof(
      fc.uint8Array({ maxLength: 200 }),
      fc
        .tuple(fc.uint8Array({ minLength: 1, maxLength: 8 }), fc.nat(200))
        .map(([unit, n]) =>
          Uint8Array.from(
            { length: unit.length * n },
            (_, i) => unit[i % unit.length],
          ),
        ),
    ),
    { maxLength: 6 },
  )
  .map((parts) => Uint8Array.from(parts.flatMap((p) => [...p])));
const settings = fc.record({
  level: fc.integer({ min: 0, max: 9 }),
  strategy: fc.constantFrom(
    constants.Z_DEFAULT_STRATEGY,
    constants.Z_FIXED,
    constants.Z_HUFFMAN_ONLY,
    constants.Z_RLE,
    constants.Z_FILTERED,
  ),
});
const inflates = (bytes: Uint8Array) => {
  try {
    inflateRawSync(bytes);
    return true;
  } catch {
    return false;
  }
};

describe("walking a deflate stream", { timeout: LARGE_INPUT_TIMEOUT }, () => {
  it("ends where zlib's stream ends, whatever follows, and counts its output exactly", () => {
    fc.assert(
      fc.property(payload, settings, fc.uint8Array(), (data, options, tail) => {
        const packed = deflateRawSync(data, options);
        const bytes = Uint8Array.from([...packed, ...tail]);
        expect(walkDeflate(bytes, data.length)).toEqual({ end: packed.length });
        if (data.length > 0)
          expect(walkDeflate(bytes, data.length - 1)).toEqual({ stop: "size" });
        expect(walkDeflate(packed.subarray(0, -1), Infinity)).toEqual({
          stop: "short",
        });
      }),
      { numRuns: 100 },
    );
  });

  it("agrees with zlib on damaged streams: an end only where zlib completes there and not before", () => {
    fc.assert(
      fc.property(
        payload,
        settings,
        fc.nat(),
        fc.integer({ min: 0, max: 255 }),
        (data, options, where, value) => {
          const bytes = Uint8Array.from(deflateRawSync(data, options));
          bytes[where % bytes.length] = value;
          const walk = walkDeflate(bytes, Infinity);
          if ("end" in walk) {
            expect(inflates(bytes.subarray(0, walk.end))).toBe(true);
            expect(inflates(bytes.subarray(0, walk.end - 1))).toBe(false);
          } else expect(inflates(bytes)).toBe(false);
        },
      ),
      { numRuns: 300 },
    );
  });

  it.each([
    ["no bytes", [], "short"],
    ["block type 3", [0b111], "broken"],
    ["a stored block whose lengths disagree", [0b001, 5, 0, 5, 0], "broken"],
    // A fixed block whose first symbol copies from one byte back, before any output.
    ["a distance before the first byte", [0x03, 0x02, 0x00], "broken"],
  ])("refuses %s as zlib does", (_what, bytes, stop) => {
    const data = Uint8Array.from(bytes);
    expect(walkDeflate(data, Infinity)).toEqual({ stop });
    expect(inflates(data)).toBe(false);
  });
});
