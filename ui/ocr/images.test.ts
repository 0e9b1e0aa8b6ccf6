import { describe, expect, it } from "vitest";
import { ocrLanguages } from "./languages";
import { checkImage, headerSize, imageFiles, MAX_IMAGE_PIXELS } from "./images";
import { shrunkSize } from "./shrink";

const file = (name: string, type: string) => new File(["x"], name, { type });

/** A DataTransfer as a paste or drop hands it over: files, or only items. */
function transfer(files: File[], asItems = false): DataTransfer {
  const items = files.map((f) => ({
    kind: "file",
    type: f.type,
    getAsFile: () => f,
  }));
  return {
    files: asItems ? [] : files,
    items: asItems ? items : [],
  } as unknown as DataTransfer;
}

describe("imageFiles", () => {
  const png = file("a.png", "image/png");
  const jpg = file("b.jpg", "image/jpeg");
  const txt = file("c.txt", "text/plain");
  it.each<[string, DataTransfer | null, File[]]>([
    ["no data", null, []],
    [
      "images in their order, others left out",
      transfer([jpg, txt, png]),
      [jpg, png],
    ],
    ["only text files", transfer([txt]), []],
    ["a picture carried as an item", transfer([png, txt], true), [png]],
  ])("%s", (_name, data, expected) => {
    expect(imageFiles(data)).toEqual(expected);
  });
});

describe("ocrLanguages", () => {
  it.each([
    ["de", ["eng", "deu"]],
    ["en", ["eng", "deu"]],
    ["fr", ["eng", "deu", "fra"]],
    ["es", ["eng", "deu", "spa"]],
    ["it", ["eng", "deu", "ita"]],
    ["pt", ["eng", "deu"]],
  ])("%s reads %j", (lang, codes) => {
    expect(ocrLanguages(lang)).toEqual(codes);
  });
});

describe("the stored picture's size", () => {
  it.each([
    [3200, 1000, 1600, 500],
    [800, 600, 800, 600],
    [1600, 1200, 1600, 1200],
    [1601, 1000, 1600, 999],
    [4000, 1, 1600, 1],
  ])("%i × %i is stored at %i × %i", (w, h, sw, sh) => {
    expect(shrunkSize(w, h)).toEqual({ width: sw, height: sh });
  });
  it("follows a smaller width limit", () => {
    expect(shrunkSize(1000, 500, 100)).toEqual({ width: 100, height: 50 });
  });
});

// Just enough of each format's header to carry a size.
const u32be = (n: number) => [
  n >>> 24,
  (n >>> 16) & 255,
  (n >>> 8) & 255,
  n & 255,
];
const u16le = (n: number) => [n & 255, n >>> 8];
const u24le = (n: number) => [n & 255, (n >>> 8) & 255, n >>> 16];
const ascii = (s: string) => [...s].map((c) => c.charCodeAt(0));
const headers: Record<string, (w: number, h: number) => number[]> = {
  png: (w, h) => [
    0x89,
    0x50,
    0x4e,
    0x47,
    0x0d,
    0x0a,
    0x1a,
    0x0a,
    ...u32be(13),
    ...ascii("IHDR"),
    ...u32be(w),
    ...u32be(h),
  ],
  // A metadata segment before the frame header, as cameras write.
  jpeg: (w, h) => [
    0xff,
    0xd8,
    0xff,
    0xe1,
    0x00,
    0x06,
    1,
    2,
    3,
    4,
    0xff,
    0xc2,
    0x00,
    0x11,
    8,
    h >> 8,
    h & 255,
    w >> 8,
    w & 255,
    3,
    0,
    0,
  ],
  gif: (w, h) => [...ascii("GIF89a"), ...u16le(w), ...u16le(h)],
  bmp: (w, h) => [
    ...ascii("BM"),
    ...new Array<number>(16).fill(0),
    ...u16le(w),
    0,
    0,
    ...u16le(h),
    0,
    0,
    0,
    0,
  ],
  webpExtended: (w, h) => [
    ...ascii("RIFF"),
    0,
    0,
    0,
    0,
    ...ascii("WEBPVP8X"),
    10,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    ...u24le(w - 1),
    ...u24le(h - 1),
  ],
  webpLossless: (w, h) => {
    const bits = (w - 1) | ((h - 1) << 14);
    return [
      ...ascii("RIFF"),
      0,
      0,
      0,
      0,
      ...ascii("WEBPVP8L"),
      5,
      0,
      0,
      0,
      0x2f,
      bits & 255,
      (bits >>> 8) & 255,
      (bits >>> 16) & 255,
      (bits >>> 24) & 255,
    ];
  },
  webpLossy: (w, h) => [
    ...ascii("RIFF"),
    0,
    0,
    0,
    0,
    ...ascii("WEBPVP8 "),
    10,
    0,
    0,
    0,
    0,
    0,
    0,
    0x9d,
    0x01,
    0x2a,
    ...u16le(w),
    ...u16le(h),
  ],
};

describe("the size by the header", () => {
  it.each(Object.keys(headers))("%s", (kind) => {
    expect(headerSize(new Uint8Array(headers[kind](1234, 567)))).toEqual({
      width: 1234,
      height: 567,
    });
  });
  it.each<[string, number[]]>([
    ["nothing", []],
    ["a text file", ascii("hello, this is no picture")],
    ["a PNG cut short", headers.png(10, 10).slice(0, 20)],
    [
      "a JPEG without its frame",
      [0xff, 0xd8, 0xff, 0xe1, 0x00, 0x02, 0xff, 0xd9, 0, 0, 0],
    ],
    [
      "a RIFF that is not WebP",
      [...ascii("RIFF"), 0, 0, 0, 0, ...ascii("WAVEfmt ")],
    ],
  ])("%s has none", (_name, bytes) => {
    expect(headerSize(new Uint8Array(bytes))).toBeNull();
  });
});

describe("checkImage", () => {
  const blob = (bytes: number[]) => new Blob([new Uint8Array(bytes)]);
  it("answers the size of a readable picture", async () => {
    await expect(checkImage(blob(headers.png(640, 480)))).resolves.toEqual({
      width: 640,
      height: 480,
    });
  });
  it.each<[string, number[], RegExp]>([
    [
      "one over the pixel limit",
      headers.png(MAX_IMAGE_PIXELS / 1000 + 1, 1000),
      /too large/,
    ],
    [
      "a huge header with a tiny file",
      headers.png(100_000, 100_000),
      /too large/,
    ],
    ["an empty size", headers.png(0, 10), /not a readable image/],
    [
      "bytes that are no picture",
      ascii("not an image at all"),
      /not a readable image/,
    ],
  ])("refuses %s", async (_name, bytes, message) => {
    await expect(checkImage(blob(bytes))).rejects.toThrow(message);
  });
});
